// The first peer: the tool-session part of the development API on graphql-js, served by
// graphql-http (POST) and graphql-ws (websocket) over the shared in-memory session, with a
// per-subscriber queue that skips the source client.
// Usage: node peer.mjs SCHEMA.graphql DEFINITION.json PORT
import fs from 'node:fs';
import http from 'node:http';
import { buildSchema } from 'graphql';
import { createHandler } from 'graphql-http/lib/use/http';
import { useServer } from 'graphql-ws/lib/use/ws';
import { WebSocketServer } from 'ws';
import { createSession } from './session.mjs';

const [schemaFile, definitionFile, port] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const session = createSession(JSON.parse(fs.readFileSync(definitionFile, 'utf8')));

// Subscribers: each an async queue; a change is queued for everyone but its source.
const subscribers = new Set();
function publish(source, event) {
  for (const s of subscribers) if (s.client !== source) s.push(event);
}
function subscribe(client) {
  const queue = [];
  let wake = null;
  const s = { client, push: (e) => { queue.push(e); if (wake) { wake(); wake = null; } } };
  subscribers.add(s);
  return {
    [Symbol.asyncIterator]() { return this; },
    async next() {
      while (!queue.length) await new Promise((r) => { wake = r; });
      return { value: { toolSessionEvent: queue.shift() }, done: false };
    },
    async return() { subscribers.delete(s); return { value: undefined, done: true }; },
  };
}

const rootValue = {
  toolSession: (args) => session.toolSession(args),
  elementUpdate(args) {
    const { answer, event } = session.elementUpdate(args);
    publish(args.clientId, event);
    return answer;
  },
  elementTrigger(args) {
    const { answer, event } = session.elementTrigger(args);
    publish(args.clientId, event);
    return answer;
  },
  toolSessionEvent({ toolSessionId, clientId }) {
    session.sessionID(toolSessionId);
    return subscribe(clientId);
  },
};

const handler = createHandler({ schema, rootValue });
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/query')) return handler(req, res);
  res.writeHead(404).end();
});
const wss = new WebSocketServer({ server, path: '/query' });
useServer({ schema, roots: { query: rootValue, mutation: rootValue, subscription: rootValue } }, wss);
server.listen(Number(port), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
