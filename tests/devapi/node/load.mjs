// The development API under load and bad input, with real clients over loopback sockets.
// Usage: node load.mjs DEVSERVER_BINARY DEFINITION.json
// The server runs with "debug" so that its subscription records show what it still holds.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import WebSocket from 'ws';
import {
  api, EVENTS, freePort, PATIENCE_MS, scenarios, SESSION, sleep, start, until, UPDATE, waitForApi, wsClient,
} from './common.mjs';

const [devserver, definition] = process.argv.slice(2);
const SUBSCRIBERS = 1000;
// Descriptors the server may still hold after the load besides its baseline: a lingering
// keep-alive connection or two. A leak of connections shows as hundreds.
const FD_SLACK = 8;
// How much more resident memory the server's build takes for the same data: a thread-sanitized
// build keeps shadow memory beside every byte it touches.
const MEMORY_FACTOR = Number(process.env.QV_MEMORY_FACTOR ?? 1);

const port = await freePort();
const server = start(devserver, [definition, String(port), 'debug']);
await waitForApi(port);
const serverPid = server.child.pid;

// Subscription records, read line by line as they arrive rather than searched in the whole log.
const added = new Set();
const removed = new Set();
{
  let partial = '';
  server.child.stderr.on('data', (d) => {
    const lines = (partial + d).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const m = line.match(/msg="(adding|removing) subscription".*?clientID="?([^"\s]+)"?/);
      if (m) (m[1] === 'adding' ? added : removed).add(m[2]);
    }
  });
}

const fdCount = (pid = serverPid) => fs.readdirSync(`/proc/${pid}/fd`).length;
const openFilesLimit = (pid) =>
  Number(fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max open files\s+(\d+|unlimited)/m)[1].replace('unlimited', 'Infinity'));
/** Client-side ports of the TCP connections the server holds open (accepted, not closed). */
function serverPeerPorts(pid = serverPid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const ports = new Set();
  for (const table of ['tcp', 'tcp6']) {
    for (const line of fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && inodes.has(f[9])) ports.add(parseInt(f[2].split(':')[1], 16));
    }
  }
  return ports;
}
const peakMemoryKiB = () => Number(fs.readFileSync(`/proc/${serverPid}/status`, 'utf8').match(/^VmHWM:\s+(\d+)/m)[1]);

/** One HTTP exchange on a connection of its own (closed afterwards), bounded by PATIENCE_MS. */
function request({ method = 'POST', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/query', method, headers, agent: false,
      timeout: PATIENCE_MS }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${PATIENCE_MS} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

const postJson = async (query, variables = {}) => {
  const r = await request({ headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query, variables }) });
  return { status: r.status, body: JSON.parse(r.text) };
};

async function assertServesQueries() {
  const { status, body } = await postJson(SESSION);
  assert.equal(status, 200);
  assert.equal(body.errors, undefined);
  assert.equal(body.data.toolSession.allElements.length, 5);
}

/** A graphql-transport-ws subscriber on a raw socket, so that it can vanish without closing. */
function subscriber(clientId) {
  const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
  const s = { ws, clientId, values: [], other: [], errors: [], closeCode: null };
  ws.on('message', (m) => {
    const msg = JSON.parse(m);
    if (msg.type === 'connection_ack') {
      ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: EVENTS, variables: { client: clientId } } }));
    } else if (msg.type === 'next' && msg.payload.data?.toolSessionEvent?.__typename === 'ToolSessionElementUpdated') {
      s.values.push(msg.payload.data.toolSessionEvent.element.value);
    } else {
      s.other.push(msg);
    }
  });
  ws.on('error', (e) => s.errors.push(e));
  ws.on('close', (code) => { s.closeCode = code; });
  s.opened = new Promise((resolve, reject) => {
    ws.once('open', () => { ws.send(JSON.stringify({ type: 'connection_init' })); resolve(); });
    ws.once('error', reject);
  });
  return s;
}

function describeLimitFailure(e) {
  if (e && (e.code === 'EMFILE' || e.code === 'ENFILE')) {
    return new Error(`the Node process ran out of file descriptors (${e.code}) opening ${SUBSCRIBERS} connections; ` +
      `its limit is ${openFilesLimit(process.pid)} (ulimit -n)`);
  }
  return e;
}

const update = (value) => postJson(UPDATE, { client: 'writer', element: { elementID: '0', numberValue: value } });
const updated = { data: { elementUpdate: { __typename: 'NumberField', id: '0' } } };

/** A raw connection that resolves with everything the server sent once the server ends it. */
function rawConnection() {
  const socket = net.connect(port, '127.0.0.1');
  const c = { socket, received: '', ended: false };
  socket.on('data', (d) => { c.received += d; });
  socket.on('error', () => {});
  socket.on('close', () => { c.ended = true; });
  c.connected = new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  return c;
}

/** A graphql-transport-ws connection that runs `steps(ws)` once open and reports how it closed. */
async function wsCloseCode(steps) {
  const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
  const result = { code: null, reason: '' };
  ws.on('error', () => {});
  ws.on('close', (code, reason) => { result.code = code; result.reason = String(reason); });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await steps(ws);
  await until(() => result.code !== null, 'the server to close the websocket');
  return result;
}

const clients = [];
await scenarios([
  [`${SUBSCRIBERS} subscribers get every update; half vanish and each of their subscriptions is removed`, async () => {
    const needed = SUBSCRIBERS + 100;
    for (const [who, pid] of [['the Node process', process.pid], ['the server', serverPid]]) {
      const limit = openFilesLimit(pid);
      assert.ok(limit >= needed, `${who} may open only ${limit} files (ulimit -n); ${SUBSCRIBERS} connections need about ${needed}`);
    }
    await sleep(200);
    const baseline = fdCount();

    const subs = [];
    // Opened in waves so the listen backlog never overflows (a dropped SYN costs a 1 s retry).
    for (let i = 0; i < SUBSCRIBERS; i += 100) {
      const wave = [];
      for (let j = i; j < Math.min(i + 100, SUBSCRIBERS); j++) wave.push(subscriber(`load-${j}`));
      subs.push(...wave);
      clients.push(...wave);
      await Promise.all(wave.map((s) => s.opened)).catch((e) => { throw describeLimitFailure(e); });
    }
    await until(() => subs.every((s) => added.has(s.clientId)), `all ${SUBSCRIBERS} subscriptions to be added`);
    // Each connection is the server's own socket: the descriptor check below then means something.
    const held = serverPeerPorts();
    assert.deepEqual(subs.filter((s) => !held.has(s.ws._socket.localPort)).map((s) => s.clientId), []);

    assert.deepEqual((await update(1)).body, updated);
    await until(() => subs.every((s) => s.values.length >= 1), 'every subscriber to receive the first update');
    for (const s of subs) assert.deepEqual(s.values, [1], s.clientId);

    // Half vanish while an update is on its way to them: no close frame, no complete message.
    const vanished = subs.filter((_, i) => i % 2 === 0);
    const survivors = subs.filter((_, i) => i % 2 === 1);
    const inFlight = update(2);
    for (const s of vanished) s.ws.terminate();
    assert.deepEqual((await inFlight).body, updated);
    const values = [2];
    for (let v = 3; v <= 12; v++) {
      assert.deepEqual((await update(v)).body, updated);
      values.push(v);
    }
    await until(() => survivors.every((s) => s.values.length >= 1 + values.length), 'survivors to receive every update');
    // Updates are announced on tasks of their own, so their order is not fixed.
    for (const s of survivors) assert.deepEqual(s.values.slice(1).sort((a, b) => a - b), values, s.clientId);
    for (const s of subs) assert.deepEqual(s.other, [], s.clientId);

    await until(() => vanished.every((s) => removed.has(s.clientId)), 'every vanished subscription to be removed')
      .catch((e) => { throw new Error(`${e.message}: ${vanished.filter((s) => !removed.has(s.clientId)).length} left`); });
    assert.deepEqual(survivors.filter((s) => removed.has(s.clientId)).map((s) => s.clientId), []);

    // The rest leave properly; then every connection's descriptor must be gone.
    for (const s of survivors) s.ws.close(1000);
    await until(() => survivors.every((s) => s.closeCode !== null), 'survivors\' close handshakes');
    for (const s of survivors) assert.equal(s.closeCode, 1000, s.clientId);
    await until(() => subs.every((s) => removed.has(s.clientId)), 'every subscription to be removed');
    await until(() => fdCount() <= baseline + FD_SLACK, 'the server\'s descriptors to return to the baseline')
      .catch((e) => { throw new Error(`${e.message}: ${fdCount()} open, baseline ${baseline}`); });
    await assertServesQueries();
  }],

  ['malformed HTTP requests get clear errors', async () => {
    const json = { 'Content-Type': 'application/json' };
    const cases = [
      { name: 'invalid JSON', headers: json, body: '{"query": ', status: 400, message: 'json request body could not be decoded' },
      { name: 'a JSON array', headers: json, body: '[{"query": "{ __typename }"}]', status: 400, message: 'must be a JSON object' },
      { name: 'a JSON string', headers: json, body: '"{ __typename }"', status: 400, message: 'must be a JSON object' },
      { name: 'JSON null', headers: json, body: 'null', status: 400, message: 'must be a JSON object' },
      { name: 'an empty body', headers: json, body: '', status: 400, message: 'json request body could not be decoded' },
      { name: 'text/plain', headers: { 'Content-Type': 'text/plain' }, body: '{"query": "{ __typename }"}', status: 400, message: 'transport not supported' },
      { name: 'no content type', headers: {}, body: '{"query": "{ __typename }"}', status: 400, message: 'transport not supported' },
      { name: 'a multipart body without boundary', headers: { 'Content-Type': 'multipart/form-data' }, body: 'x', status: 400, message: 'without a boundary' },
    ];
    for (const c of cases) {
      const r = await request({ headers: c.headers, body: c.body });
      assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
      const body = JSON.parse(r.text);
      assert.ok(body.errors?.[0]?.message?.includes(c.message), `${c.name}: ${r.text}`);
    }
  }],

  ['oversized requests are refused without being held in memory', async () => {
    const baseline = fdCount();
    // A declared 300 MiB body: refused from the head alone.
    const declared = rawConnection();
    await declared.connected;
    declared.socket.write(`POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${300 * 1024 * 1024}\r\n\r\n{"query":`);
    await until(() => declared.received.includes('\r\n\r\n'), 'the answer to a 300 MiB declared body');
    assert.match(declared.received, /^HTTP\/1\.1 413 /);
    assert.match(declared.received, /request body too large/);
    declared.socket.end();
    await until(() => declared.ended, 'the refused connection to close');

    // A chunked body declares nothing: it must be cut off once it passes the limit (64 MiB).
    // All 300 MiB are offered, with backpressure, whatever the server answers meanwhile: had it
    // kept them, its peak memory would show it.
    const peakBefore = peakMemoryKiB();
    const chunked = rawConnection();
    await chunked.connected;
    chunked.socket.write('POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n');
    const piece = `100000\r\n${' '.repeat(0x100000)}\r\n`;
    for (let sent = 0; sent < 300 && !chunked.ended; sent++) {
      if (!chunked.socket.write(piece)) {
        await new Promise((resolve) => {
          const done = () => { chunked.socket.off('drain', done); chunked.socket.off('close', done); resolve(); };
          chunked.socket.on('drain', done);
          chunked.socket.on('close', done);
        });
      }
    }
    await until(() => chunked.received.includes('\r\n\r\n') || chunked.ended, 'the answer to a 300 MiB chunked body');
    assert.match(chunked.received, /^HTTP\/1\.1 413 /);
    chunked.socket.destroy();
    const grownMiB = (peakMemoryKiB() - peakBefore) / 1024;
    const boundMiB = 200 * MEMORY_FACTOR;
    assert.ok(grownMiB < boundMiB,
      `the server's peak memory grew by ${grownMiB.toFixed(0)} MiB (bound ${boundMiB}) for a refused body`);

    // A request head over the header limit ends the connection without an answer to it.
    const header = rawConnection();
    await header.connected;
    header.socket.write(`GET /query?query=%7B__typename%7D HTTP/1.1\r\nHost: x\r\nX-Pad: ${'a'.repeat(100 * 1024)}\r\n\r\n`);
    await until(() => header.ended, 'the server to end a connection with an oversized head');
    assert.doesNotMatch(header.received, /^HTTP\/1\.1 2/);

    await until(() => fdCount() <= baseline + FD_SLACK, 'the refused connections\' descriptors to be released');
    await assertServesQueries();
  }],

  ['websocket protocol breaches close with their codes', async () => {
    const init = (ws) => ws.send(JSON.stringify({ type: 'connection_init' }));
    const subscribe = (id) => JSON.stringify({ id, type: 'subscribe', payload: { query: EVENTS, variables: { client: 'breach' } } });
    const acked = (ws) => new Promise((r) => ws.on('message', (m) => JSON.parse(m).type === 'connection_ack' && r()));
    const cases = [
      { name: 'non-JSON text', code: 4400, steps: (ws) => ws.send('hello there') },
      { name: 'a JSON message without a type', code: 4400, steps: (ws) => ws.send('{"id":"1"}') },
      { name: 'an unknown message type', code: 4400, steps: (ws) => ws.send('{"type":"start"}') },
      { name: 'binary garbage', code: 4400, steps: (ws) => ws.send(Buffer.from([0xff, 0x00, 0xfe, 0x7b])) },
      { name: 'subscribe before connection_init', code: 4401, steps: (ws) => ws.send(subscribe('1')) },
      { name: 'a second connection_init', code: 4429, steps: (ws) => { init(ws); init(ws); } },
      { name: 'a subscribe without payload', code: 4400, steps: async (ws) => { const a = acked(ws); init(ws); await a; ws.send('{"id":"1","type":"subscribe"}'); } },
      { name: 'a subscribe with a taken id', code: 4409, steps: async (ws) => {
        const a = acked(ws); init(ws); await a; ws.send(subscribe('1')); ws.send(subscribe('1'));
      } },
      // Not a websocket frame at all: reserved bits set, an unknown opcode.
      { name: 'a malformed frame', code: 1002, steps: (ws) => ws._socket.write(Buffer.from([0xf3, 0x85, 1, 2, 3, 4, 5, 6, 7, 8, 9])) },
    ];
    for (const c of cases) {
      const r = await wsCloseCode(c.steps);
      assert.equal(r.code, c.code, `${c.name}: closed with ${r.code} ${r.reason}`);
    }
    await until(() => removed.has('breach'), 'the subscription of the taken-id case to end');
    const results = await (() => { const c = wsClient(port); clients.push(c); return c.query(SESSION); })();
    assert.equal(results[0].data.toolSession.allElements.length, 5);
    await assertServesQueries();
  }],

  ['idle and half-sent connections hold up neither queries nor shutdown', async () => {
    const stalled = [];
    for (let i = 0; i < 100; i++) stalled.push(rawConnection());
    await Promise.all(stalled.map((c) => c.connected));
    stalled.slice(50, 75).forEach((c, i) => c.socket.write('POST /query HTTP/1.1\r\nHost: x\r\nContent-Ty'.slice(0, 10 + i)));
    stalled.slice(75).forEach((c) => c.socket.write(
      'POST /query HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"query": "{'));
    // The server has taken them all, not left them in its listen queue.
    const waiting = () => { const held = serverPeerPorts(); return stalled.filter((c) => !held.has(c.socket.localPort)); };
    await until(() => waiting().length === 0, 'the server to accept the stalled connections')
      .catch((e) => { throw new Error(`${e.message}: ${waiting().length} of 100 not accepted, ${fdCount()} descriptors open`); });

    const { status, body } = await postJson(SESSION);
    assert.equal(status, 200);
    assert.deepEqual(body.data.toolSession.allElements.map((e) => e.name), ['count', 'step', 'settings', 'go', 'city']);

    // A live subscription too: shutdown must end it rather than wait for it.
    const live = subscriber('at-shutdown');
    clients.push(live);
    await live.opened;
    await until(() => added.has('at-shutdown'), 'the live subscription');

    const exit = await server.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, server.stderr.slice(-2000));
    await until(() => live.closeCode !== null, 'the subscriber to be disconnected');
    assert.equal(live.closeCode, 1001);
    await until(() => stalled.every((c) => c.ended), 'the stalled connections to be closed');
  }],
], async () => {
  for (const c of clients) {
    if (c.ws) c.ws.terminate();
    else c.dispose();
  }
  const exit = await server.stop();
  if (exit.code !== 0) console.log(`devserver exit ${JSON.stringify(exit)}\n${server.stderr.slice(-2000)}`);
});
