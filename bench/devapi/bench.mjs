// The development API against two Node peers, measured in the same run with the same load
// generators: graphql-js (graphql-http + graphql-ws) and fastify + mercurius with its JIT and
// query cache, all over the same 8-element session. HTTP load comes from wrk (20 connections);
// subscription fan-out from the one-thread C++ driver (fanout.cpp). Prints each server's figures
// and quorvane's ratio to the best peer.
// Usage: node bench.mjs DEVSERVER_BINARY FANOUT_BINARY [REPO_ROOT]
// QV_BENCH_SECONDS sets the length of each timed run (default 5).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const [devserver, fanoutDriver, root = path.resolve(here, '../..')] = process.argv.slice(2);
const SECONDS = Number(process.env.QV_BENCH_SECONDS ?? 5);
const CONNECTIONS = 20;
const MANY = 10000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devapi-bench-'));

// The sample session: eight elements, one of each kind and a container with two inside.
const definition = { title: 'Sample', name: 'Sample', elements: [
  { name: 'count', label: 'Count', type: 'number', default: 0 },
  { name: 'speed', label: 'Speed', type: 'slider', default: 3, slider_min_value: 0, slider_max_value: 10 },
  { name: 'city', label: 'City', type: 'string', default: 'Lisbon' },
  { name: 'note', label: 'Note', type: 'html', default: '<p>hello</p>' },
  { name: 'go', label: 'Go', type: 'action' },
  { name: 'settings', label: 'Settings', type: 'container', elements: [
    { name: 'size', label: 'Size', type: 'number', default: 12 },
    { name: 'unit', label: 'Unit', type: 'string', default: 'pt' },
  ] },
] };
const definitionFile = path.join(dir, 'session.json');
fs.writeFileSync(definitionFile, JSON.stringify(definition));
const schemaFile = path.join(root, 'src/devapi/api/schema.graphql');

const SESSION = `fragment El on Element { __typename id name label
  graphContext { parent { id ... on Container { name } } affectedBy { id } affects { id } }
  ... on NumberField { number: value } ... on TextField { text: value }
  ... on SliderElement { slider: value minValue maxValue } ... on HTMLElement { html } ... on Button { value } }
query Session { toolSession(id: "0") { id title clientID isActive allElements { ...El } } }`;
const UPDATE = `mutation Update($v: Float) { elementUpdate(toolSessionId: "0", clientId: "bench",
  element: { elementID: "0", numberValue: $v }) { __typename id ... on NumberField { value } } }`;
const TYPENAME = '{ __typename }';
// A document far over the inline size, its fields all valid: what a careless client may send.
const HEAVY = `{ ${Array.from({ length: 20000 }, (_, i) => `f${i}: __typename`).join(' ')} }`;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

async function post(port, query, variables) {
  const res = await fetch(`http://127.0.0.1:${port}/query`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query, variables }),
  });
  return res.json();
}

async function ready(port) {
  for (let i = 0; i < 500; i++) {
    try { if ((await post(port, TYPENAME)).data) return; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`server on ${port} did not start`);
}

function run(program, args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { env: { ...process.env, ...env }, maxBuffer: 1 << 26 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${path.basename(program)} failed: ${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

/** Requests per second and p99 latency (ms) of one POST body under wrk. */
async function wrk(port, body, seconds = SECONDS, target = '/query') {
  const args = ['-t1', `-c${CONNECTIONS}`, `-d${seconds}s`, '--latency', `http://127.0.0.1:${port}${target}`];
  if (body) args.splice(4, 0, '-s', path.join(here, 'post.lua'));
  const stdout = await run('wrk', args, { QV_BENCH_BODY: body ?? '' });
  if (/Non-2xx/.test(stdout)) throw new Error(`error answers under load:\n${stdout}`);
  const unit = { us: 1e-3, ms: 1, s: 1e3 };
  const p99 = stdout.match(/^\s*99%\s+([\d.]+)(us|ms|s)\s*$/m);
  const rps = stdout.match(/^Requests\/sec:\s+([\d.]+)/m);
  return { rate: Number(rps[1]), p99: Number(p99[1]) * unit[p99[2]] };
}

async function rate(port, query, variables) {
  const body = JSON.stringify({ query, variables });
  await wrk(port, body, 1);  // warm-up (the JIT peer compiles here)
  return wrk(port, body);
}

async function fanout(port, subscribers, writer, seconds = SECONDS) {
  return JSON.parse(await run(fanoutDriver, [String(port), String(subscribers), writer, String(seconds)]));
}

/** `{ __typename }` under wrk while two clients send the heavy document back to back. */
async function fairness(port) {
  let stop = false;
  const heavy = async () => { while (!stop) await post(port, HEAVY).catch(() => {}); };
  const clients = [heavy(), heavy()];
  const result = await wrk(port, JSON.stringify({ query: TYPENAME }));
  stop = true;
  await Promise.all(clients);
  return result;
}

const status = (pid, field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
const residentMB = (pid) => status(pid, 'VmRSS') / 1024;
const threads = (pid) => status(pid, 'Threads');

const servers = [
  { name: 'quorvane', program: devserver, args: (port) => [definitionFile, String(port)] },
  { name: 'graphql-js', program: process.execPath, args: (port) => [path.join(here, 'peer.mjs'), schemaFile, definitionFile, String(port)] },
  { name: 'mercurius+jit', program: process.execPath, args: (port) => [path.join(here, 'peer_mercurius.mjs'), schemaFile, definitionFile, String(port)] },
];

const rows = [];
const cell = (text) => String(text).padStart(15);
function row(name, values, digits = 0) {
  rows.push(`${name.padEnd(58)}${values.map((v) => cell(typeof v === 'number' ? v.toFixed(digits) : v)).join('')}`);
}

try {
  for (const s of servers) {
    s.port = await freePort();
    s.child = spawn(s.program, s.args(s.port), { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  for (const s of servers) await ready(s.port);
  for (const s of servers) {
    const answer = await post(s.port, SESSION);
    if (answer.data?.toolSession?.allElements?.length !== 8) throw new Error(`${s.name}: unexpected session ${JSON.stringify(answer)}`);
  }
  await new Promise((r) => setTimeout(r, 500));
  const idle = servers.map((s) => residentMB(s.child.pid));
  const idleThreads = servers.map((s) => threads(s.child.pid));

  const measure = async (fn) => { const out = []; for (const s of servers) out.push(await fn(s)); return out; };
  const session = await measure((s) => rate(s.port, SESSION, {}));
  const update = await measure((s) => rate(s.port, UPDATE, { v: 7 }));
  const paced = await measure((s) => fanout(s.port, 100, '100'));
  const flat = await measure((s) => fanout(s.port, 100, 'max'));
  const page = await measure((s) => wrk(s.port, null, SECONDS, s.name === 'quorvane' ? '/' : '/query?query=%7B__typename%7D'));
  const typename = await measure((s) => rate(s.port, TYPENAME, {}));
  const loaded = await measure((s) => fairness(s.port));
  const many = await measure(async (s) => {
    const result = await fanout(s.port, MANY, 'once');
    return { ...result, rss: residentMB(s.child.pid), threads: threads(s.child.pid) };
  });

  row('', servers.map((s) => s.name).concat(['vs best peer']));
  const best = (values, higher = true) => (higher ? Math.max : Math.min)(...values.slice(1));
  const ratio = (values, higher = true) => `${(higher ? values[0] / best(values) : best(values, false) / values[0]).toFixed(2)}x`;
  const both = (name, results) => {
    const rates = results.map((r) => r.rate);
    const p99s = results.map((r) => r.p99);
    row(`${name}, req/s`, rates.concat([ratio(rates)]));
    row('  p99 latency, ms', p99s.concat([`${ratio(p99s, false)} lower`]), 2);
  };
  both(`POST toolSession, all ${8} elements through a fragment`, session);
  both('POST elementUpdate', update);
  const p99 = paced.map((r) => r.p99);
  row('fan-out 100 subscribers, 100 updates/s: p99 update→event, ms', p99.concat([`${ratio(p99, false)} lower`]), 2);
  row('  events received / expected', paced.map((r) => `${r.events}/${r.expected}`));
  const events = flat.map((r) => r.rate);
  row('fan-out 100 subscribers, writer as fast as answered: events/s', events.concat([ratio(events)]));
  row('  p99 update→event, ms', flat.map((r) => r.p99), 2);
  row(`${MANY} subscribers, one update: subscribers that got it`, many.map((r) => r.complete_subscribers));
  row('  p99 update→event, ms', many.map((r) => r.p99), 2);
  row('  resident memory after, MB', many.map((r) => r.rss), 1);
  row('  threads idle → after', many.map((r, i) => `${idleThreads[i]} → ${r.threads}`));
  row('resident memory idle, MB', idle, 1);
  row(`GET ${'/'} (quorvane) or { __typename } over GET (peers), req/s`, page.map((r) => r.rate));
  row('POST { __typename }, req/s', typename.map((r) => r.rate));
  row('  p99 latency, ms', typename.map((r) => r.p99), 2);
  row('  p99 latency while 2 clients send 20,000-field documents, ms', loaded.map((r) => r.p99), 2);
  row('  req/s meanwhile', loaded.map((r) => r.rate));
  console.log(rows.join('\n'));
} finally {
  for (const s of servers) s.child?.kill('SIGTERM');
  fs.rmSync(dir, { recursive: true, force: true });
}
