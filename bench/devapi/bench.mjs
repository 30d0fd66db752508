// The development API against a graphql-js peer, measured in the same run with the same load
// generators: POST toolSession (50 elements, through a fragment) and elementUpdate mutations
// driven by wrk (8 connections), and a 100-subscriber fan-out over graphql-transport-ws driven
// from here. Prints each side's rate, p99 latency and resident memory, and their ratios.
// Usage: node bench.mjs DEVSERVER_BINARY [REPO_ROOT]
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const [devserver, root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')] = process.argv.slice(2);
const SECONDS = Number(process.env.QV_BENCH_SECONDS ?? 5);
const CONNECTIONS = 8;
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

const percentile = (values, p) => {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

const wrk = (port, body, seconds) => new Promise((resolve, reject) => {
  execFile('wrk', ['-t1', `-c${CONNECTIONS}`, `-d${seconds}s`, '--latency', '-s', path.join(root, 'bench/devapi/post.lua'),
    `http://127.0.0.1:${port}/query`], { env: { ...process.env, QV_BENCH_BODY: body } }, (error, stdout) => {
    if (error) return reject(new Error(`wrk failed (is it installed? scripts/setup does): ${error.message}`));
    if (/Non-2xx/.test(stdout)) return reject(new Error(`error answers under load:\n${stdout}`));
    const unit = { us: 1e-3, ms: 1, s: 1e3 };
    const p99 = stdout.match(/^\s*99%\s+([\d.]+)(us|ms|s)\s*$/m);
    const rps = stdout.match(/^Requests\/sec:\s+([\d.]+)/m);
    if (!p99 || !rps) return reject(new Error(`unexpected wrk output:\n${stdout}`));
    resolve({ rate: Number(rps[1]), p99: Number(p99[1]) * unit[p99[2]] });
  });
});

/** Requests per second and p99 latency (ms) over `SECONDS`, `CONNECTIONS` in flight. */
async function rate(port, query, variables) {
  const body = JSON.stringify({ query, variables });
  await wrk(port, body, 1);  // warm-up
  return wrk(port, body, SECONDS);
}

/** Events delivered per second to SUBSCRIBERS subscribers for FANOUT_UPDATES updates, and the
 *  p99 of the time from sending an update to a subscriber receiving its event (ms). */
async function fanout(port) {
  const sockets = [];
  const counts = new Array(SUBSCRIBERS).fill(0);
  const sentAt = new Map();
  const latencies = [];
  for (let i = 0; i < SUBSCRIBERS; i++) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/query`, 'graphql-transport-ws');
    await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
    const acked = new Promise((r) => ws.on('message', (m) => {
      const msg = JSON.parse(m);
      if (msg.type === 'connection_ack') r();
      if (msg.type !== 'next') return;
      counts[i]++;
      const sent = sentAt.get(msg.payload.data.toolSessionEvent.element.value);
      if (sent !== undefined) latencies.push(performance.now() - sent);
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
  for (let i = 0; i < FANOUT_UPDATES; i++) {
    sentAt.set(i, performance.now());
    await post(port, UPDATE, { v: i });
  }
  while (counts.some((c, i) => c - base[i] < FANOUT_UPDATES)) await new Promise((r) => setTimeout(r, 1));
  const seconds = (performance.now() - t0) / 1000;
  sockets.forEach((s) => s.terminate());
  return { rate: (SUBSCRIBERS * FANOUT_UPDATES) / seconds, p99: percentile(latencies, 99) };
}

/** Resident memory of a process, in MB. */
const residentMB = (pid) => {
  const kb = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return Number(kb[1]) / 1024;
};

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

  const idle = [residentMB(server.pid), residentMB(peer.pid)];
  const rows = [];
  const measure = async (name, unit, fn) => {
    const a = await fn(ours);
    const b = await fn(peers);
    rows.push([name, a, b, unit]);
  };
  await measure('toolSession query, 50 elements (POST)', 'req/s', (p) => rate(p, QUERY, {}));
  await measure('elementUpdate mutation (POST)', 'req/s', (p) => rate(p, UPDATE, { v: 7 }));
  await measure(`fan-out to ${SUBSCRIBERS} subscribers`, 'events/s', fanout);

  const cell = (text) => String(text).padStart(14);
  console.log(`${'workload'.padEnd(40)}${cell('quorvane')}${cell('graphql-js')}${cell('ratio')}`);
  for (const [name, a, b, unit] of rows) {
    console.log(`${`${name}, ${unit}`.padEnd(40)}${cell(a.rate.toFixed(0))}${cell(b.rate.toFixed(0))}${cell(`${(a.rate / b.rate).toFixed(2)}x`)}`);
    console.log(`${'  p99 latency, ms'.padEnd(40)}${cell(a.p99.toFixed(2))}${cell(b.p99.toFixed(2))}${cell(`${(b.p99 / a.p99).toFixed(2)}x lower`)}`);
  }
  const mem = (values) => values.map((v) => cell(v.toFixed(1))).join('');
  console.log(`${'resident memory idle, MB'.padEnd(40)}${mem(idle)}`);
  console.log(`${'resident memory after the runs, MB'.padEnd(40)}${mem([residentMB(server.pid), residentMB(peer.pid)])}`);
} finally {
  server.kill('SIGTERM');
  peer.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}
