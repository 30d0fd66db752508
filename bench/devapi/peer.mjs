// The benchmark's peer: the tool-session part of the development API on graphql-js, served by
// graphql-http (POST) and graphql-ws (websocket) over an in-memory session that behaves like
// ours (flat element list, parent chains, per-subscriber queues that skip the source client).
// Usage: node peer.mjs SCHEMA.graphql DEFINITION.json PORT
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { buildSchema } from 'graphql';
import { createHandler } from 'graphql-http/lib/use/http';
import { useServer } from 'graphql-ws/lib/use/ws';
import { WebSocketServer } from 'ws';

const [schemaFile, definitionFile, port] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const definition = JSON.parse(fs.readFileSync(definitionFile, 'utf8'));

// The session: every element once, top-level ones first, each child naming its parent.
let nextID = 0;
const elements = [];
const below = [];
function add(el, parentID, into) {
  const id = String(nextID++);
  const stored = {
    id, name: el.name, label: el.label, type: el.type, parentID,
    value: el.type === 'slider' || el.type === 'number' ? Number(el.default ?? 0) : el.default ?? '',
    min: el.slider_min_value ?? 0, max: el.slider_max_value ?? 0,
  };
  into.push(stored);
  for (const child of el.elements ?? []) add(child, id, below);
}
for (const el of definition.elements) add(el, undefined, elements);
elements.push(...below);
const byID = new Map(elements.map((e) => [e.id, e]));

const TYPES = { slider: 'SliderElement', string: 'TextField', action: 'Button', number: 'NumberField', container: 'Container', html: 'HTMLElement' };
function context(el) {
  const parent = el.parentID !== undefined ? byID.get(el.parentID) : undefined;
  return { parent: parent && parent.type === 'container' ? toApi(parent) : null, affectedBy: [], affects: [] };
}
function toApi(el) {
  const out = { __typename: TYPES[el.type], id: el.id, name: el.name, label: el.label, graphContext: context(el) };
  if (el.type === 'slider') Object.assign(out, { value: el.value, minValue: el.min, maxValue: el.max });
  else if (el.type === 'html') out.html = el.value;
  else if (el.type === 'action') out.value = '';
  else if (el.type !== 'container') out.value = el.value;
  return out;
}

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

function sessionID(text) {
  if (!/^[0-9]+$/.test(text)) throw new Error(`parsing "${text}": invalid syntax`);
}

const rootValue = {
  toolSession({ id }) {
    sessionID(id);
    return { id: '0', name: definition.name, title: definition.title, isActive: true,
      clientID: crypto.randomUUID(), allElements: elements.map(toApi) };
  },
  elementUpdate({ toolSessionId, clientId, element }) {
    sessionID(toolSessionId);
    const el = byID.get(element.elementID);
    if (!el) throw new Error(`no element with ID "${element.elementID}"`);
    const v = { number: element.numberValue, string: element.textValue, slider: element.sliderValue, html: element.htmlValue }[el.type];
    if (v === undefined || v === null) throw new Error(`${el.type} element ${el.id} update missing value`);
    el.value = v;
    const mapped = toApi(el);
    publish(clientId, { __typename: 'ToolSessionElementUpdated', element: mapped });
    return mapped;
  },
  elementTrigger({ toolSessionId, clientId, actionElementId }) {
    sessionID(toolSessionId);
    const el = byID.get(actionElementId);
    if (!el) throw new Error(`no element with ID "${actionElementId}"`);
    const button = { ...toApi(el), __typename: 'Button', value: '' };
    publish(clientId, { __typename: 'ToolSessionActionTriggered', element: button });
    return button;
  },
  toolSessionEvent({ toolSessionId, clientId }) {
    sessionID(toolSessionId);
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
