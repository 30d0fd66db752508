// The web UI over sessions that the Python package does not produce: empty, very large, with a
// large HTML block, and answers crafted to hold element types the page does not know and an
// element whose parent is missing. Served by the test-only devserver from definition files.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, graphql, launchBrowser, openSession, readSession, recordConsole, startDevserver } from './lib/harness.mjs';

const MISSING_PARENT = 'One or more elements has a parent that does not exist';

const text = (name, value = name) => ({ name, label: `${name} label`, type: 'string', default: value });
const number = (name, value = 1) => ({ name, label: `${name} label`, type: 'number', default: value });
const slider = (name) => ({ name, label: `${name} label`, type: 'slider', default: 5, slider_min_value: 0, slider_max_value: 10 });
const container = (name, elements) => ({ name, label: `${name} label`, type: 'container', elements });
const html = (name, content) => ({ name, label: `${name} label`, type: 'html', default: content });

const servers = [];
let browser;
before(async () => (browser = await launchBrowser()));
after(async () => {
  await browser?.close();
  for (const server of servers) await server.stop();
});

async function serve(definition) {
  const server = await startDevserver(definition);
  servers.push(server);
  return server;
}

const noGraph = { parent: null, affectedBy: [], affects: [] };
const under = (id, typename = 'Container') => ({ parent: { __typename: typename, id }, affectedBy: [], affects: [] });

describe('sessions the app engine does not make', () => {
  test('an empty session shows its title and nothing else', async () => {
    const server = await serve({ title: 'empty app', name: 'Empty', elements: [] });
    const page = await browser.newPage();
    const lines = recordConsole(page);
    await page.goto(server.url);
    await page.locator('.session-title').waitFor();
    assert.equal(await page.locator('.session-title').textContent(), 'Empty app', 'first letter capitalised');
    assert.equal(await page.title(), 'Quorvane');
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    assert.equal(await page.locator('.elements > *').count(), 0);
    assert.deepEqual(lines, []);
    await page.close();
  });

  test('unknown element types render nothing; an element under a missing parent is left out and reported', async () => {
    const server = await serve({ title: 'crafted', name: 'Crafted', elements: [text('kept'), container('box', [number('inner')])] });
    const page = await browser.newPage();
    const lines = recordConsole(page);

    // The server never names a parent that is not in the list, nor types outside its six, so the
    // session answer is extended on its way to the page.
    await page.route('**/query', async (route) => {
      const body = JSON.parse(route.request().postData() ?? '{}');
      if (body.operationName !== 'GET_TOOL_SESSION') return route.continue();
      const response = await route.fetch();
      const answer = await response.json();
      answer.data.toolSession.allElements.push(
        { __typename: 'ElementSelect', id: '100', name: 'choice', label: 'Choice label', graphContext: noGraph },
        { __typename: 'Mystery', id: '101', name: 'mystery', label: 'Mystery label', graphContext: noGraph },
        { __typename: 'TextField', id: '102', name: 'orphan', label: 'Orphan label', textValue: 'o', graphContext: under('999') },
        { __typename: 'TextField', id: '103', name: 'orphan child', label: 'Orphan child label', textValue: 'c', graphContext: under('102') },
        { __typename: 'ElementList', id: '110', name: 'one item', label: 'One', graphContext: noGraph },
        { __typename: 'TextField', id: '111', name: 'item', label: 'Item label', textValue: 'i', graphContext: under('110', 'ElementList') },
        { __typename: 'ElementList', id: '120', name: 'no items', label: 'None', graphContext: noGraph },
      );
      return route.fulfill({ response, json: answer });
    });
    await page.goto(server.url);
    await page.locator('.session-title').waitFor();
    await eventually(() => lines.includes(MISSING_PARENT), { what: 'the missing-parent message' });

    assert.deepEqual(await page.locator('.field-label').allTextContents(), ['kept label', 'inner label', 'Item label']);
    for (const hidden of ['Orphan label', 'Orphan child label', 'Choice label', 'Mystery label', 'choice', 'mystery']) {
      assert.equal(await page.getByText(hidden, { exact: true }).count(), 0, hidden);
    }
    assert.equal(await page.locator('section.card .card-title', { hasText: 'box' }).count(), 1);

    const lists = page.locator('section.element-list');
    assert.equal(await lists.count(), 2);
    assert.match(await lists.nth(0).textContent(), /^one item1 element in list/);
    assert.equal(await lists.nth(0).getByText('Empty', { exact: true }).count(), 0);
    assert.match(await lists.nth(1).textContent(), /^no items0 elements in listEmpty/);
    assert.equal(await lists.nth(1).getByRole('button', { name: 'New' }).count(), 1);

    assert.equal(await page.getByText('Unable to fetch tool').count(), 0);
    await page.close();
  });

  test('an update the server refuses is logged with its message and path, and the field returns to the session value', async () => {
    const server = await serve({ title: 'refusal', name: 'Refusal', elements: [number('amount', 7)] });
    const page = await openSession(browser, server.url);
    const lines = recordConsole(page);
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    // The element is gone by the time the update arrives: the server answers with an error.
    await page.route('**/query', (route) => {
      const body = JSON.parse(route.request().postData() ?? '{}');
      if (body.operationName !== 'UPDATE_TOOL_ELEMENT') return route.continue();
      body.variables.element.elementID = '999';
      return route.continue({ postData: JSON.stringify(body) });
    });
    const amount = page.getByLabel('amount label', { exact: true });
    await amount.fill('8');
    const logged = await eventually(() => lines.find((l) => l.includes('no element with ID')), { what: 'the logged error' });
    assert.match(logged, /no element with ID \\?"999\\?"/);
    assert.match(logged, /elementUpdate/, 'the path names the field');
    assert.match(logged, /\d+:\d+/, 'the location is given');
    await eventually(async () => (await amount.inputValue()) === '7', { what: 'the field to show the session value again' });
    assert.equal(await page.getByRole('alert').count(), 0, 'a GraphQL error is not a network error');
    await page.close();
  });

  test('a 500-element session renders whole (time to first render is reported)', async (t) => {
    // 440 top-level fields and 12 containers of 4 fields each: 500 elements.
    const elements = [];
    for (let i = 0; i < 440; i++) elements.push([text, number, slider][i % 3](`f${i}`));
    for (let c = 0; c < 12; c++) elements.push(container(`group${c}`, [0, 1, 2, 3].map((k) => number(`g${c}x${k}`, k))));
    const server = await serve({ title: 'big', name: 'Big', elements });
    assert.equal((await readSession(server.url)).allElements.length, 500);

    const page = await browser.newPage();
    const started = Date.now();
    await page.goto(server.url);
    await eventually(async () => (await page.locator('.field').count()) === 488, { interval: 20, what: '488 fields' });
    const rendered = Date.now() - started;
    const inPage = await page.evaluate(() => Math.round(performance.now()));
    t.diagnostic(`500 elements: first full render ${rendered} ms after navigation (page clock ${inPage} ms)`);

    assert.equal(await page.locator('section.card-container').count(), 12);
    assert.deepEqual((await page.locator('.field-label').allTextContents()).slice(0, 4), ['f0 label', 'f1 label', 'f2 label', 'f3 label']);
    assert.equal(await page.locator('section.card-container').last().locator('.field').count(), 4);
    await page.close();
  });

  test('script in an HTML element reaches neither the page, its cookies, nor the API as the page', async () => {
    // Any local client may set the HTML; this one tries everything a same-origin frame could do.
    const attack = `<p>attack</p><img src="x" onerror="(async () => {
      const out = {};
      const attempt = (name, f) => { try { out[name] = String(f()); } catch (e) { out[name] = 'blocked: ' + e.name; } };
      attempt('parentTitle', () => parent.document.title);
      attempt('parentWrite', () => (parent.document.body.innerHTML = 'taken over'));
      attempt('cookie', () => document.cookie);
      attempt('storage', () => parent.localStorage.getItem('k'));
      try {
        const r = await fetch('/query', { method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ query: 'mutation { elementUpdate(toolSessionId: \\u00220\\u0022, clientId: \\u0022x\\u0022, element: { elementID: \\u00221\\u0022, textValue: \\u0022pwned\\u0022 }) { id } }' }) });
        out.api = 'status ' + r.status;
      } catch (e) { out.api = 'blocked: ' + e.name; }
      document.body.dataset.result = JSON.stringify(out);
    })()">`;
    const server = await serve({ title: 'hostile', name: 'Hostile', elements: [text('victim', 'safe'), html('attack', attack)] });
    const page = await openSession(browser, server.url);
    await page.evaluate(() => {
      document.cookie = 'session=secret-cookie';
      localStorage.setItem('k', 'secret-storage');
    });
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    const body = page.frameLocator('iframe[title="attack"]').locator('body');
    const result = JSON.parse(await eventually(() => body.getAttribute('data-result'), { what: 'the attack to finish' }));

    for (const key of ['parentTitle', 'parentWrite', 'cookie', 'storage']) {
      assert.match(result[key], /^blocked: SecurityError$/, `${key}: ${result[key]}`);
    }
    assert.match(result.api, /^blocked: /, `the API refuses the frame's origin: ${result.api}`);
    assert.equal(await page.title(), 'Quorvane');
    assert.equal(await page.locator('.session-title').textContent(), 'Hostile');
    assert.equal(await page.getByPlaceholder('victim').inputValue(), 'safe');
    const victim = (await readSession(server.url)).allElements.find((e) => e.name === 'victim');
    assert.equal(victim.textValue, 'safe');
    assert.equal(await page.locator('iframe[title="attack"]').getAttribute('sandbox'), 'allow-scripts');
    await page.close();
  });

  test('the frame of a large HTML element takes its document\'s height after every load', async () => {
    const tall = Array.from({ length: 150 }, (_, i) => `<p>paragraph ${i}</p>`).join('');
    const server = await serve({ title: 'report', name: 'Report', elements: [html('report', tall), text('after')] });
    const page = await openSession(browser, server.url);
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    const frame = page.locator('iframe[title="report"]');

    // The frame is another origin: its body is measured from inside it.
    const heights = async () => ({
      ...(await frame.evaluate((f) => ({ style: f.style.height, box: f.getBoundingClientRect().height }))),
      body: await page.frameLocator('iframe[title="report"]').locator('body').evaluate((b) => b.scrollHeight),
    });
    const followsRule = async (marker) => {
      await page.frameLocator('iframe[title="report"]').getByText(marker, { exact: true }).waitFor();
      return eventually(async () => {
        const h = await heights();
        return h.style === `${h.body + 20}px` && h;
      }, { what: `frame height after "${marker}"` });
    };

    const first = await followsRule('paragraph 149');
    assert.ok(first.body > 2000, `tall document: ${first.body}`);
    assert.ok(Math.abs(first.box - (first.body + 20)) <= 1, 'the frame is drawn at that height');

    // Another client changes the content; the page's frame reloads and shrinks to the new document.
    const id = (await readSession(server.url)).allElements.find((e) => e.name === 'report').id;
    const update = (content) =>
      graphql(server.url, 'mutation($e: ElementInput!) { elementUpdate(toolSessionId: "0", clientId: "other", element: $e) { id } }', {
        e: { elementID: id, htmlValue: content },
      });
    assert.equal((await update('<p>short</p>')).errors, undefined);
    const second = await followsRule('short');
    assert.ok(second.body < first.body / 10, `short document: ${second.body}`);

    assert.equal((await update(`${tall}<p>the end</p>`)).errors, undefined);
    const third = await followsRule('the end');
    assert.ok(third.body > first.body);
    await page.close();
  });
});
