// `quorvane dev` end to end with the real Python package: the app process reads the session,
// follows its events and answers action triggers; edits of the app file reach the subscribers.
// Usage: node dev_session.mjs QUORVANE_BINARY PYTHON COUNTER_APP.py
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  api, freePort, scenarios, sleep, start, until, UPDATE, TRIGGER, waitForApi, wsClient,
} from './common.mjs';

const [binary, python, counterApp] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-dev-e2e-'));
const appFile = path.join(dir, 'app.py');
const original = fs.readFileSync(counterApp, 'utf8');
fs.writeFileSync(appFile, original);

const port = await freePort();
const dev = start(binary, ['dev', '--port', String(port), '--python', python, 'app.py:MyApp'],
  { cwd: dir, env: { PATH: process.env.PATH, NO_COLOR: '1', HOME: dir } });
const { post } = api(port);

const SESSION = `{ toolSession(id: "0") { clientID allElements { __typename id name label
  ... on NumberField { value } ... on SliderElement { value } ... on TextField { text: value } } } }`;
const EVENTS = `subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
  __typename
  ... on ToolSessionElementUpdated { element { __typename id name label ... on NumberField { value } ... on SliderElement { value } } }
  ... on ToolSessionActionTriggered { action: element { id name } }
  ... on ToolSessionElementAdded { element { __typename id name label } }
  ... on ToolSessionElementRemoved { element { __typename id name } } } }`;

const session = async () => (await post(SESSION)).body.data.toolSession;
const byName = async () => Object.fromEntries((await session()).allElements.map((e) => [e.name, e]));
const events = (sub, type) => sub.events.map((e) => e.data?.toolSessionEvent).filter((e) => e && (!type || e.__typename === type));
const connectedLines = () => dev.stderr.split('connected to session').length + dev.stdout.split('connected to session').length - 2;

let watcher, self, serverClient;

// The app's own log line says it has subscribed; each restart prints it again.
async function appConnected(count) {
  await until(() => connectedLines() >= count, `the app to connect (${count})`, 60000);
}

// Saves must be more than the watcher's interval apart to count as separate changes.
async function edit(text) {
  await sleep(1200);
  fs.writeFileSync(appFile, text);
}

await scenarios([
  ['the session is served over HTTP', async () => {
    await waitForApi(port);
    await appConnected(1);
    const s = await session();
    assert.deepEqual(s.allElements.map((e) => `${e.__typename}:${e.name}`),
      ['NumberField:count', 'SliderElement:step', 'Button:increment']);
  }],

  ['an action triggered by one client changes the count from the app process', async () => {
    self = (await session()).clientID;
    const c = wsClient(port);
    watcher = { client: c, sub: c.subscribe(EVENTS, { client: self }) };
    const s = wsClient(port);
    serverClient = { client: s, sub: s.subscribe(EVENTS, { client: 'server' }) };
    const ids = await byName();
    // Until both subscriptions are registered, setting the slider to its value changes nothing.
    await until(async () => {
      await post(UPDATE, { client: 'other', element: { elementID: ids.step.id, sliderValue: 0 } });
      return watcher.sub.events.length > 0 && serverClient.sub.events.length > 0;
    }, 'the subscriptions to register');

    // Another client sets the slider; the watcher sees it, then presses the button.
    let r = await post(UPDATE, { client: 'other', element: { elementID: ids.step.id, sliderValue: 2 } });
    assert.equal(r.body.errors, undefined);
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'step' && e.element.value === 2), 'the slider update');
    r = await post(TRIGGER, { client: self, id: ids.increment.id });
    assert.equal(r.body.errors, undefined, JSON.stringify(r.body));
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'count' && e.element.value === 2),
      'the app to send count 2');

    r = await post(UPDATE, { client: 'other', element: { elementID: ids.step.id, sliderValue: 5 } });
    assert.equal(r.body.errors, undefined);
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'step' && e.element.value === 5), 'step 5');
    r = await post(TRIGGER, { client: self, id: ids.increment.id });
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'count' && e.element.value === 7),
      'the app to send count 7');
    assert.equal((await byName()).count.value, 7);
  }],

  ['editing the app file adds, relabels and removes elements as the server', async () => {
    const before = watcher.sub.events.length;
    const serverBefore = serverClient.sub.events.length;
    const connected = connectedLines();
    const added = original
      .replace('\tcount: float\n', '\tcount: float\n\tnote: str = "hello"\n')
      .replace('slider(min_value=0, max_value=10)', 'slider(min_value=0, max_value=10, label="Step size")');
    assert.notEqual(added, original);
    await edit(added);
    await until(() => events(watcher.sub, 'ToolSessionElementAdded').some((e) => e.element.name === 'note'), 'the added element');
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'step' && e.element.label === 'Step size'),
      'the relabelled slider');
    await appConnected(connected + 1);

    // Values set earlier survive the reload.
    let els = await byName();
    assert.equal(els.count.value, 7);
    assert.equal(els.step.value, 5);
    assert.equal(els.step.label, 'Step size');
    assert.equal(els.note.text, 'hello');

    await edit(added.replace('\tnote: str = "hello"\n', ''));
    await until(() => events(watcher.sub, 'ToolSessionElementRemoved').some((e) => e.element.name === 'note'), 'the removed element');
    await appConnected(connected + 2);
    els = await byName();
    assert.equal(els.note, undefined);
    assert.equal(els.count.value, 7);

    // The runner's changes carry the client ID "server": a subscriber under that ID saw none.
    const runnerEvents = events({ events: serverClient.sub.events.slice(serverBefore) })
      .filter((e) => e.__typename !== 'ToolSessionElementUpdated' || e.element.name === 'step');
    assert.deepEqual(runnerEvents.filter((e) => e.__typename !== 'ToolSessionActionTriggered'), []);
    assert.ok(watcher.sub.events.length > before);
  }],

  ['the restarted app works from the surviving values', async () => {
    const ids = await byName();
    const r = await post(TRIGGER, { client: self, id: ids.increment.id });
    assert.equal(r.body.errors, undefined);
    await until(() => events(watcher.sub, 'ToolSessionElementUpdated').some((e) => e.element.name === 'count' && e.element.value === 12),
      'the app to send count 12');
  }],

  ['an interrupt stops the session', async () => {
    dev.child.kill('SIGINT');
    const exit = await until(() => dev.exited, 'dev to exit');
    assert.equal(exit.code, 0);
    assert.match(dev.stdout, /Stopping development server/);
  }],
], async () => {
  for (const w of [watcher, serverClient]) w?.client.dispose();
  await dev.stop();
  if (process.env.QV_E2E_VERBOSE) console.log(dev.stdout, dev.stderr);
  fs.rmSync(dir, { recursive: true, force: true });
});
