// Clients that misbehave, against the test server started with short limits: each case gets a
// clear error or a clean close while a well-behaved client is served meanwhile, and the server's
// descriptors and threads are back at their baseline afterwards.
// Usage: node bad_input.mjs DEVSERVER_BINARY DEFINITION.json
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import WebSocket from 'ws';
import {
  api, EVENTS, freePort, scenarios, SESSION, sleep, start, until, UPDATE, waitForApi,
} from './common.mjs';

const [devserver, definition] = process.argv.slice(2);
const port = await freePort();
// "short-limits": time limits of a second or two and a 256 KiB bound on a websocket's unsent data.
const server = start(devserver, [definition, String(port), 'debug', 'short-limits']);
await waitForApi(port);
const pid = server.child.pid;
const { post } = api(port);

const status = (field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
const threads = () => status('Threads');
const descriptors = () => fs.readdirSync(`/proc/${pid}/fd`).length;
const removed = (client) => server.stderr.includes(`msg="removing subscription" clientID=${client} `);
const added = (client) => server.stderr.includes(`msg="adding subscription" clientID=${client} `);

/** A raw connection that keeps everything the server sends and notes when it closes. */
function raw() {
  const socket = net.connect(port, '127.0.0.1');
  const c = { socket, received: '', ended: false };
  socket.on('data', (d) => { c.received += d; });
  socket.on('error', () => {});
  socket.on('close', () => { c.ended = true; });
  c.connected = new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  return c;
}

const request = (method, target, headers, body = '') =>
  `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}` +
  `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const subscription = (client) => JSON.stringify({ query: EVENTS, variables: { client } });
const update = (value) => post(UPDATE, { client: 'writer', element: { elementID: '0', numberValue: value } });

/** Serves the page and the API meanwhile: the other clients are not held up. */
async function othersServed() {
  const page = await fetch(`http://127.0.0.1:${port}/`);
  assert.equal(page.status, 200);
  const { status, body } = await post(SESSION);
  assert.equal(status, 200);
  assert.equal(body.data.toolSession.allElements.length, 5);
}

await sleep(200);
const baseline = { threads: threads(), descriptors: descriptors() };

await scenarios([
  ['subscriptions over HTTP wait without a thread and end when their clients leave', async () => {
    const multipart = (client) => request('POST', '/query', { 'Content-Type': 'multipart/form-data; boundary=B' },
      `--B\r\nContent-Disposition: form-data; name="operations"\r\n\r\n${subscription(client)}\r\n` +
      '--B\r\nContent-Disposition: form-data; name="map"\r\n\r\n{}\r\n--B--\r\n');
    const json = (client) => request('POST', '/query', { 'Content-Type': 'application/json' }, subscription(client));
    const open = async (list) => {
      const waiting = list.map((c) => ({ ...c, conn: raw() }));
      for (const w of waiting) {
        await w.conn.connected;
        w.conn.socket.write(w.text);
      }
      await until(() => waiting.every((w) => added(w.client)), 'the subscriptions over HTTP to be added');
      return waiting;
    };

    // More waiting requests than the server has threads, and nothing is held up.
    const posts = Array.from({ length: baseline.threads }, (_, i) => `post-${i + 1}`);
    const answered = await open([
      ...posts.map((client) => ({ client, text: json(client) })),
      { client: 'multipart-1', text: multipart('multipart-1') },
    ]);
    assert.equal(threads(), baseline.threads);
    await othersServed();
    const get = await fetch(`http://127.0.0.1:${port}/query?query=${encodeURIComponent(EVENTS)}&variables=${encodeURIComponent('{"client":"get"}')}`);
    assert.equal(get.status, 406);
    // An event answers them all, and that ends them.
    assert.equal((await update(42)).status, 200);
    await until(() => answered.every((w) => w.conn.received.includes('"value":42')), 'the event as the answer');
    for (const w of answered) assert.match(w.conn.received, /^HTTP\/1\.1 200 /);
    await until(() => answered.every((w) => removed(w.client)), 'the answered subscriptions to end');

    // Clients that leave while waiting, whichever way they go, end their subscriptions at once.
    const leaving = await open([
      { client: 'gone-fin', text: json('gone-fin'), leave: (s) => s.end() },
      { client: 'gone-close', text: json('gone-close'), leave: (s) => s.destroy() },
      { client: 'gone-reset', text: json('gone-reset'), leave: (s) => s.resetAndDestroy() },
      { client: 'gone-multipart', text: multipart('gone-multipart'), leave: (s) => s.destroy() },
    ]);
    for (const w of leaving) w.leave(w.conn.socket);
    await until(() => leaving.every((w) => removed(w.client)), 'the subscriptions of clients that left to end', 5000);
    await othersServed();
  }],

  ['1,000 operations on one websocket: a hundred run, each other one gets an error, the connection stays', async () => {
    const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
    const messages = [];
    ws.on('message', (m) => messages.push(JSON.parse(m)));
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    ws.send(JSON.stringify({ type: 'connection_init' }));
    await until(() => messages.some((m) => m.type === 'connection_ack'), 'connection_ack');
    for (let i = 0; i < 1000; i++) {
      ws.send(JSON.stringify({ id: `op${i}`, type: 'subscribe', payload: { query: EVENTS, variables: { client: `many-${i}` } } }));
    }
    await until(() => messages.filter((m) => m.type === 'error').length >= 900, '900 refusals');
    const refused = messages.filter((m) => m.type === 'error');
    assert.equal(refused.length, 900);
    for (const m of refused) assert.deepEqual(m.payload, [{ message: 'too many operations on this connection' }]);
    await until(() => added('many-99'), 'the hundredth subscription');
    assert.equal(threads(), baseline.threads);
    ws.send(JSON.stringify({ type: 'ping' }));
    await until(() => messages.some((m) => m.type === 'pong'), 'pong');
    await othersServed();
    ws.terminate();
    await until(() => [...Array(100).keys()].every((i) => removed(`many-${i}`)), 'every subscription of the connection to end');
  }],

  ['20,000 file parts are refused with the reason', async () => {
    let body = '--B\r\nContent-Disposition: form-data; name="operations"\r\n\r\n{"query":"{ __typename }"}\r\n' +
      '--B\r\nContent-Disposition: form-data; name="map"\r\n\r\n{}\r\n';
    for (let i = 0; i < 20000; i++) body += `--B\r\nContent-Disposition: form-data; name="f${i}"; filename="f"\r\n\r\n1\r\n`;
    body += '--B--\r\n';
    const res = await fetch(`http://127.0.0.1:${port}/query`, {
      method: 'POST', headers: { 'Content-Type': 'multipart/form-data; boundary=B' }, body,
    });
    assert.equal(res.status, 400);
    assert.equal((await res.json()).errors[0].message, 'multipart request has more than 1000 parts');
    await othersServed();
  }],

  ['stalled clients are cut off without an answer', async () => {
    const cases = [
      { name: 'silent', text: '' },
      { name: 'half a head', text: 'POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty' },
      { name: 'a body that stops', text: 'POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"query": "{' },
    ];
    const conns = cases.map((c) => ({ ...c, conn: raw() }));
    for (const c of conns) {
      await c.conn.connected;
      c.conn.socket.write(c.text);
    }
    await othersServed();
    await until(() => conns.every((c) => c.conn.ended), 'the stalled connections to be closed');
    for (const c of conns) assert.equal(c.conn.received, '', c.name);
  }],

  ['a websocket reader that stops reading is closed as too slow; the others keep receiving', async () => {
    // Large events (each element selected under 200 names) fill the bound in fewer updates.
    const aliases = Array.from({ length: 200 }, (_, i) => `a${i}: element { id name }`).join(' ');
    const big = `subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
      ... on ToolSessionElementUpdated { element { ... on NumberField { value } } ${aliases} } } }`;
    const subscriber = (client) => {
      const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
      const s = { ws, client, values: [], closeCode: null };
      ws.on('message', (m) => {
        const msg = JSON.parse(m);
        if (msg.type === 'connection_ack') {
          ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: big, variables: { client } } }));
        } else if (msg.type === 'next') {
          s.values.push(msg.payload.data.toolSessionEvent.element?.value);
        }
      });
      ws.on('close', (code) => { s.closeCode = code; });
      s.opened = new Promise((resolve) => ws.once('open', () => { ws.send(JSON.stringify({ type: 'connection_init' })); resolve(); }));
      return s;
    };
    const stalled = subscriber('stalled');
    const live = subscriber('live');
    await Promise.all([stalled.opened, live.opened]);
    await until(() => added('stalled') && added('live'), 'both subscriptions');
    stalled.ws._socket.pause();  // stops reading: the server's unsent data for it grows
    // One writer, one update at a time: the live subscriber keeps up, the stalled one cannot.
    let sent = 0;
    while (!removed('stalled') && sent < 20000) await update(++sent);
    assert.ok(removed('stalled'), `the stalled reader's subscription still runs after ${sent} updates`);
    await until(() => live.values.length === sent, 'the live subscriber to receive every update')
      .catch((e) => { throw new Error(`${e.message}: ${live.values.length} of ${sent}, closed ${live.closeCode}`); });
    stalled.ws._socket.resume();
    await until(() => stalled.closeCode !== null, 'the stalled reader to see its close');
    assert.equal(stalled.closeCode, 1013);
    live.ws.close();
  }],

  ['a 40,000-field document gets a clear answer, and the others are served meanwhile', async () => {
    const query = `{ ${'__typename '.repeat(40000)}}`;
    const heavy = post(query);
    await othersServed();
    const { status, body } = await heavy;
    assert.ok(status === 200 || status === 400, `status ${status}`);
    assert.ok(body.data || body.errors?.length, JSON.stringify(body).slice(0, 300));
  }],

  ['JSON nested 100,000 deep in the query, variables or extensions is refused with 400, and the others are served', async () => {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    for (const body of [
      `{"query":${deep}}`,
      `{"query":"{ __typename }","variables":{"a":${deep}}}`,
      `{"query":"{ __typename }","extensions":{"a":${deep}}}`,
    ]) {
      const res = await fetch(`http://127.0.0.1:${port}/query`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
      });
      assert.equal(res.status, 400);
      const answer = await res.json();
      assert.equal(answer.errors[0].message, 'json request body could not be decoded: json: nested deeper than 128 levels');
      await othersServed();
    }
  }],

  ['descriptors and threads are back at their baseline', async () => {
    await until(() => descriptors() <= baseline.descriptors + 4, 'the descriptors to return')
      .catch((e) => { throw new Error(`${e.message}: ${descriptors()} open, baseline ${baseline.descriptors}`); });
    assert.equal(threads(), baseline.threads);
  }],
], async () => {
  const exit = await server.stop();
  if (exit.code !== 0) console.log(`devserver exit ${JSON.stringify(exit)}\n${server.stderr.slice(-2000)}`);
});

