// The web UI against the real `quorvane dev` running a copy of the showcase example with the real
// Python package. The tests share one server and run in order: later ones edit the app file and
// finally stop the server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  copyExample,
  eventually,
  graphql,
  launchBrowser,
  openSession,
  readSession,
  recordConsole,
  recordOperations,
  saveArtifact,
  startDev,
} from './lib/harness.mjs';

const field = (page, label) => page.getByLabel(label, { exact: true });
const card = (page, title) => page.locator('section.card').filter({ has: page.locator('.card-title', { hasText: new RegExp(`^${title}$`) }) });

async function serverValue(server, name) {
  const session = await readSession(server.url);
  const element = session?.allElements.find((e) => e.name === name);
  return element && (element.textValue ?? element.numberValue ?? element.sliderValue ?? element.html);
}

/** Holds requests of one operation until released; everything else passes. */
async function holdOperation(page, operationName) {
  const held = [];
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route('**/query', async (route) => {
    let name;
    try {
      name = JSON.parse(route.request().postData() ?? '').operationName;
    } catch {}
    if (name === operationName) {
      held.push(route);
      await released;
    }
    await route.continue();
  });
  return { held, release: () => release() };
}

describe('showcase app under quorvane dev', () => {
  let appFile;
  let server;
  let browser;

  before(async () => {
    appFile = path.join(copyExample('showcase'), 'app.py');
    server = await startDev(appFile, 'Showcase');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('every widget type renders with its label, in light and dark themes', async () => {
    const page = await openSession(browser, server.url);
    const errors = recordConsole(page);
    assert.equal(await page.locator('.session-title').textContent(), 'Parcel quote');
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();

    // Text and number fields: label, value from the session, name as placeholder.
    const fields = [
      ['Customer', 'text', 'Ada', 'customer'],
      ['Quantity', 'number', '1', 'quantity'],
      ['Destination', 'text', 'Lisbon', 'destination'],
      ['Weight (kg)', 'number', '2.5', 'weight_kg'],
    ];
    for (const [label, type, value, placeholder] of fields) {
      const input = field(page, label);
      assert.equal(await input.getAttribute('type'), type, label);
      assert.equal(await input.inputValue(), value, label);
      assert.equal(await input.getAttribute('placeholder'), placeholder, label);
    }

    const slider = field(page, 'Discount (%)');
    assert.equal(await slider.getAttribute('type'), 'range');
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max'), await slider.inputValue()], ['0', '50', '10']);
    assert.equal(await page.locator('.field', { has: slider }).locator('.slider-value').textContent(), '10');

    const frame = page.locator('iframe[title="summary"]');
    await page.frameLocator('iframe[title="summary"]').locator('b', { hasText: 'Quote' }).waitFor();
    assert.equal(await frame.count(), 1);

    // The container card is titled with its name and holds its two fields.
    const shipping = card(page, 'shipping');
    assert.equal(await shipping.locator('.field-label').allTextContents().then((l) => l.join('|')), 'Destination|Weight (kg)');

    for (const action of ['quote', 'reset']) {
      const actionCard = card(page, action);
      assert.equal(await actionCard.getByRole('button', { name: 'Run' }).count(), 1, action);
      assert.match(await actionCard.textContent(), /Description/);
    }
    // Everything in session order: fields, frame, container, actions.
    assert.deepEqual(
      await page.locator('.elements > *').evaluateAll((nodes) => nodes.map((n) => n.querySelector('.field-label, .card-title')?.textContent ?? n.tagName)),
      ['Customer', 'IFRAME', 'Discount (%)', 'Quantity', 'shipping', 'quote', 'reset'],
    );

    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.screenshot({ path: saveArtifact('showcase-light.png'), fullPage: true });
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: saveArtifact('showcase-dark.png'), fullPage: true });
    assert.notEqual(await background(), light, 'the dark theme changes the page background');
    assert.deepEqual(errors.filter((l) => /error/i.test(l)), []);
    await page.close();
  });

  test('the summary frame shows its whole document without a scroll bar, whatever its content and the page width', async () => {
    const page = await openSession(browser, server.url);
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    const frame = page.locator('iframe[title="summary"]');
    const inside = page.frameLocator('iframe[title="summary"]');
    const id = (await readSession(server.url)).allElements.find((e) => e.name === 'summary').id;
    const setSummary = async (content) => {
      const answer = await graphql(server.url, 'mutation($e: ElementInput!) { elementUpdate(toolSessionId: "0", clientId: "other", element: $e) { id } }', {
        e: { elementID: id, htmlValue: content },
      });
      assert.equal(answer.errors, undefined);
    };

    // The frame is another origin: what it shows is measured from inside it. A probe that throws
    // says what it saw when the wait times out.
    const fitsWhole = async (what) => {
      const seen = await eventually(async () => {
        const box = await frame.evaluate((f) => ({ style: f.style.height, height: f.getBoundingClientRect().height }));
        const doc = await inside.locator('html').evaluate((html) => {
          const p = document.querySelector('p');
          // Lines: the distinct tops of the text's boxes, a gap of half a letter apart.
          const range = document.createRange();
          const tops = [];
          for (let walk = document.createTreeWalker(p ?? document.body, NodeFilter.SHOW_TEXT); walk.nextNode(); ) {
            range.selectNodeContents(walk.currentNode);
            for (const rect of range.getClientRects()) tops.push(rect.top);
          }
          tops.sort((a, b) => a - b);
          const gap = parseFloat(getComputedStyle(p ?? document.body).fontSize) / 2;
          const lines = tops.filter((top, i) => i === 0 || top - tops[i - 1] > gap).length;
          const rect = p?.getBoundingClientRect();
          return {
            body: document.body.scrollHeight,
            scroll: [html.scrollWidth, html.scrollHeight],
            client: [html.clientWidth, html.clientHeight],
            viewport: [innerWidth, innerHeight],
            paragraph: rect && { top: rect.top, bottom: rect.bottom, lines },
          };
        });
        const state = { ...box, ...doc };
        const problems = [];
        if (state.style !== `${state.body + 20}px` || Math.abs(state.height - (state.body + 20)) > 1) problems.push('height is not body + 20');
        if (state.scroll[0] > state.client[0] || state.scroll[1] > state.client[1]) problems.push('the document overflows the frame');
        if (state.viewport[0] !== state.client[0] || state.viewport[1] !== state.client[1]) problems.push('a scroll bar takes room');
        if (state.paragraph && (state.paragraph.top < 0 || state.paragraph.bottom > state.client[1])) problems.push('the paragraph is cut off');
        if (problems.length) throw new Error(`${problems.join(', ')}: ${JSON.stringify(state)}`);
        return state;
      }, { what: `${what} shown whole` });
      return seen;
    };

    const oneLine = '<p>Press <b>Quote</b> to price the parcel.</p>';
    const long = `<p>${'The parcel goes by road to the port, then by sea, and is delivered within five working days. '.repeat(8)}The end.</p>`;
    try {
      await setSummary(oneLine);
      await inside.locator('b', { hasText: 'Quote' }).waitFor();
      const short = await fitsWhole('one line');
      assert.equal(short.paragraph.lines, 1);

      await setSummary(long);
      await inside.getByText('The end.', { exact: false }).waitFor();
      const wide = await fitsWhole('a long paragraph');
      assert.ok(wide.paragraph.lines > 3, `the paragraph wraps: ${wide.paragraph.lines} lines`);

      // A narrower page wraps the paragraph into more lines; the frame grows, then shrinks back.
      const viewport = page.viewportSize();
      await page.setViewportSize({ width: 480, height: viewport.height });
      const narrow = await eventually(async () => {
        const state = await fitsWhole('a long paragraph on a narrow page');
        return state.paragraph.lines > wide.paragraph.lines && state;
      }, { what: 'more lines on a narrow page' });
      await page.screenshot({ path: saveArtifact('showcase-summary-narrow.png'), fullPage: true });
      await page.setViewportSize(viewport);
      await eventually(async () => (await fitsWhole('a long paragraph on a wide page again')).paragraph.lines < narrow.paragraph.lines, {
        what: 'fewer lines on a wide page again',
      });

      await setSummary('');
      await eventually(() => inside.locator('body').evaluate((b) => b.childElementCount === 0), { what: 'the empty document' });
      assert.equal((await fitsWhole('an empty value')).body, 0);
    } finally {
      await setSummary(oneLine);
    }
    await page.close();
  });

  test('a burst of keys in a number field sends one update, 150 ms after the last key', async () => {
    const page = await browser.newPage();
    await page.clock.install();
    const ops = recordOperations(page);
    await page.goto(server.url);
    const quantity = field(page, 'Quantity');
    await quantity.waitFor();
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();

    // With the page's clock stopped, keys and delays are exact whatever the machine's load. The
    // clock belongs to the whole browser context, so it must run again for the later tests.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    try {
      await quantity.selectText();
      await page.keyboard.type('2');
      await page.clock.runFor(100);
      await page.keyboard.type('7');
      await page.clock.runFor(149);
      await page.keyboard.press('Backspace');
      await page.keyboard.type('5');
      assert.equal(await quantity.inputValue(), '25');
      await page.clock.runFor(149);
      assert.equal(ops.named('UPDATE_TOOL_ELEMENT').length, 0, 'nothing is sent before 150 ms have passed');
      await page.clock.runFor(1);
      await eventually(() => ops.named('UPDATE_TOOL_ELEMENT').length > 0, { what: 'the update' });
      await page.clock.runFor(2000);
      await eventually(async () => (await serverValue(server, 'quantity')) === 25, { what: 'quantity 25 on the server' });
    } finally {
      await page.clock.resume();
    }

    const updates = ops.named('UPDATE_TOOL_ELEMENT');
    assert.equal(updates.length, 1);
    const quantityId = (await readSession(server.url)).allElements.find((e) => e.name === 'quantity').id;
    assert.deepEqual(updates[0].variables.element, { elementID: quantityId, numberValue: 25, textValue: null });
    assert.equal(updates[0].variables.toolSessionId, '0');
    await page.close();
  });

  test('the syncing indicator and the new value show while an update is in flight', async () => {
    const page = await openSession(browser, server.url);
    const gate = await holdOperation(page, 'UPDATE_TOOL_ELEMENT');
    await field(page, 'Destination').fill('Porto');
    await eventually(() => gate.held.length === 1, { what: 'the held update' });
    await page.locator('.syncing', { hasText: 'Syncing' }).waitFor();
    assert.equal(await field(page, 'Destination').inputValue(), 'Porto');
    gate.release();
    await page.locator('.syncing').waitFor({ state: 'detached' });
    assert.equal(await serverValue(server, 'destination'), 'Porto');
    await page.close();
  });

  test('"Run" is disabled while the trigger is in flight and the app\'s result appears', async () => {
    const page = await openSession(browser, server.url);
    const quantity = field(page, 'Quantity');
    await quantity.fill('4');
    await eventually(async () => (await serverValue(server, 'quantity')) === 4, { what: 'quantity 4 on the server' });
    await field(page, 'Destination').fill('Lisbon');
    await eventually(async () => (await serverValue(server, 'destination')) === 'Lisbon', { what: 'destination reset' });

    const gate = await holdOperation(page, 'TRIGGER_ACTION');
    const run = card(page, 'quote').getByRole('button', { name: 'Run' });
    await run.click();
    await eventually(() => gate.held.length === 1, { what: 'the held trigger' });
    assert.equal(await run.isDisabled(), true);
    gate.release();
    await eventually(async () => !(await run.isDisabled()), { what: 'the button to come back' });

    // The Python app prices the parcel: (4 + 1.5 * 2.5) * 4 * (1 - 10/100).
    const summary = page.frameLocator('iframe[title="summary"]');
    await summary.locator('body', { hasText: '4 parcel(s) for Ada to Lisbon: 27.90 EUR' }).waitFor({ timeout: 20_000 });
    const frame = page.locator('iframe[title="summary"]');
    await eventually(async () => {
      const height = await frame.evaluate((f) => f.style.height);
      const body = await summary.locator('body').evaluate((b) => b.scrollHeight);
      return height === `${body + 20}px`;
    }, { what: 'the frame height to follow its new document' });
    await page.close();
  });

  test('text typed into a field is shown as text in the summary, not as markup', async () => {
    const page = await openSession(browser, server.url);
    const customer = field(page, 'Customer');
    const typed = '<i>Ada</i> & co';
    await customer.fill(typed);
    await eventually(async () => (await serverValue(server, 'customer')) === typed, { what: 'the name on the server' });
    await card(page, 'quote').getByRole('button', { name: 'Run' }).click();
    const summary = page.frameLocator('iframe[title="summary"]');
    await summary.locator('b', { hasText: typed }).waitFor({ timeout: 20_000 });
    assert.equal(await summary.locator('i').count(), 0);

    await customer.fill('Ada');
    await eventually(async () => (await serverValue(server, 'customer')) === 'Ada', { what: 'the name restored' });
    await page.close();
  });

  test('a second page sees the first page\'s edits, both ways', async () => {
    const first = await openSession(browser, server.url);
    const second = await openSession(browser, server.url);
    await second.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    await first.getByRole('status').filter({ hasText: 'Connected' }).waitFor();

    await field(first, 'Customer').fill('Grace');
    await eventually(async () => (await field(second, 'Customer').inputValue()) === 'Grace', { what: 'Grace on the second page' });

    await field(second, 'Discount (%)').fill('30');
    await eventually(async () => (await field(first, 'Discount (%)').inputValue()) === '30', { what: 'slider on the first page' });
    assert.equal(await first.locator('.slider-value').textContent(), '30');

    await field(second, 'Weight (kg)').fill('3.75');
    await eventually(async () => (await field(first, 'Weight (kg)').inputValue()) === '3.75', { what: 'weight on the first page' });
    await first.close();
    await second.close();
  });

  test('saving the app file adds, relabels and removes widgets live and keeps values', async () => {
    const page = await openSession(browser, server.url);
    await page.getByRole('status').filter({ hasText: 'Connected' }).waitFor();
    await field(page, 'Customer').fill('Linus');
    await eventually(async () => (await serverValue(server, 'customer')) === 'Linus', { what: 'Linus on the server' });
    await page.evaluate(() => (window.__sameDocument = true));
    const sessionReads = recordOperations(page);

    const source = fs.readFileSync(appFile, 'utf8');
    const edited = source
      .replace('    customer: str = "Ada"\n', '    customer: str = "Ada"\n    note: str = "draft"\n')
      .replace('label="Discount (%)"', 'label="Rebate (%)"')
      .replace('    quantity: int = 1\n', '');
    assert.notEqual(edited, source);
    fs.writeFileSync(appFile, edited);

    await field(page, 'Note').waitFor({ timeout: 20_000 });
    await field(page, 'Rebate (%)').waitFor();
    await page.getByText('Quantity', { exact: true }).waitFor({ state: 'detached' });
    assert.equal(await page.getByText('Discount (%)', { exact: true }).count(), 0);

    assert.equal(await field(page, 'Note').inputValue(), 'draft');
    assert.equal(await field(page, 'Customer').inputValue(), 'Linus');
    assert.equal(await field(page, 'Rebate (%)').inputValue(), '30', 'the relabelled slider keeps its value');
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
    assert.equal(sessionReads.named('GET_TOOL_SESSION').length, 0, 'changes arrived as events, not as a re-read');
    // The new field is placed after customer in the session's list only once it is added: at the end.
    assert.deepEqual(
      await page.locator('.elements > .field .field-label').allTextContents(),
      ['Customer', 'Rebate (%)', 'Note'],
    );
    await page.close();
  });

  test('removing a container from the app file removes its card and its fields', async () => {
    const page = await openSession(browser, server.url);
    await card(page, 'shipping').waitFor();
    await page.locator('.connection', { hasText: 'Connected' }).waitFor();
    fs.writeFileSync(appFile, fs.readFileSync(appFile, 'utf8').replace('    shipping: Shipping\n', ''));
    await card(page, 'shipping').waitFor({ state: 'detached', timeout: 20_000 });
    assert.equal(await page.getByText('Destination', { exact: true }).count(), 0);
    assert.equal(await page.getByText('Weight (kg)', { exact: true }).count(), 0);
    await eventually(async () => (await readSession(server.url)).allElements.every((e) => !['shipping', 'destination', 'weight_kg'].includes(e.name)), {
      what: 'the container and its children to leave the session',
    });
    await page.close();
  });

  test('stopping the server shows the reconnecting state and the network notice; a restart re-reads', async () => {
    const page = await openSession(browser, server.url);
    const badge = page.locator('.connection');
    await badge.filter({ hasText: 'Connected' }).waitFor();

    const { port } = server;
    await server.stop();
    await badge.filter({ hasText: 'Reconnecting' }).waitFor();

    await field(page, 'Customer').fill('Offline');
    const notice = page.getByRole('alert').filter({ hasText: 'A network error happened' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /We are investigating this issue\. Please try again later\./);

    // A new server on the same port starts from the file again; the page reconnects and re-reads.
    server = await startDev(appFile, 'Showcase', { port });
    await badge.filter({ hasText: 'Connected' }).waitFor({ timeout: 20_000 });
    await eventually(async () => (await field(page, 'Customer').inputValue()) === 'Ada', { what: 'the re-read value' });
    await notice.waitFor({ state: 'detached' });
    await page.close();
  });
});
