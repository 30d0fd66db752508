// A legacy "graphql-ws" server built from the npm subscriptions-transport-ws SubscriptionServer
// over ws, for testing our subscription client against a peer we did not write.
//
// Prints its port on the first line of standard output, then one JSON line per event:
//   {"connection": n, "headers": {...}, "protocol": "..."}   an accepted upgrade
//   {"connection": n, "received": {...}}                      a message from the client
//   {"connection": n, "closed": code}                         the connection ended
// Runs until SIGTERM. Exits 77 when the npm packages are not installed.
import { createServer } from 'node:http';
import { createRequire } from 'node:module';

// CommonJS on purpose: the server package loads graphql with require, and a second copy of
// graphql loaded as ESM would reject this schema as coming from another realm.
const require = createRequire(import.meta.url);
let graphql, SubscriptionServer;
try {
  graphql = require('graphql');
  ({ SubscriptionServer } = require('subscriptions-transport-ws'));
} catch {
  console.error('subscriptions-transport-ws or graphql not installed (npm ci in tests/platform/interop)');
  process.exit(77);
}
const { GraphQLSchema, GraphQLObjectType, GraphQLInt, GraphQLNonNull, GraphQLBoolean, GraphQLError } = graphql;

const emit = (record) => process.stdout.write(JSON.stringify(record) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Each event is a pause before a yield, so concurrent subscriptions interleave with each other
// and with keep-alive messages.
async function* countdown(from) {
  for (let n = from; n >= 1; n--) {
    await sleep(5);
    yield { countdown: n };
  }
}

async function* failing(after) {
  for (let n = 1; n <= after; n++) {
    await sleep(5);
    yield { failing: n };
  }
  throw new Error(`boom after ${after}`);
}

async function* ticks() {
  for (let n = 1; ; n++) {
    await sleep(5);
    yield { ticks: n };
  }
}

const intField = (subscribe, args = {}) => ({ type: GraphQLInt, args, subscribe });
const schema = new GraphQLSchema({
  query: new GraphQLObjectType({ name: 'Query', fields: { ok: { type: GraphQLBoolean, resolve: () => true } } }),
  subscription: new GraphQLObjectType({
    name: 'Subscription',
    fields: {
      // from, from-1, …, 1, then completion.
      countdown: intField((_, { from }) => countdown(from), { from: { type: new GraphQLNonNull(GraphQLInt) } }),
      // 1 … after, then the stream fails: the server sends an "error" message.
      failing: intField((_, { after }) => failing(after), { after: { type: new GraphQLNonNull(GraphQLInt) } }),
      // Refused when subscribing: a "data" message carrying errors, then "complete".
      refused: intField(() => {
        throw new GraphQLError('not allowed');
      }),
      // Endless, until the client stops it.
      ticks: intField(() => ticks()),
    },
  }),
});

const httpServer = createServer((_, res) => res.writeHead(404).end());
const server = SubscriptionServer.create(
  { schema, execute: graphql.execute, subscribe: graphql.subscribe, keepAlive: 3 },
  { server: httpServer, path: '/query' },
);

let connections = 0;
server.server.on('connection', (socket, request) => {
  const connection = ++connections;
  emit({ connection, headers: request.headers, protocol: socket.protocol });
  socket.on('message', (data) => {
    let received;
    try {
      received = JSON.parse(String(data));
    } catch {
      received = String(data);
    }
    emit({ connection, received });
  });
  socket.on('close', (code) => emit({ connection, closed: code }));
});

process.on('SIGTERM', () => process.exit(0));
httpServer.listen(0, '127.0.0.1', () => emit(httpServer.address().port));
