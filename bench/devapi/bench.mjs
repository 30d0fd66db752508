// The development API against two Node peers, measured in the same run with the same load
// generators: graphql-js (graphql-http + graphql-ws) and fastify + mercurius with its JIT and
// query cache, all over the same 8-element session. HTTP load comes from wrk (20 connections);
// subscription fan-out from the one-thread C++ driver (fanout.cpp). Prints each server's figures
// and quorvane's ratio to the best peer. On a machine of four processors or more, everything is
// measured a second time with each server on two of them (taskset) and the load generators on
// the others: thread pools sized by the whole machine show there, and it is what a container or
// a small machine gives the server.
// Every wait has a time limit: a workload that fails or runs out of time is reported as such for
// that server (with what was received) and the bench goes on; every server it starts is stopped.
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
/** Time for one plain request to be answered. */
const REQUEST_LIMIT_MS = 10_000;
/** Time for a server to start answering. */
const START_LIMIT_MS = 30_000;
/** Time for a stopped server to exit before it is killed. */
const STOP_LIMIT_MS = 5_000;
/** Time for a load generator beyond its own run (the fan-out driver bounds each phase itself). */
const TOOL_SLACK_MS = 240_000;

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function post(port, query, variables) {
  const res = await fetch(`http://127.0.0.1:${port}/query`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query, variables }),
    signal: AbortSignal.timeout(REQUEST_LIMIT_MS),
  });
  return res.json();
}

async function ready(s) {
  const until = Date.now() + START_LIMIT_MS;
  while (Date.now() < until) {
    if (s.child.exitCode !== null || s.child.signalCode !== null) throw new Error(`${s.name} exited at start`);
    try { if ((await post(s.port, TYPENAME)).data) return; } catch { /* not yet */ }
    await sleep(50);
  }
  throw new Error(`${s.name} did not answer within ${START_LIMIT_MS / 1000} s of starting`);
}

/** The processors this process may run on, from /proc/self/status ("0-3,8,10-11"). */
function allowedCpus() {
  const list = fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)?.[1] ?? '';
  return list.split(',').filter(Boolean).flatMap((range) => {
    const [first, last = first] = range.split('-').map(Number);
    return Array.from({ length: last - first + 1 }, (_, i) => first + i);
  });
}

/** `program` and `args`, run on `cpus` only when given. */
const pinned = (cpus, program, args) => (cpus ? ['taskset', ['-c', cpus.join(','), program, ...args]] : [program, args]);

/** Processors of the load generators in the current run; null for any. */
let toolCpus = null;

/** Runs a load generator for at most `limitMs`; resolves with its status and output. */
function run(program, args, limitMs, env = {}) {
  const [file, argv] = pinned(toolCpus, program, args);
  return new Promise((resolve) => {
    execFile(file, argv, { env: { ...process.env, ...env }, maxBuffer: 1 << 26, timeout: limitMs, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

function failure(program, { error, stderr }, limitMs) {
  const name = path.basename(program);
  if (error.killed) return new Error(`${name} timed out after ${limitMs / 1000} s`);
  return new Error(`${name} failed: ${error.message.split('\n')[0]} ${stderr.trim()}`.trim());
}

/** Requests per second and p99 latency (ms) of one POST body under wrk. */
async function wrk(port, body, seconds = SECONDS, target = '/query') {
  const args = ['-t1', `-c${CONNECTIONS}`, `-d${seconds}s`, '--latency', `http://127.0.0.1:${port}${target}`];
  if (body) args.splice(4, 0, '-s', path.join(here, 'post.lua'));
  const limitMs = seconds * 1000 + TOOL_SLACK_MS;
  const result = await run('wrk', args, limitMs, { QV_BENCH_BODY: body ?? '' });
  if (result.error) throw failure('wrk', result, limitMs);
  const { stdout } = result;
  const wrong = stdout.match(/^\s*Non-2xx.*$/m);
  if (wrong) throw new Error(`under load: ${wrong[0].trim()}`);
  // Time-outs and resets are part of the figure (a stalled server), so they go beside it.
  const errors = stdout.match(/^\s*Socket errors.*$/m);
  const unit = { us: 1e-3, ms: 1, s: 1e3 };
  const p99 = stdout.match(/^\s*99%\s+([\d.]+)(us|ms|s)\s*$/m);
  const rps = stdout.match(/^Requests\/sec:\s+([\d.]+)/m);
  if (!p99 || !rps) throw new Error(`wrk printed no figures:\n${stdout}`);
  if (/^\s*0 requests in/m.test(stdout)) throw new Error(`no request answered in ${seconds} s`);
  const figures = { rate: Number(rps[1]), p99: Number(p99[1]) * unit[p99[2]] };
  return errors ? { ...figures, note: `wrk: ${errors[0].trim()}` } : figures;
}

async function rate(port, query, variables) {
  const body = JSON.stringify({ query, variables });
  await wrk(port, body, 1);  // warm-up (the JIT peer compiles here)
  return wrk(port, body);
}

/** The fan-out driver's figures; throws with what was received when it failed or ran out of time. */
async function fanout(port, subscribers, writer, seconds = SECONDS) {
  const limitMs = seconds * 1000 + TOOL_SLACK_MS;
  const result = await run(fanoutDriver, [String(port), String(subscribers), writer, String(seconds)], limitMs);
  let figures;
  try { figures = JSON.parse(result.stdout); } catch { throw failure(fanoutDriver, result, limitMs); }
  const got = `connected ${figures.connected}/${subscribers}, registered ${figures.registered}, ` +
    `closed ${figures.closed}, updates answered ${figures.updates}, events ${figures.events}/${figures.expected}`;
  if (figures.timed_out) throw new Error(`timed out after ${figures.after_seconds} s ${figures.timed_out} (${got})`);
  if (figures.error) throw new Error(`${figures.error} (${got})`);
  return figures;
}

/** `{ __typename }` under wrk while two clients send the heavy document back to back. */
async function fairness(port) {
  let stop = false;
  const heavy = async () => { while (!stop) await post(port, HEAVY).catch(() => {}); };
  const clients = [heavy(), heavy()];
  try {
    return await wrk(port, JSON.stringify({ query: TYPENAME }));
  } finally {
    stop = true;
    await Promise.all(clients);
  }
}

const status = (pid, field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
const residentMB = (pid) => status(pid, 'VmRSS') / 1024;
const threads = (pid) => status(pid, 'Threads');

/** Runs `fn` while sampling the server's resident memory and threads; adds their peaks. */
async function sampled(pid, fn) {
  let rss = residentMB(pid);
  let most = threads(pid);
  const timer = setInterval(() => {
    try { rss = Math.max(rss, residentMB(pid)); most = Math.max(most, threads(pid)); } catch { /* gone */ }
  }, 100);
  try {
    return { ...(await fn()), peakRss: rss, peakThreads: most };
  } finally {
    clearInterval(timer);
  }
}

/** SIGTERM, then SIGKILL if the server has not exited in time. */
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  if (await Promise.race([exited.then(() => true), sleep(STOP_LIMIT_MS).then(() => false)])) return;
  child.kill('SIGKILL');
  await exited;
}

const servers = [
  { name: 'quorvane', program: devserver, args: (port) => [definitionFile, String(port)] },
  { name: 'graphql-js', program: process.execPath, args: (port) => [path.join(here, 'peer.mjs'), schemaFile, definitionFile, String(port)] },
  { name: 'mercurius+jit', program: process.execPath, args: (port) => [path.join(here, 'peer_mercurius.mjs'), schemaFile, definitionFile, String(port)] },
];

const rows = [];
const notes = [];
const WIDTH = 14;
const cell = (text) => String(text).padStart(WIDTH);
/** A figure, or a numbered note when its workload failed for that server. */
function noted(text) {
  if (!notes.includes(text)) notes.push(text);
  return notes.indexOf(text) + 1;
}
function show(result, pick, digits) {
  if (result.error) return `failed [${noted(result.error.message)}]`;
  const value = pick(result);
  const text = typeof value === 'number' ? value.toFixed(digits) : value;
  return result.note ? `${text} [${noted(result.note)}]` : text;
}
/** quorvane's figure against the best peer's: "2.10x" (higher is better) or "2.10x lower". */
function ratio(results, pick, higher = true) {
  const [ours, ...peers] = results.map((r) => (r.error ? undefined : pick(r)));
  const known = peers.filter((v) => v !== undefined);
  if (ours === undefined || !known.length) return 'n/a';
  const best = (higher ? Math.max : Math.min)(...known);
  return higher ? `${(ours / best).toFixed(2)}x` : `${(best / ours).toFixed(2)}x lower`;
}

let stopping = false;
const stopAll = () => Promise.all(servers.map((s) => stop(s.child)));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, async () => {
    if (stopping) return;
    stopping = true;
    await stopAll();
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(1);
  });
}
// Last resort if the bench dies some other way: no server outlives it.
process.on('exit', () => { for (const s of servers) s.child?.kill('SIGKILL'); });

/** Every workload on every server, the servers on `serverCpus` (any when null). */
async function measureAll(serverCpus) {
  for (const s of servers) {
    s.port = await freePort();
    const [file, argv] = pinned(serverCpus, s.program, s.args(s.port));
    s.child = spawn(file, argv, { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  try {
    for (const s of servers) await ready(s);
    for (const s of servers) {
      const answer = await post(s.port, SESSION);
      if (answer.data?.toolSession?.allElements?.length !== 8) throw new Error(`${s.name}: unexpected session ${JSON.stringify(answer)}`);
    }
    await sleep(500);
    const r = { idle: servers.map((s) => ({ rss: residentMB(s.child.pid), threads: threads(s.child.pid) })) };
    const load = [os.loadavg()[0]];

    // One workload on every server in turn; a failure is that server's result, not the end.
    const measure = async (fn) => {
      const out = [];
      for (const s of servers) {
        try {
          const result = await fn(s);
          out.push(result.note ? { ...result, note: `${s.name}: ${result.note}` } : result);
        } catch (error) { out.push({ error: new Error(`${s.name}: ${error.message}`) }); }
        load.push(os.loadavg()[0]);
      }
      return out;
    };
    r.session = await measure((s) => rate(s.port, SESSION, {}));
    r.update = await measure((s) => rate(s.port, UPDATE, { v: 7 }));
    r.paced = await measure((s) => fanout(s.port, 100, '100'));
    r.flat = await measure((s) => fanout(s.port, 100, 'max'));
    r.page = await measure((s) => wrk(s.port, null, SECONDS, s.name === 'quorvane' ? '/' : '/query?query=%7B__typename%7D'));
    r.typename = await measure((s) => rate(s.port, TYPENAME, {}));
    r.loaded = await measure((s) => fairness(s.port));
    r.many = await measure(async (s) => {
      const result = await sampled(s.child.pid, () => fanout(s.port, MANY, 'once'));
      await sleep(1000);
      return { ...result, rss: residentMB(s.child.pid), threads: threads(s.child.pid) };
    });
    r.many = r.many.map((m, i) => (m.error ? m : { ...m, idle: r.idle[i].threads }));
    r.load = load;
    return r;
  } finally {
    await stopAll();
  }
}

try {
  const cpus = allowedCpus();
  const runs = [{ label: `all ${cpus.length} processors`, server: null, tools: null }];
  if (cpus.length >= 4) {
    runs.push({ label: `each server on 2 processors`, server: cpus.slice(0, 2), tools: cpus.slice(2) });
  }
  for (const pass of runs) {
    toolCpus = pass.tools;
    pass.results = await measureAll(pass.server);
  }
  toolCpus = null;

  /** One line: each run's figures for every server, and its ratio when `higher` is given. */
  const line = (name, key, pick, digits = 0, higher) => {
    const cells = runs.flatMap(({ results }) => {
      const list = results[key];
      const figures = list.map((r) => show(r, pick, digits));
      return higher === undefined ? figures.concat(['']) : figures.concat([ratio(list, pick, higher)]);
    });
    rows.push(`${name.padEnd(64)}${cells.map(cell).join('')}`.trimEnd());
  };
  const group = WIDTH * (servers.length + 1);
  rows.push(`${''.padEnd(64)}${runs.map((pass) => pass.label.padStart(group)).join('')}`);
  rows.push(`${''.padEnd(64)}${runs.flatMap(() => servers.map((s) => s.name).concat(['vs best peer'])).map(cell).join('')}`);
  const both = (name, key) => {
    line(`${name}, req/s`, key, (r) => r.rate, 0, true);
    line('  p99 latency, ms', key, (r) => r.p99, 2, false);
  };
  both('POST toolSession, all 8 elements through a fragment', 'session');
  both('POST elementUpdate', 'update');
  line('fan-out 100 subscribers, 100 updates/s: p99 update→event, ms', 'paced', (r) => r.p99, 2, false);
  line('  events received / expected', 'paced', (r) => `${r.events}/${r.expected}`);
  line('fan-out 100 subscribers, writer as fast as answered: events/s', 'flat', (r) => r.rate, 0, true);
  line('  p99 update→event, ms', 'flat', (r) => r.p99, 2);
  line(`${MANY} subscribers, one update: subscribers that got it`, 'many', (r) => r.complete_subscribers);
  line('  p99 update→event, ms', 'many', (r) => r.p99, 2, false);
  line('  resident memory while subscribed (peak), MB', 'many', (r) => r.peakRss, 1);
  line('  resident memory 1 s after they left, MB', 'many', (r) => r.rss, 1);
  line('  threads idle → while subscribed (peak) → after', 'many', (r) => `${r.idle} → ${r.peakThreads} → ${r.threads}`);
  line('resident memory idle, MB', 'idle', (r) => r.rss, 1);
  line('GET / (quorvane) or { __typename } over GET (peers), req/s', 'page', (r) => r.rate);
  line('POST { __typename }, req/s', 'typename', (r) => r.rate);
  line('  p99 latency, ms', 'typename', (r) => r.p99, 2);
  line('  p99 latency while 2 clients send 20,000-field documents, ms', 'loaded', (r) => r.p99, 2);
  line('  req/s meanwhile', 'loaded', (r) => r.rate);
  console.log(rows.join('\n'));
  notes.forEach((text, i) => console.log(`[${i + 1}] ${text}`));
  for (const pass of runs) {
    const where = pass.server ? `servers on processors ${pass.server.join(',')}, load generators on ${pass.tools.join(',')}` : 'nothing pinned';
    const load = pass.results.load;
    console.log(`${pass.label} (${where}): load average (1 min) ${Math.min(...load).toFixed(2)}–${Math.max(...load).toFixed(2)}`);
  }
  if (runs.length === 1) console.log(`each server on 2 processors: not run, ${cpus.length} processors here (it needs 4)`);
} finally {
  await stopAll();
  fs.rmSync(dir, { recursive: true, force: true });
}
