// The development API against real clients: plain HTTP and graphql-ws (graphql-transport-ws).
// Usage: node clients.mjs DEVSERVER_BINARY DEFINITION.json
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import {
  api, EVENTS, freePort, scenarios, SESSION, sleep, start, TRIGGER, until, UPDATE, waitForApi, wsClient,
} from './common.mjs';

const [devserver, definition] = process.argv.slice(2);
const port = await freePort();
const server = start(devserver, [definition, String(port), 'debug']);
await waitForApi(port);
const { post } = api(port);

const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function clientID() {
  const { body } = await post(SESSION);
  return body.data.toolSession.clientID;
}

// Probes: triggers of "go" by a client nobody subscribes as, until every subscription has seen
// one. They are left out when the scenarios look at what arrived.
async function awaitReady(...subs) {
  await until(async () => {
    await post(TRIGGER, { client: 'probe', id: '4' });
    return subs.every((s) => s.events.length > 0);
  }, 'subscriptions to register');
}
const changes = (sub) => sub.events.filter((e) => e.data?.toolSessionEvent?.__typename !== 'ToolSessionActionTriggered');

const clients = [];
function newClient() {
  const c = wsClient(port);
  clients.push(c);
  return c;
}

await scenarios([
  ['query over HTTP', async () => {
    const { status, body } = await post(SESSION);
    assert.equal(status, 200);
    assert.equal(body.errors, undefined);
    const s = body.data.toolSession;
    assert.equal(s.id, '0');
    assert.match(s.clientID, uuid);
    assert.deepEqual(s.allElements.map((e) => `${e.__typename}:${e.name}`),
      ['NumberField:count', 'SliderElement:step', 'Container:settings', 'Button:go', 'TextField:city']);
    assert.notEqual(await clientID(), s.clientID);
  }],

  ['query over graphql-ws', async () => {
    const results = await newClient().query(SESSION);
    assert.equal(results.length, 1);
    assert.equal(results[0].data.toolSession.allElements.length, 5);
  }],

  ['a subscriber receives other clients\' updates but not its own', async () => {
    const [a, b] = [await clientID(), await clientID()];
    const subA = newClient().subscribe(EVENTS, { client: a });
    const subB = newClient().subscribe(EVENTS, { client: b });
    await awaitReady(subA, subB);

    let r = await post(UPDATE, { client: a, element: { elementID: '0', numberValue: 5 } });
    assert.deepEqual(r.body, { data: { elementUpdate: { __typename: 'NumberField', id: '0' } } });
    await until(() => changes(subB).length >= 1, 'B to receive A\'s update');
    assert.deepEqual(changes(subB)[0].data.toolSessionEvent,
      { __typename: 'ToolSessionElementUpdated', element: { __typename: 'NumberField', id: '0', name: 'count', value: 5 } });

    r = await post(UPDATE, { client: b, element: { elementID: '3', textValue: 'Porto' } });
    assert.equal(r.body.errors, undefined);
    await until(() => changes(subA).length >= 1, 'A to receive B\'s update');
    // Each queue keeps the order of changes: had A been sent its own update, it would come first.
    assert.deepEqual(changes(subA).map((e) => e.data.toolSessionEvent.element.name), ['city']);
    assert.equal(changes(subA)[0].data.toolSessionEvent.element.text, 'Porto');
    await sleep(200);
    assert.equal(changes(subB).length, 1);
    assert.equal(changes(subA).length, 1);
    subA.dispose();
    subB.dispose();
  }],

  ['two subscribers receive a third client\'s changes', async () => {
    const subs = [newClient().subscribe(EVENTS, { client: 's1' }), newClient().subscribe(EVENTS, { client: 's2' })];
    await awaitReady(...subs);
    for (const value of [1, 2, 3]) {
      const r = await post(UPDATE, { client: 'writer', element: { elementID: '1', sliderValue: value } });
      assert.equal(r.body.errors, undefined);
    }
    for (const sub of subs) {
      await until(() => changes(sub).length >= 3, 'three slider updates');
      // Value updates are announced on tasks of their own, so their order is not fixed.
      assert.deepEqual(changes(sub).map((e) => e.data.toolSessionEvent.element.value).sort(), [1, 2, 3]);
    }
    subs.forEach((s) => s.dispose());
  }],

  ['a trigger reaches subscribers as ToolSessionActionTriggered', async () => {
    const sub = newClient().subscribe(EVENTS, { client: 'watcher' });
    await awaitReady(sub);
    const r = await post(TRIGGER, { client: 'clicker', id: '4' });
    assert.deepEqual(r.body, { data: { elementTrigger: { id: '4' } } });
    const last = sub.events.at(-1);
    assert.deepEqual(last.data.toolSessionEvent, { __typename: 'ToolSessionActionTriggered', action: { id: '4', name: 'go' } });
    sub.dispose();
  }],

  ['a subscription that fails ends with its error', async () => {
    const sub = newClient().subscribe(EVENTS.replace('toolSessionId: "0"', 'toolSessionId: "zero"'), { client: 'x' });
    await until(() => sub.done, 'the failed subscription to end');
    const messages = [...sub.events.flatMap((e) => e.errors ?? []), ...sub.errors.flat()].map((e) => e.message);
    assert.ok(messages.some((m) => m.includes('"zero"') && m.includes('invalid syntax')), JSON.stringify(messages));
  }],

  ['requests refused before they run reach the error callback with their errors', async () => {
    const cases = [
      { name: 'a field the schema lacks', query: '{ toolSession(id: "0") { nope } }', message: 'Cannot query field "nope"' },
      { name: 'two root fields in a subscription', query: `subscription { a: toolSessionEvent(toolSessionId: "0", clientId: "x") { __typename }
        b: toolSessionEvent(toolSessionId: "0", clientId: "y") { __typename } }`, message: 'must select only one top level field' },
      { name: 'a required variable left null', query: EVENTS, variables: { client: null }, message: '$client' },
      { name: 'a document that does not parse', query: '{ toolSession(', message: 'Syntax Error' },
    ];
    for (const c of cases) {
      const sub = newClient().subscribe(c.query, c.variables ?? {});
      await until(() => sub.done, `${c.name}: the refused request to end`);
      assert.deepEqual(sub.events, [], `${c.name}: no result may be sent for it`);
      assert.equal(sub.errors.length, 1, c.name);
      assert.ok(Array.isArray(sub.errors[0]), `${c.name}: ${JSON.stringify(sub.errors[0])}`);
      assert.ok(sub.errors[0].some((e) => e.message.includes(c.message)), `${c.name}: ${JSON.stringify(sub.errors[0])}`);
    }
  }],

  ['an abrupt disconnect removes the subscription', async () => {
    const removed = () => server.stderr.split('removing subscription').length - 1;
    const before = removed();
    const ws = new WebSocket(api(port).wsUrl, 'graphql-transport-ws');
    const received = [];
    ws.on('message', (m) => received.push(JSON.parse(m)));
    await new Promise((r) => ws.on('open', r));
    ws.send(JSON.stringify({ type: 'connection_init' }));
    await until(() => received.some((m) => m.type === 'connection_ack'), 'connection_ack');
    ws.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query: EVENTS, variables: { client: 'gone' } } }));
    await until(async () => {
      await post(TRIGGER, { client: 'probe', id: '4' });
      return received.some((m) => m.type === 'next');
    }, 'the raw subscription to register');
    ws.terminate();  // no close frame, no complete message
    await until(() => removed() > before, 'the server to remove the subscription');

    // The server keeps serving, and later changes reach the remaining subscribers.
    const sub = newClient().subscribe(EVENTS, { client: 'after' });
    await awaitReady(sub);
    for (let i = 0; i < 150; i++) {
      // More changes than a queue holds: a leftover subscriber would hold these up.
      const r = await post(UPDATE, { client: 'writer', element: { elementID: '0', numberValue: i } });
      assert.equal(r.body.errors, undefined);
    }
    await until(() => changes(sub).length >= 150, 'all 150 updates');
    const values = new Set(changes(sub).map((e) => e.data.toolSessionEvent.element.value));
    assert.equal(values.size, 150);
    sub.dispose();
  }],
], async () => {
  clients.forEach((c) => c.dispose());
  const exit = await server.stop();
  if (exit.code !== 0) console.log(`devserver exit ${JSON.stringify(exit)}\n${server.stderr.slice(-2000)}`);
});
