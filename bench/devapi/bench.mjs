// The development API against a graphql-js peer, measured in the same run with the same load
// generator: POST toolSession (50 elements, through a fragment), elementUpdate mutations, and a
// 100-subscriber fan-out over graphql-transport-ws. Prints each side's rate and their ratio.
// Usage: node bench.mjs DEVSERVER_BINARY [REPO_ROOT]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const [devserver, root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')] = process.argv.slice(2);
const REQUESTS = Number(process.env.QV_BENCH_REQUESTS ?? 2000);
const CONCURRENCY = 8;
const SUBSCRIBERS = 100;
const FANOUT_UPDATES = 50;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devapi-bench-'));

// 50 elements: ten containers, each with a number, a text, a slider and an HTML block.
const elements = [];
for (let i = 0; i < 10; i++) {
  elements.push({ name: `group${i}`, label: `Group ${i}`, type: 'container', elements: [
    { name: `n${i}`, label: `N ${i}`, type: 'number', default: i },
    { name: `t${i}`, label: `T ${i}`, type: 'string', default: `text ${i}` },
    { name: `s${i}`, label: `S ${i}`, type: 'slider', default: 1, slider_min_value: 0, slider_max_value: 10 },
    { name: `h${i}`, label: `H ${i}`, type: 'html', default: `<p>${i}</p>` },
  ] });
}
const definitionFile = path.join(dir, 'session.json');
fs.writeFileSync(definitionFile, JSON.stringify({ title: 'Bench', name: 'Bench', elements }));

const QUERY = `fragment El on Element { __typename id name label
  graphContext { parent { id ... on Container { name } } affectedBy { id } affects { id } }
  ... on NumberField { number: value } ... on TextField { text: value }
  ... on SliderElement { slider: value minValue maxValue } ... on HTMLElement { html } }
query Session { toolSession(id: "0") { id title clientID isActive allElements { ...El } } }`;
const UPDATE = `mutation Update($v: Float) { elementUpdate(toolSessionId: "0", clientId: "bench",
  element: { elementID: "1", numberValue: $v }) { __typename id ... on NumberField { value } } }`;
const EVENTS = `subscription($c: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $c) {
  __typename ... on ToolSessionElementUpdated { element { id ... on NumberField { value } } } } }`;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function post(port, query, variables) {
  const res = await fetch(`http://127.0.0.1:${port}/query`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query, variables }),
  });
  const body = await res.json();
  if (body.errors) throw new Error(JSON.stringify(body.errors));
  return body;
}

async function ready(port) {
  for (let i = 0; i < 500; i++) {
    try { await post(port, '{ __typename }'); return; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  throw new Error(`server on ${port} did not start`);
}

/** Requests per second for `REQUESTS` requests, `CONCURRENCY` in flight. */
async function rate(port, query, variables) {
  let next = 0;
  const worker = async () => { while (next++ < REQUESTS) await post(port, query, variables(next)); };
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));  // warm-up round
  next = 0;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  return REQUESTS / ((performance.now() - t0) / 1000);
}

/** Events delivered per second to SUBSCRIBERS subscribers for FANOUT_UPDATES updates. */
async function fanout(port) {
  const sockets = [];
  const counts = new Array(SUBSCRIBERS).fill(0);
  for (let i = 0; i < SUBSCRIBERS; i++) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/query`, 'graphql-transport-ws');
    await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
    const acked = new Promise((r) => ws.on('message', (m) => {
      const msg = JSON.parse(m);
      if (msg.type === 'connection_ack') r();
      if (msg.type === 'next') counts[i]++;
    }));
    ws.send(JSON.stringify({ type: 'connection_init' }));
    await acked;
    ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: EVENTS, variables: { c: `sub${i}` } } }));
    sockets.push(ws);
  }
  // Registered once every subscriber has seen a probe update.
  while (counts.some((c) => c === 0)) {
    await post(port, UPDATE, { v: -1 });
    await new Promise((r) => setTimeout(r, 20));
  }
  await new Promise((r) => setTimeout(r, 200));
  const base = counts.slice();
  const t0 = performance.now();
  for (let i = 0; i < FANOUT_UPDATES; i++) await post(port, UPDATE, { v: i });
  while (counts.some((c, i) => c - base[i] < FANOUT_UPDATES)) await new Promise((r) => setTimeout(r, 1));
  const seconds = (performance.now() - t0) / 1000;
  sockets.forEach((s) => s.terminate());
  return (SUBSCRIBERS * FANOUT_UPDATES) / seconds;
}

function launch(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  return child;
}

const ours = await freePort();
const peers = await freePort();
const server = launch(devserver, [definitionFile, String(ours)]);
const peer = launch(process.execPath, [path.join(root, 'bench/devapi/peer.mjs'), path.join(root, 'src/devapi/api/schema.graphql'), definitionFile, String(peers)]);
try {
  await ready(ours);
  await ready(peers);
  const check = [await post(ours, QUERY), await post(peers, QUERY)];
  const sizes = check.map((b) => b.data.toolSession.allElements.length);
  if (sizes[0] !== 50 || sizes[1] !== 50) throw new Error(`unexpected sessions: ${sizes}`);

  const rows = [];
  const measure = async (name, unit, fn) => {
    const a = await fn(ours);
    const b = await fn(peers);
    rows.push([name, a, b, unit]);
  };
  await measure('toolSession query, 50 elements (POST)', 'req/s', (p) => rate(p, QUERY, () => ({})));
  await measure('elementUpdate mutation (POST)', 'req/s', (p) => rate(p, UPDATE, (i) => ({ v: i })));
  await measure(`fan-out to ${SUBSCRIBERS} subscribers`, 'events/s', fanout);

  console.log(`${'workload'.padEnd(44)}${'quorvane'.padStart(12)}${'graphql-js'.padStart(12)}  ratio`);
  for (const [name, a, b, unit] of rows) {
    console.log(`${name.padEnd(44)}${a.toFixed(0).padStart(12)}${b.toFixed(0).padStart(12)}  ${(a / b).toFixed(2)}x  (${unit})`);
  }
} finally {
  server.kill('SIGTERM');
  peer.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}
