// Shared set-up for the browser tests: real server processes on free loopback ports, a private
// Python venv with the app-engine package, and Debian's chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const artifactsDir = process.env.QV_TEST_ARTIFACTS ?? path.join(repoRoot, 'build', 'test-artifacts', 'browser');

function requireExecutable(variable) {
  const file = process.env[variable];
  if (!file) throw new Error(`${variable} must name the built program (CTest passes it)`);
  fs.accessSync(file, fs.constants.X_OK);
  // Absolute, as servers start in their app's folder.
  return path.resolve(file);
}

export const quorvaneBinary = () => requireExecutable('QV_QUORVANE');
export const devserverBinary = () => requireExecutable('QV_DEVSERVER');

/** A folder below the system temp folder, removed with everything else at the end of the run. */
const tempDirs = [];
export function makeTempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `qv-browser-${prefix}-`));
  tempDirs.push(dir);
  return dir;
}

// Every server runs in its own process group so that stopping it also stops the Python app it
// started; the exit hook covers a run that ends on a failed assertion.
const groups = new Set();
process.on('exit', () => {
  for (const pid of groups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {}
  }
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns a truthy value. */
export async function eventually(probe, { timeout = 20_000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

/** One GraphQL request to a server, as the Python app or another tool would send it. */
export async function graphql(baseUrl, query, variables = {}) {
  const response = await fetch(`${baseUrl}/query`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query, variables }),
  });
  return response.json();
}

export const SESSION_QUERY = `query { toolSession(id: "0") { clientID title allElements { __typename id name label
  ... on TextField { textValue: value } ... on NumberField { numberValue: value }
  ... on SliderElement { sliderValue: value } ... on HTMLElement { html } } } }`;

export async function readSession(baseUrl) {
  const answer = await graphql(baseUrl, SESSION_QUERY);
  return answer.data?.toolSession ?? null;
}

class ServerProcess {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.output = '';
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stdout.on('data', (chunk) => (this.output += chunk));
    child.stderr.on('data', (chunk) => (this.output += chunk));
    groups.add(child.pid);
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  /** SIGTERM to the server; then the whole group is killed so that no app process is left. */
  async stop() {
    if (!groups.has(this.child.pid)) return;
    if (this.running) this.child.kill('SIGTERM');
    const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {}
    if (!ended) await this.exited;
    groups.delete(this.child.pid);
    // The app process may take a moment to go after its group is killed. (A zombie left to a
    // parent that does not reap still answers the probe, so this only waits, it does not fail.)
    await eventually(() => !groupAlive(this.child.pid), { timeout: 3000 }).catch(() => {});
  }
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

function startGroup(program, args, options) {
  const child = spawn(program, args, { ...options, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  return child;
}

async function startServer(launch, ready) {
  // A port found free may be taken before the server binds it; try a few. Any other early end is
  // a failure at once, with the server's output.
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const server = new ServerProcess(launch(port), port);
    try {
      await eventually(async () => !server.running || ready(server), { timeout: 30_000, what: `server on port ${port}` });
    } catch (error) {
      await server.stop();
      throw error;
    }
    if (server.running) return server;
    await server.stop();
    if (attempt === 3 || !/address already in use/i.test(server.output)) {
      throw new Error(`server ended early:\n${server.output}`);
    }
  }
}

let venvPython;
/** The interpreter of a venv that has the app-engine package: QV_BROWSER_PYTHON, or a fresh one. */
export function appEnginePython() {
  if (process.env.QV_BROWSER_PYTHON) return process.env.QV_BROWSER_PYTHON;
  if (venvPython) return venvPython;
  const dir = makeTempDir('venv');
  const run = (program, args) => {
    const result = spawnSync(program, args, { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`${program} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
  };
  run('python3', ['-m', 'venv', dir]);
  run(path.join(dir, 'bin', 'python'), ['-m', 'pip', 'install', '--quiet', '--no-index', '--disable-pip-version-check', path.join(repoRoot, 'python')]);
  venvPython = path.join(dir, 'bin', 'python');
  return venvPython;
}

/** Copies an example app to a temp folder, so that tests may edit it. */
export function copyExample(name) {
  const dir = makeTempDir(name);
  fs.cpSync(path.join(repoRoot, 'examples', name), dir, { recursive: true });
  return dir;
}

/**
 * `quorvane dev` on the app file `appFile` (run from its folder), ready once the session holds
 * the app's elements.
 */
export async function startDev(appFile, className, { port } = {}) {
  const python = appEnginePython();
  const launch = (p) =>
    startGroup(quorvaneBinary(), ['dev', '--port', String(p), '--python', python, `${path.basename(appFile)}:${className}`], {
      cwd: path.dirname(appFile),
    });
  if (port !== undefined) {
    const server = new ServerProcess(launch(port), port);
    await eventually(async () => {
      if (!server.running) throw new Error(`server ended early:\n${server.output}`);
      return readSession(server.url);
    }, { timeout: 30_000, what: `dev server on port ${port}` });
    return server;
  }
  return startServer(launch, (server) => readSession(server.url));
}

/** The test-only server over a session made from `definition` (the reader's "app" object). */
export async function startDevserver(definition) {
  const file = path.join(makeTempDir('definition'), 'definition.json');
  fs.writeFileSync(file, JSON.stringify(definition));
  return startServer((port) => startGroup(devserverBinary(), [file, String(port)], {}), (server) => readSession(server.url));
}

export const CHROMIUM = process.env.QV_CHROMIUM ?? '/usr/bin/chromium';

/** Headless chromium with a fresh profile; close it with `context.close()`. */
export async function launchBrowser() {
  const profile = makeTempDir('profile');
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/** Operation names of the GraphQL POSTs a page sends, with their variables, as they go out. */
export function recordOperations(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.method() !== 'POST' || !request.url().endsWith('/query')) return;
    try {
      const body = JSON.parse(request.postData() ?? '');
      sent.push({ name: body.operationName, variables: body.variables });
    } catch {}
  });
  return {
    all: () => sent,
    named: (name) => sent.filter((op) => op.name === name),
  };
}

/** Console lines of a page, as text. */
export function recordConsole(page) {
  const lines = [];
  page.on('console', (message) => lines.push(message.text()));
  page.on('pageerror', (error) => lines.push(`pageerror: ${error.message}`));
  return lines;
}

/** Opens the UI and waits for the session title. */
export async function openSession(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('.session-title').waitFor();
  return page;
}

export function saveArtifact(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}
