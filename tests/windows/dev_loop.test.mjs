// `quorvane.exe dev` under Wine, driven from Linux: the stand-in interpreter (found on the
// Windows PATH) reads the app and follows the session as an app would, and a Linux graphql-ws
// client does what the web UI does.
// Environment: QV_WINE_RUN (scripts/wine-run), QV_WINE_PREFIX, QV_QUORVANE (the exe),
// QV_STAND_IN_DIR (the folder of the stand-in python.exe).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { api, sleep, start, until, UPDATE, wsClient } from '../devapi/node/common.mjs';

// Under Wine a start or a reload takes seconds; reaching a bound is a failure, not a measurement.
const PATIENCE_MS = 90000;
// How often an edit is sent again while the app's subscription may not be registered yet.
const PROBE_INTERVAL_MS = 1000;

const env = (name) => {
  const value = process.env[name];
  assert.ok(value, `${name} is not set`);
  return value;
};
const wineRun = env('QV_WINE_RUN');
const prefix = env('QV_WINE_PREFIX');
const quorvane = env('QV_QUORVANE');
const standInDir = env('QV_STAND_IN_DIR');

const element = (name, label, type) => ({ name, label, type, ...(type === 'number' ? { default: 0 } : {}) });
// The app file: the stand-in answers the read with the JSON of its "read" line.
const appFile = (elements) => [
  'from quorvane import app',
  '# stand-in follow: session',
  `# stand-in read: ${JSON.stringify({ app: { title: 'My app', name: 'MyApp', elements } })}`,
  '',
].join('\n');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-wine-dev-'));
// A name the ANSI code page cannot spell, with a blank: the folder, the watch and the reader's
// argument all carry it.
const dir = path.join(root, 'prøject ünï');
fs.mkdirSync(dir);
const app = path.join(dir, 'app.py');
fs.writeFileSync(app, appFile([element('count', 'Count', 'number'), element('increment', 'Increment', 'action')]));

// Port 0: the program takes a free one and names it in its first line.
function startDev() {
  const proc = start(wineRun, [prefix, quorvane, 'dev', '--port', '0', 'app.py:MyApp'], {
    cwd: dir,
    env: { ...process.env, NO_COLOR: '1', WINEPATH: `Z:${standInDir}` },
  });
  // Whole characters per chunk: the app's lines carry a multi-byte separator.
  proc.child.stdout.setEncoding('utf8');
  return proc;
}
let dev = startDev();
const clients = [];
after(async () => {
  for (const c of clients) c.dispose();
  if (!dev.exited) {
    dev.child.kill('SIGKILL');
    await until(() => dev.exited, 'dev to be killed', PATIENCE_MS).catch(() => {});
  }
  // Were its Job object broken, a killed program's app process would outlive it.
  for (const pid of port ? runningStandIns(port) : []) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
});

// Where `pattern` starts in the output after `from`, once it has come.
const waitOut = async (pattern, from = 0) => (await until(() => {
  if (dev.exited) throw new Error(`dev exited (${JSON.stringify(dev.exited)}):\n${dev.stdout}`);
  const text = dev.stdout.slice(from);
  const at = typeof pattern === 'string' ? text.indexOf(pattern) : text.search(pattern);
  return at >= 0 ? { at: from + at } : undefined;
}, `dev's output to show ${pattern}:\n${dev.stdout}`, PATIENCE_MS)).at;
const connected = () => dev.stdout.split('│quorvane: connected to session 0 (').length - 1;
const appEvents = () => dev.stdout.split('\n').filter((l) => l.startsWith('app.py:MyApp│event '))
  .map((l) => JSON.parse(l.slice('app.py:MyApp│event '.length)).toolSessionEvent);

// The port the program chose, from its first line.
async function servedPort() {
  const first = await waitOut(/Starting app\.py:MyApp app at http:\/\/localhost:\d+\n/);
  const port = Number(dev.stdout.slice(first).match(/localhost:(\d+)/)[1]);
  assert.ok(port > 0);
  return port;
}

let port;
let post;
let browser;  // the web UI's client: its subscription, and its edits over the websocket
let browserID;

const SESSION = `{ toolSession(id: "0") { clientID allElements { __typename name label ... on NumberField { value } } } }`;
const EVENTS = `subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
  __typename ... on ToolSessionElementAdded { element { name } } ... on ToolSessionElementRemoved { element { name } }
  ... on ToolSessionElementUpdated { element { name } } } }`;
const session = async () => (await post(SESSION)).body.data.toolSession;
const summary = (s) => s.allElements.map((e) => `${e.__typename}:${e.name}`);

// Sends count = value over the websocket until the app process prints the event: until the
// app's subscription is registered, an edit reaches nobody.
async function editArrivesAtApp(value) {
  await until(async () => {
    const results = await browser.query(UPDATE, { client: browserID, element: { elementID: '0', numberValue: value } });
    assert.deepEqual(results.map((r) => r.errors), [undefined]);
    const deadline = Date.now() + PROBE_INTERVAL_MS;
    while (Date.now() < deadline) {
      if (appEvents().some((e) => e.__typename === 'ToolSessionElementUpdated' && e.element.name === 'count' && e.element.value === value)) return true;
      await sleep(50);
    }
    return false;
  }, `the app process to receive count ${value}:\n${dev.stdout}`, PATIENCE_MS);
}

test('the session, its UI and its API are served', async () => {
  port = await servedPort();
  await waitOut("Started app.py:MyApp\n");
  await waitOut("Waiting for changes to 'app.py'...\n");
  // The app process was handed the API's addresses and connected to them.
  await waitOut(`app.py:MyApp│graphql http://127.0.0.1:${port}/query ws ws://127.0.0.1:${port}/query session 0\n`);
  await until(() => connected() === 1, `the app to connect:\n${dev.stdout}`, PATIENCE_MS);
  assert.match(dev.stdout, /│quorvane: connected to session 0 \(2 elements\)\n/);

  // The web UI from the embedded files: the page, and the script it loads.
  const page = await fetch(`http://127.0.0.1:${port}/`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const html = await page.text();
  const script = html.match(/<script[^>]* src="([^"]+)"/);
  assert.ok(script, html);
  const js = await fetch(`http://127.0.0.1:${port}${script[1]}`);
  assert.equal(js.status, 200);
  assert.match(js.headers.get('content-type'), /javascript/);
  assert.ok((await js.arrayBuffer()).byteLength > 0);

  ({ post } = api(port));
  const s = await session();
  assert.deepEqual(summary(s), ['NumberField:count', 'Button:increment']);
  assert.equal(s.allElements[0].value, 0);
  browserID = s.clientID;
});

test('an edit from a websocket client reaches the session and the app process', async () => {
  browser = wsClient(port);
  clients.push(browser);
  await editArrivesAtApp(5);
  const s = await session();
  assert.equal(s.allElements.find((e) => e.name === 'count').value, 5);
});

test('a save reloads the elements and restarts the app, which connects again', async () => {
  const watching = browser.subscribe(EVENTS, { client: browserID });
  // Another client's edit (to the value count has) shows when the subscription is registered.
  await until(async () => {
    await post(UPDATE, { client: 'probe', element: { elementID: '0', numberValue: 5 } });
    await sleep(200);
    return watching.events.length > 0;
  }, 'the subscription to register', PATIENCE_MS);
  const changes = () => watching.events.map((e) => e.data.toolSessionEvent)
    .filter((e) => e.__typename !== 'ToolSessionElementUpdated').map((e) => `${e.__typename}:${e.element.name}`);
  const before = dev.stdout.length;
  // Written in place; its folder is watched, not just the file.
  fs.writeFileSync(app, appFile([element('count', 'Count', 'number'), element('total', 'Total', 'number')]));
  await waitOut("File 'app.py' changed, restarting app...\nStarted app.py:MyApp\n", before);
  // At least once more: a write in place may be seen as two saves, the first of an empty file.
  await until(() => connected() >= 2, `the new app process to connect:\n${dev.stdout}`, PATIENCE_MS);
  await until(() => changes().length >= 2, `the websocket subscriber to see the reload: ${changes()}`, PATIENCE_MS);
  assert.deepEqual(changes().sort(), ['ToolSessionElementAdded:total', 'ToolSessionElementRemoved:increment']);
  const s = await session();
  assert.deepEqual(summary(s), ['NumberField:count', 'NumberField:total']);
  // What the developer set stays in the live session across the reload.
  assert.equal(s.allElements[0].value, 5);
  // The new app process follows the session.
  await editArrivesAtApp(8);
  watching.dispose();
});

test('an interrupt ends it with "Stopping development server" last, the app process stopped', async () => {
  for (const c of clients.splice(0)) c.dispose();
  const appRunning = () => runningStandIns(port).length > 0;
  assert.ok(appRunning(), 'the app process is running before the interrupt');
  dev.child.kill('SIGINT');
  const exit = await until(() => dev.exited, `dev to exit:\n${dev.stdout}`, PATIENCE_MS);
  assert.deepEqual(exit, { code: 0, signal: null }, dev.stdout);
  const lines = dev.stdout.split('\n');
  assert.equal(lines.pop(), '', 'the output ends with a line feed');
  assert.equal(lines.at(-1), 'Stopping development server', dev.stdout);
  assert.equal(lines.filter((l) => l === 'Stopping development server').length, 1);
  assert.ok(!dev.stdout.includes('\r'), 'no carriage returns: the same bytes as on Linux');
  // The session stops the app process as it ends.
  await until(() => !appRunning(), 'the app process to end', PATIENCE_MS);
});

test('killed outright, it takes the app process with it (its Job object)', async () => {
  dev = startDev();
  port = await servedPort();
  await until(() => connected() === 1, `the app to connect:\n${dev.stdout}`, PATIENCE_MS);
  assert.equal(runningStandIns(port).length, 1);
  // As the Task Manager's "End task" does: none of the program's own clean-up runs.
  dev.child.kill('SIGKILL');
  await until(() => dev.exited, 'dev to be killed', PATIENCE_MS);
  await until(() => runningStandIns(port).length === 0, 'the app process to end', PATIENCE_MS);
});

// Linux processes of Wine running the stand-in as the app of the server on `port`.
function runningStandIns(on) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // Wine gives a process the Windows program's arguments.
    if (cmdline.includes('python.exe') && new RegExp(`--graphql-url[\\0 ]http://127\\.0\\.0\\.1:${on}/query`).test(cmdline)) found.push(pid);
  }
  return found;
}
