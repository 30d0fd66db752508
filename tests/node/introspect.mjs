// Prints the reference implementation's full introspection query and its answer for a schema.
// Usage: node introspect.mjs SCHEMA.graphql
import fs from 'node:fs';
import { buildSchema, getIntrospectionQuery, graphqlSync } from 'graphql';

const schema = buildSchema(fs.readFileSync(process.argv[2], 'utf8'));
const query = getIntrospectionQuery({
  descriptions: true,
  specifiedByUrl: true,
  directiveIsRepeatable: true,
  schemaDescription: true,
  inputValueDeprecation: true,
});
const result = graphqlSync({ schema, source: query });
process.stdout.write(JSON.stringify({ query, result }) + '\n');
