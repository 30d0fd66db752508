// The second peer, what a Node user picks for speed: fastify with mercurius, its query cache and
// graphql-jit compiling every query after its first run, over the same in-memory session.
// Usage: node peer_mercurius.mjs SCHEMA.graphql DEFINITION.json PORT
import fs from 'node:fs';
import Fastify from 'fastify';
import mercurius from 'mercurius';
import { createSession } from './session.mjs';

const { withFilter } = mercurius;
const [schemaFile, definitionFile, port] = process.argv.slice(2);
const session = createSession(JSON.parse(fs.readFileSync(definitionFile, 'utf8')));

const TOPIC = 'TOOL_SESSION_EVENT';
const announce = async (pubsub, source, event) => {
  await pubsub.publish({ topic: TOPIC, payload: { toolSessionEvent: event, source } });
};

const resolvers = {
  Query: { toolSession: (_, args) => session.toolSession(args) },
  Mutation: {
    elementUpdate: async (_, args, { pubsub }) => {
      const { answer, event } = session.elementUpdate(args);
      await announce(pubsub, args.clientId, event);
      return answer;
    },
    elementTrigger: async (_, args, { pubsub }) => {
      const { answer, event } = session.elementTrigger(args);
      await announce(pubsub, args.clientId, event);
      return answer;
    },
  },
  Subscription: {
    toolSessionEvent: {
      subscribe: withFilter(
        (_, args, { pubsub }) => {
          session.sessionID(args.toolSessionId);
          return pubsub.subscribe(TOPIC);
        },
        (payload, args) => payload.source !== args.clientId,
      ),
    },
  },
};

const app = Fastify({ logger: false });
app.register(mercurius, {
  schema: fs.readFileSync(schemaFile, 'utf8'),
  resolvers,
  path: '/query',
  jit: 1,
  cache: true,
  subscription: true,
});
await app.listen({ port: Number(port), host: '127.0.0.1' });
process.on('SIGTERM', () => process.exit(0));
