// The npm subscriptions-transport-ws SubscriptionClient against the legacy "graphql-ws" endpoint
// of the fake platform program given as the first argument, with scripted build events and logs.
// Exits 77 (skipped) when the packages are not installed.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let SubscriptionClient, WebSocket;
try {
  ({ SubscriptionClient } = require('subscriptions-transport-ws'));
  WebSocket = require('ws');
} catch {
  console.error('subscriptions-transport-ws or ws not installed (npm ci in tests/platform/interop); skipping');
  process.exit(77);
}

const platform = spawn(process.argv[2], [], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  let out = '';
  platform.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(Number(out.split('\n')[0]));
  });
  platform.on('exit', (code) => reject(new Error(`fake_platform exited with ${code}`)));
});
const base = `http://127.0.0.1:${port}`;

async function control(path, body) {
  const res = await fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
  const answer = await res.json();
  assert.equal(res.status, 200, `${path}: ${JSON.stringify(answer)}`);
  return answer;
}

// The documents our client sends for these subscriptions.
const BUILD_EVENTS =
  'subscription ($buildId:ID!){buildEvents(buildId: $buildId){__typename,... on BuildEventSuccess{result},' +
  '... on BuildEventFailure{result},... on BuildEventInfo{result}}}';
const LOGS = 'subscription ($appId:ID!){logs(appId: $appId){time,message}}';

// The package's client throws on any message type outside the protocol, so a stray message from
// the platform fails the run with an uncaught exception.
const client = new SubscriptionClient(`ws://127.0.0.1:${port}/query`, { reconnect: false }, WebSocket);
const connected = new Promise((resolve) => client.onConnected(resolve));
const closed = [];
client.onDisconnected(() => closed.push('disconnected'));

/// Follows one subscription: its results in order, and how it ended.
function follow(query, variables, { until } = {}, extensions = undefined) {
  return new Promise((resolve) => {
    const results = [];
    const subscription = client.request({ query, variables, extensions }).subscribe({
      next: (r) => {
        results.push(r);
        if (until && until(results)) {
          subscription.unsubscribe();
          resolve({ results, end: 'unsubscribed' });
        }
      },
      error: (error) => resolve({ results, end: 'error', error }),
      complete: () => resolve({ results, end: 'complete' }),
    });
  });
}

const timeout = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 30_000);

try {
  const app = (await control('/control/tool', { name: 'interop app' })).id;
  await control('/control/script', {
    build: [
      { type: 'info', result: 'Step 1/3 : FROM python' },
      { type: 'info', result: 'Step 2/3 : COPY . /app' },
      { type: 'other', result: 'not shown' },
      { type: 'success', result: 'Successfully built' },
    ],
    logs: [
      { unix: 1735776003, message: 'hello' },
      { unix: 1735776004, message: 'world' },
    ],
  });

  // Two subscriptions at once on the one connection, each with its own events and completion.
  const [build, logs] = await Promise.all([follow(BUILD_EVENTS, { buildId: 'b-1' }), follow(LOGS, { appId: app })]);
  await connected;
  assert.equal(build.end, 'complete');
  assert.deepEqual(
    build.results.map((r) => r.data.buildEvents),
    [
      { __typename: 'BuildEventInfo', result: 'Step 1/3 : FROM python' },
      { __typename: 'BuildEventInfo', result: 'Step 2/3 : COPY . /app' },
      { __typename: 'BuildEventFailure', result: 'Build Failed. Unprocessed error.' },
      { __typename: 'BuildEventSuccess', result: 'Successfully built' },
    ],
  );
  assert.equal(logs.end, 'complete');
  assert.deepEqual(
    logs.results.map((r) => r.data.logs),
    [
      { time: '2025-01-02T00:00:03Z', message: 'hello' },
      { time: '2025-01-02T00:00:04Z', message: 'world' },
    ],
  );
  for (const r of [...build.results, ...logs.results]) assert.equal(r.errors, undefined);

  // A back-end failure arrives as an event, and the stream still completes.
  await control('/control/script', { failures: { 'build.Build': 'no builder' } });
  const failed = await follow(BUILD_EVENTS, { buildId: 'b-2' });
  assert.equal(failed.end, 'complete');
  assert.deepEqual(failed.results.map((r) => r.data.buildEvents), [{ __typename: 'BuildEventFailure', result: 'no builder' }]);

  // A document the schema rejects gets one result of errors only, then completion (as the
  // package's own server answers it).
  const invalid = await follow('subscription { noSuchField }', {});
  assert.equal(invalid.end, 'complete', JSON.stringify(invalid));
  assert.equal(invalid.results.length, 1);
  assert.equal(invalid.results[0].data, undefined);
  assert.match(invalid.results[0].errors[0].message, /noSuchField/);

  // A request refused before it runs gets an "error" message, which ends that subscription alone.
  const refused = await follow(LOGS, { appId: app }, {}, { persistedQuery: { version: 1, sha256Hash: '0'.repeat(64) } });
  assert.equal(refused.end, 'error', JSON.stringify(refused));
  assert.deepEqual(refused.results, []);
  assert.equal(refused.error.message, 'provided APQ hash does not match query');

  // A stream that stays open ends when the client stops it; the connection serves on afterwards.
  await control('/control/script', { failures: {}, logs_stay_open: true });
  const open = await follow(LOGS, { appId: app }, { until: (r) => r.length === 2 });
  assert.equal(open.end, 'unsubscribed');
  assert.deepEqual(open.results.map((r) => r.data.logs.message), ['hello', 'world']);
  await control('/control/script', {
    build: [{ type: 'success', result: 'again' }],
    logs_stay_open: false,
  });
  const after = await follow(BUILD_EVENTS, { buildId: 'b-3' });
  assert.equal(after.end, 'complete');
  assert.deepEqual(after.results.map((r) => r.data.buildEvents), [{ __typename: 'BuildEventSuccess', result: 'again' }]);

  assert.deepEqual(closed, [], 'the platform dropped the connection');
  console.log('fake platform: legacy graphql-ws client interop passed');
} finally {
  clearTimeout(timeout);
  client.close();
  platform.kill('SIGTERM');
}
