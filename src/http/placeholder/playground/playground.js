document.getElementById('graphiql').textContent =
  'The GraphQL explorer was not built into this program: install npm and build again.';
