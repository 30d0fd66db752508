// The GraphQL explorer at /playground, offline: it loads only from the server, answers a query
// typed into it, and shows a subscription's events as another client changes the session.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, graphql, launchBrowser, readSession, recordConsole, startDevserver } from './lib/harness.mjs';

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startDevserver({
    title: 'explorer app',
    name: 'Explorer',
    elements: [{ name: 'greeting', label: 'Greeting', type: 'string', default: 'hello' }],
  });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// The explorer's editors are CodeMirror instances; reach them as a user's keystrokes would land.
const setEditor = (page, selector, text) =>
  page.evaluate(([s, t]) => document.querySelector(`${s} .CodeMirror`).CodeMirror.setValue(t), [selector, text]);
const readEditor = (page, selector) =>
  page.evaluate((s) => document.querySelector(`${s} .CodeMirror`)?.CodeMirror.getValue() ?? '', selector);

async function openExplorer() {
  const page = await browser.newPage();
  const requested = [];
  const sent = [];  // operations as they leave the page: "POST <body>" or "ws> <message>"
  page.on('request', (request) => {
    requested.push(request.url());
    if (request.method() === 'POST') sent.push(`POST ${request.postData()}`);
  });
  page.on('websocket', (ws) => ws.on('framesent', (frame) => sent.push(`ws> ${frame.payload}`)));
  const lines = recordConsole(page);
  await page.goto(`${server.url}/playground`);
  await page.locator('.graphiql-container').waitFor();
  return { page, requested, sent, lines };
}

// The explorer reads the document a moment after an edit, so a click right after setting it may
// run the previous one: click until an operation matching `leaves` has been sent.
async function execute(page, sent, leaves) {
  await eventually(async () => {
    if (!sent.some(leaves)) {
      await page.locator('.graphiql-execute-button').click();
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    return sent.some(leaves);
  }, { what: 'the operation to be sent' });
}

test('loads everything from the server and runs a typed query', async () => {
  const { page, requested, sent, lines } = await openExplorer();
  assert.equal(await page.title(), 'GraphQL playground');

  await setEditor(page, '.graphiql-query-editor', 'query Title { toolSession(id: "0") { title } }');
  await execute(page, sent, (line) => line.startsWith('POST') && line.includes('query Title'));
  const answer = await eventually(async () => {
    const text = await readEditor(page, '.graphiql-response');
    return text.includes('title') && JSON.parse(text);
  }, { what: 'the query result' });
  assert.deepEqual(answer, { data: { toolSession: { title: 'explorer app' } } });

  const origin = new URL(server.url).origin;
  const foreign = requested.filter((url) => !url.startsWith(`${origin}/`) && !url.startsWith('data:'));
  assert.deepEqual(foreign, [], 'nothing is loaded from another host');
  assert.ok(requested.some((url) => url.endsWith('/query')), 'queries go to the endpoint');
  assert.deepEqual(lines.filter((line) => line.startsWith('pageerror')), []);
  await page.close();
});

test('a subscription shows the updates another client makes', async () => {
  const { page, sent } = await openExplorer();
  const id = (await readSession(server.url)).allElements.find((e) => e.name === 'greeting').id;

  await setEditor(
    page,
    '.graphiql-query-editor',
    `subscription { toolSessionEvent(toolSessionId: "0", clientId: "explorer") {
       ... on ToolSessionElementUpdated { element { ... on TextField { value } } } } }`,
  );
  await execute(page, sent, (line) => line.startsWith('ws> ') && line.includes('"subscribe"'));

  // The subscription is live once the socket is acknowledged; keep writing until an event shows.
  let n = 0;
  await eventually(async () => {
    n += 1;
    const sent = await graphql(
      server.url,
      'mutation($e: ElementInput!) { elementUpdate(toolSessionId: "0", clientId: "other", element: $e) { id } }',
      { e: { elementID: id, textValue: `update ${n}` } },
    );
    assert.equal(sent.errors, undefined);
    // An event lands after its mutation's answer, so look for any update sent so far.
    const shown = (await readEditor(page, '.graphiql-response')).match(/"update (\d+)"/);
    return shown && Number(shown[1]) <= n;
  }, { interval: 300, what: 'the subscription event in the result pane' }).catch(async (e) => {
    throw new Error(`${e.message}\npane: ${await readEditor(page, '.graphiql-response')}\n${sent.join('\n')}`);
  });
  await page.close();
});
