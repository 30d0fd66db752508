// What the server holds for its clients stays within its bounds when many want a lot at once:
// concurrent answers of a 20,000-element session, and subscribers that stop reading while
// updates of 1 MiB are published to them.
// Usage: node bounded_output.mjs DEVSERVER_BINARY
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { api, freePort, scenarios, sleep, start, until, UPDATE, waitForApi } from './common.mjs';

const [devserver] = process.argv.slice(2);
// How much more resident memory the server's build takes for the same data (see load.mjs).
const MEMORY_FACTOR = Number(process.env.QV_MEMORY_FACTOR ?? 1);
// Freed memory a sanitizer's allocator keeps for itself (its quarantine and caches), which no
// trimming gives back.
const ALLOCATOR_KEEPS_MIB = Number(process.env.QV_ALLOCATOR_KEEPS_MIB ?? 0);
const MiB = 1024 * 1024;
const ELEMENTS = 20000;
// The peak memory the server may add in each case: its 64 MiB bound, what is held beside it
// (the message each websocket is writing; answers being built), and room for the allocator.
const WEBSOCKET_BOUND_MIB = 320;
const ANSWERS_BOUND_MIB = 200;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bounded-output-'));

/** A test server on a session of `elements`, with its subscription records followed. */
async function serve(name, elements) {
  const definition = path.join(dir, `${name}.json`);
  fs.writeFileSync(definition, JSON.stringify({ title: name, name, elements }));
  const port = await freePort();
  const server = start(devserver, [definition, String(port), 'debug']);
  await waitForApi(port);
  const s = {
    server, port, post: api(port).post, added: new Set(), onRemoved: new Map(),
    memoryKiB: (field) => Number(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]),
  };
  let partial = '';
  server.child.stderr.on('data', (d) => {
    const lines = (partial + d).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const m = line.match(/msg="(adding|removing) subscription".*?clientID="?([^"\s]+)"?/);
      if (!m) continue;
      if (m[1] === 'adding') s.added.add(m[2]);
      else s.onRemoved.get(m[2])?.();
    }
  });
  servers.push(server);
  return s;
}
const servers = [];

const SESSION = `{ toolSession(id: "0") { id allElements { __typename id name label ... on NumberField { value } } } }`;

await scenarios([
  ['40 subscribers that stop reading are bounded together, and each gets its close frame', async () => {
    const { port, post, added, onRemoved, memoryKiB } = await serve('page', [{ name: 'page', label: 'Page', type: 'html', default: '' }]);
    const query = `subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
      ... on ToolSessionElementUpdated { element { ... on HTMLElement { html } } } } }`;
    const subscriber = (client) => {
      const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
      const s = { ws, client, received: 0, close: null };
      ws.on('message', (m) => {
        const msg = JSON.parse(m);
        if (msg.type === 'connection_ack') {
          ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query, variables: { client } } }));
        } else if (msg.type === 'next') {
          s.received++;
        }
      });
      ws.on('error', () => {});
      ws.on('close', (code, reason) => { s.close = { code, reason: String(reason) }; });
      ws.once('open', () => ws.send(JSON.stringify({ type: 'connection_init' })));
      // Once the server has given up on it, it reads again: its close frame must reach it.
      onRemoved.set(client, () => ws._socket?.resume());
      return s;
    };
    const subscribers = Array.from({ length: 40 }, (_, i) => subscriber(`paused-${i}`));
    await until(() => subscribers.every((s) => added.has(s.client)), 'the subscriptions');
    for (const s of subscribers) s.ws._socket.pause();

    const peakBefore = memoryKiB('VmHWM');
    for (let i = 0; i < 40; i++) {
      const html = `<p>${i}</p>${'x'.repeat(MiB)}`;
      const { status } = await post(UPDATE, { client: 'writer', element: { elementID: '0', htmlValue: html } });
      assert.equal(status, 200);
    }
    await until(() => subscribers.every((s) => s.close), 'every subscriber to be closed')
      .catch((e) => { throw new Error(`${e.message}: ${subscribers.filter((s) => !s.close).length} still open`); });
    for (const s of subscribers) {
      assert.deepEqual(s.close, { code: 1013, reason: 'too slow to read its messages' }, `${s.client} after ${s.received} messages`);
    }
    const grownMiB = (memoryKiB('VmHWM') - peakBefore) / 1024;
    const boundMiB = WEBSOCKET_BOUND_MIB * MEMORY_FACTOR;
    assert.ok(grownMiB < boundMiB, `the server's peak memory grew by ${grownMiB.toFixed(0)} MiB (bound ${boundMiB})`);
    assert.equal((await post('{ __typename }')).status, 200);
  }],
  ['64 concurrent answers of a 20,000-element session stay within the budget, others are served, the memory comes back', async () => {
    const { port, post, memoryKiB } = await serve('large', Array.from({ length: ELEMENTS }, (_, i) => (
      { name: `n${i}`, label: `Number field number ${i}`, type: 'number', default: i })));
    const first = await post(SESSION);
    assert.equal(first.status, 200);
    assert.equal(first.body.data.toolSession.allElements.length, ELEMENTS);
    await sleep(500);
    const baseline = memoryKiB('VmRSS');
    const peakBefore = memoryKiB('VmHWM');

    // Half over HTTP, half over websockets: both take their share of the same budget.
    const url = `http://127.0.0.1:${port}/query`;
    const overHttp = async () => {
      const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query: SESSION }) });
      return { status: res.status, retryAfter: res.headers.get('Retry-After'), body: await res.json() };
    };
    const overWebsocket = () => new Promise((resolve, reject) => {
      const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
      ws.on('error', reject);
      ws.once('open', () => ws.send(JSON.stringify({ type: 'connection_init' })));
      ws.on('message', (m) => {
        const msg = JSON.parse(m);
        if (msg.type === 'connection_ack') ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: SESSION } }));
        if (msg.type === 'next' || msg.type === 'error') {
          ws.close();
          resolve({ websocket: true, body: msg.payload });
        }
      });
    });
    const big = Array.from({ length: 64 }, (_, i) => (i % 2 ? overWebsocket() : overHttp()));
    const probe = await post('{ __typename }');
    assert.equal(probe.status, 200);
    const answers = await Promise.all(big);
    const busy = (a) => (a.websocket ? a.body.errors : a.status === 503);
    for (const a of answers) {
      if (busy(a)) {
        if (!a.websocket) assert.equal(a.retryAfter, '1');
        assert.match(a.body.errors[0].message, /busy/, JSON.stringify(a.body).slice(0, 300));
      } else {
        if (!a.websocket) assert.equal(a.status, 200, JSON.stringify(a.body).slice(0, 300));
        assert.equal(a.body.data.toolSession.allElements.length, ELEMENTS);
      }
    }
    assert.ok(answers.some((a) => !busy(a)), 'none of the 64 was answered');

    const grownMiB = (memoryKiB('VmHWM') - peakBefore) / 1024;
    const boundMiB = ANSWERS_BOUND_MIB * MEMORY_FACTOR;
    assert.ok(grownMiB < boundMiB, `the server's peak memory grew by ${grownMiB.toFixed(0)} MiB (bound ${boundMiB})`);
    const keptMiB = 48 * MEMORY_FACTOR + ALLOCATOR_KEEPS_MIB;
    await until(() => memoryKiB('VmRSS') < baseline + keptMiB * 1024, 'the memory to come back')
      .catch((e) => { throw new Error(`${e.message}: ${((memoryKiB('VmRSS') - baseline) / 1024).toFixed(0)} MiB above the baseline`); });
  }],

], async () => {
  for (const server of servers) {
    const exit = await server.stop();
    if (exit.code !== 0) console.log(`devserver exit ${JSON.stringify(exit)}\n${server.stderr.slice(-2000)}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
});
