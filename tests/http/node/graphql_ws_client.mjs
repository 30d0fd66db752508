// Runs the graphql-ws client library (graphql-transport-ws) against the echo server whose command
// line follows (the program, or the program behind the emulator that runs it). Exits 77 (skipped)
// when the packages are not installed.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let createClient, WebSocket;
try {
  ({ createClient } = await import('graphql-ws'));
  WebSocket = require('ws');
} catch {
  console.error('graphql-ws or ws not installed (npm ci in tests/http/node); skipping');
  process.exit(77);
}

const server = spawn(process.argv[2], process.argv.slice(3), { stdio: ['pipe', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  let out = '';
  server.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(Number(out.trim()));
  });
  server.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
});

const client = createClient({
  url: `ws://127.0.0.1:${port}/query`,
  webSocketImpl: WebSocket,
  connectionParams: { token: 'secret' },
  retryAttempts: 0,
  lazy: false,
});

function collect(payload) {
  return new Promise((resolve, reject) => {
    const results = [];
    client.subscribe(payload, {
      next: (r) => results.push(r),
      error: reject,
      complete: () => resolve(results),
    });
  });
}

try {
  const ticks = await collect({ query: 'subscription { tick }', variables: { count: 3 } });
  assert.deepEqual(ticks, [0, 1, 2].map((i) => ({ data: { tick: i } })));

  const [echo] = await collect({ query: '{ x }', variables: { a: 1 } });
  assert.equal(echo.data.echo.query, '{ x }');
  assert.deepEqual(echo.data.echo.variables, { a: 1 });
  assert.deepEqual(echo.data.echo.initPayload, { token: 'secret' });

  const rejected = await collect({ query: 'subscription { invalid }' }).then(
    () => null,
    (errors) => errors,
  );
  assert.deepEqual(rejected, [{ message: 'subscription rejected' }]);
  // Any request refused before it ran reaches the error callback, a query too.
  const refused = await collect({ query: '{ refused }' }).then(
    (results) => results,
    (errors) => ({ errors }),
  );
  assert.deepEqual(refused, { errors: [{ message: 'refused' }] });

  // The iterator form ends the subscription from the client side.
  const iterator = client.iterate({ query: 'subscription { tick }', variables: { count: 1, hold: true } });
  const first = await iterator.next();
  assert.deepEqual(first.value, { data: { tick: 0 } });
  await iterator.return();
  console.log('graphql-ws client: ok');
} finally {
  await client.dispose();
  server.stdin.end();
}
