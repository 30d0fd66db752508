// The dev loop in the browser, against the real `quorvane dev` and the real Python package: what
// a broken save, a failing action and a stuck import look like on the page, and how they clear.
// The tests share one server and run in order; the last one stops it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, makeTempDir, openSession, readSession, recordConsole, saveArtifact, startDev } from './lib/harness.mjs';

const GOOD = `from quorvane import action, app


@app
class Loop:
    note: str = "first"
    divisor: float = 0
    result: float = 0

    @action
    def divide(self):
        self.result = 10 / self.divisor
`;

const field = (page, label) => page.getByLabel(label, { exact: true });
const panel = (page) => page.locator('section.problem');
const appState = (page) => page.locator('.app-state');

describe('the dev loop in the page', () => {
  let appFile;
  let server;
  let browser;
  let page;

  /** Writes the app file and waits until the server has read it (or failed to). */
  const save = (text) => fs.writeFileSync(appFile, text);

  before(async () => {
    appFile = path.join(makeTempDir('devloop'), 'app.py');
    save(GOOD);
    server = await startDev(appFile, 'Loop');
    browser = await launchBrowser();
    page = await openSession(browser, server.url);
    await appState(page).filter({ hasText: 'Running' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('each kind of broken save shows in a panel with what the console says, over the last good session', async () => {
    const errors = recordConsole(page);
    await field(page, 'Note').fill('kept');
    await eventually(async () => (await readSession(server.url)).allElements.find((e) => e.name === 'note')?.textValue === 'kept', {
      what: 'the edit to reach the session',
    });

    const cases = [
      {
        name: 'syntax error',
        text: GOOD.replace('divisor: float = 0', 'divisor: float = 0 +* 1'),
        title: "A syntax error occurred, loading your app module 'app.py': invalid syntax",
        check: async () => {
          const note = await panel(page).locator('.problem-note').textContent();
          const [, line, column] = note.match(/^The error occurred in "app.py", line (\d+), column (\d+):$/);
          assert.equal(line, '7');
          const rows = await panel(page).locator('.problem-source > span').allTextContents();
          assert.equal(rows[0], '7 │     divisor: float = 0 +* 1\n');
          // The caret stands under the reported column of the offending line.
          assert.equal(rows[1], `  │ ${' '.repeat(Number(column) - 1)}^\n`);
          assert.equal(rows[0].charAt(rows[1].indexOf('^')), '*');
        },
      },
      {
        name: 'class not found',
        text: GOOD.replace('class Loop:', 'class Other:'),
        title: "The app 'Loop' was not found in the specified module 'app.py'",
        check: async () => {
          assert.deepEqual(await panel(page).locator('.problem-hint').allTextContents(), ['The following apps were found in the module', ' * Other']);
        },
      },
      {
        name: 'module not found',
        text: `import no_such_module_qv\n${GOOD}`,
        title: "The module 'no_such_module_qv' imported in your python code was not found",
        check: async () => {
          assert.equal(await panel(page).locator('.problem-hint').count(), 4);
        },
      },
      {
        name: 'exception at import',
        text: `raise RuntimeError("broken config")\n${GOOD}`,
        title: "An unhandled exception of type 'RuntimeError' was raised loading 'app.py'",
        check: async () => {
          assert.match(await panel(page).locator('.problem-context').textContent(), /RuntimeError: broken config$/);
        },
      },
      {
        name: 'reader that fails',
        text: `import os\nos._exit(3)\n${GOOD}`,
        title: 'An error occurred while reading the app definition of app.py:Loop: exit status 3',
        check: async () => {
          assert.deepEqual(await panel(page).locator('.problem-note').allTextContents(), [
            'This could be due to a bug in the quorvane app engine.',
            'The following error message was produced, while reading the app:',
          ]);
        },
      },
      {
        name: 'reader that prints garbage',
        text: `import json\njson.dumps = lambda *args, **kwargs: "garbage"\n${GOOD}`,
        title: /^An error occurred while reading the app definition of app.py:Loop: .+/,
        check: async () => {},
      },
    ];
    for (const c of cases) {
      save(c.text);
      const title = panel(page).locator('.problem-title');
      await eventually(async () => {
        const text = await title.textContent({ timeout: 500 }).catch(() => null);
        return text !== null && (c.title instanceof RegExp ? c.title.test(text) : text === c.title);
      }, { what: `the panel for the ${c.name}` });
      await c.check();
      await appState(page).filter({ hasText: 'Not running' }).waitFor();
      if (c.name === 'syntax error') await page.screenshot({ path: saveArtifact('devloop-syntax-error.png'), fullPage: true });
      // The last good session stays on the page, and usable.
      assert.equal(await field(page, 'Note').inputValue(), 'kept', c.name);

      save(GOOD);
      await panel(page).waitFor({ state: 'detached' });
      await appState(page).filter({ hasText: 'Running' }).waitFor();
      assert.equal(await field(page, 'Note').inputValue(), 'kept', `${c.name}: values survive the fix`);
    }
    assert.deepEqual(errors.filter((l) => /error/i.test(l)), []);
  });

  test('an action that raises shows its exception on its card until it runs without one', async () => {
    // A trigger reaches only an app that has subscribed: wait for the last one started to be.
    await eventually(() => server.output.split('Started app.py:Loop').at(-1).includes('connected to session 0'), {
      what: 'the app to connect',
    });
    const card = page.locator('section.card-action');
    await card.getByRole('button', { name: 'Run' }).click();
    const note = card.locator('.action-error');
    await note.waitFor();
    assert.equal(await note.locator('.action-error-head').textContent(), 'ZeroDivisionError: float division by zero');
    const details = note.locator('details');
    assert.equal(await details.evaluate((d) => d.open), false, 'the traceback starts folded');
    await details.locator('summary').click();
    const traceback = await details.locator('pre').textContent();
    assert.match(traceback, /^Traceback \(most recent call last\):/);
    assert.match(traceback, /in divide\n/);
    assert.match(traceback, /ZeroDivisionError: float division by zero$/);
    await page.screenshot({ path: saveArtifact('devloop-action-error.png'), fullPage: true });
    // The console shows it too, as the app logs it.
    await eventually(() => server.output.includes('action divide failed:'), { what: 'the traceback on the console' });

    await field(page, 'Divisor').fill('4');
    await eventually(async () => (await readSession(server.url)).allElements.find((e) => e.name === 'divisor')?.numberValue === 4, {
      what: 'the divisor to reach the session',
    });
    await card.getByRole('button', { name: 'Run' }).click();
    await note.waitFor({ state: 'detached' });
    await eventually(async () => (await field(page, 'Result').inputValue()) === '2.5', { what: 'the result' });
  });

  test('a save that fixes an app stuck at import runs it; meanwhile the page counts the read', async (t) => {
    save(`import time\ntime.sleep(600)\n${GOOD}`);
    await appState(page).filter({ hasText: /^Still loading… \d+ s$/ }).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: saveArtifact('devloop-still-loading.png'), fullPage: true });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const counted = await appState(page).textContent();
    assert.match(counted, /^Still loading… ([2-9]|\d\d+) s$/, 'the time goes on');

    const saved = Date.now();
    save(GOOD);
    await appState(page).filter({ hasText: 'Running' }).waitFor({ timeout: 20_000 });
    t.diagnostic(`the fixed app ran ${Date.now() - saved} ms after the save`);
    assert.equal(await panel(page).count(), 0);
  });

  test('Ctrl-C with a save pending: the stopping line is the last one printed', async () => {
    save(`${GOOD}# one more\n`);
    server.child.kill('SIGINT');
    const ended = await server.exited;
    assert.equal(ended.code, 0);
    const lines = server.output.trimEnd().split('\n');
    assert.equal(lines.at(-1), 'Stopping development server', server.output);
  });
});
