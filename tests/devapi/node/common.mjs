// Helpers shared by the end-to-end scripts: processes, ports, HTTP and graphql-ws clients.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { createClient } from 'graphql-ws';
import WebSocket from 'ws';

// Bound on every wait; reaching it fails the scenario instead of hanging it.
export const PATIENCE_MS = 30000;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** A child process whose output is collected; `waitFor` watches its output for a pattern. */
export function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const proc = { child, stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (d) => { proc.stdout += d; });
  child.stderr.on('data', (d) => { proc.stderr += d; });
  child.on('exit', (code, signal) => { proc.exited = { code, signal }; });
  proc.waitFor = async (stream, pattern, from = 0) => {
    const found = await until(() => {
      const text = proc[stream].slice(from);
      const m = typeof pattern === 'string' ? text.indexOf(pattern) : text.search(pattern);
      return m >= 0 ? from + m : undefined;
    }, `${stream} to show ${pattern}`);
    return found;
  };
  proc.stop = async () => {
    if (proc.exited) return proc.exited;
    child.kill('SIGTERM');
    await until(() => proc.exited, 'process to exit');
    return proc.exited;
  };
  return proc;
}

export async function until(check, what, timeout = PATIENCE_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== null && v !== false) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function api(port) {
  const url = `http://127.0.0.1:${port}/query`;
  return {
    url,
    wsUrl: `ws://127.0.0.1:${port}/query`,
    async post(query, variables = {}, headers = {}) {
      const res = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify({ query, variables }),
      });
      return { status: res.status, body: await res.json() };
    },
  };
}

export async function waitForApi(port) {
  const { post } = api(port);
  await until(async () => {
    try {
      return (await post('{ __typename }')).status === 200;
    } catch {
      return false;
    }
  }, `the API on port ${port}`);
}

/** A graphql-ws client with its subscriptions' events collected. */
export function wsClient(port) {
  const client = createClient({ url: api(port).wsUrl, webSocketImpl: WebSocket, retryAttempts: 0, lazy: true });
  return {
    client,
    subscribe(query, variables) {
      const sub = { events: [], errors: [], done: false };
      sub.dispose = client.subscribe({ query, variables }, {
        next: (v) => sub.events.push(v),
        error: (e) => { sub.errors.push(e); sub.done = true; },
        complete: () => { sub.done = true; },
      });
      sub.waitFor = (n, what = `${n} events`) => until(() => sub.events.length >= n, what);
      return sub;
    },
    async query(query, variables) {
      const results = [];
      for await (const r of client.iterate({ query, variables })) results.push(r);
      return results;
    },
    dispose: () => client.dispose(),
  };
}

export const SESSION = `query { toolSession(id: "0") { id clientID allElements { __typename id name
  ... on NumberField { value } ... on SliderElement { value } ... on TextField { text: value } } } }`;

export const EVENTS = `subscription($client: ID!) { toolSessionEvent(toolSessionId: "0", clientId: $client) {
  __typename
  ... on ToolSessionElementUpdated { element { __typename id name ... on NumberField { value } ... on SliderElement { value } ... on TextField { text: value } } }
  ... on ToolSessionActionTriggered { action: element { id name } }
  ... on ToolSessionElementAdded { element { __typename id name label } }
  ... on ToolSessionElementRemoved { element { __typename id name } } } }`;

export const UPDATE = `mutation($client: ID!, $element: ElementInput!) {
  elementUpdate(toolSessionId: "0", clientId: $client, element: $element) { __typename id } }`;

export const TRIGGER = `mutation($client: ID!, $id: ID!) {
  elementTrigger(toolSessionId: "0", clientId: $client, actionElementId: $id) { id } }`;

/** Runs named scenarios in order; prints one line per scenario and exits non-zero on failure. */
export async function scenarios(list, cleanup) {
  let failed = 0;
  for (const [name, fn] of list) {
    try {
      await fn();
      console.log(`ok ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    }
  }
  await cleanup();
  process.exit(failed ? 1 : 0);
}
