// The GraphQL-over-HTTP audit suite of graphql-http against the development API.
// Usage: node audit.mjs DEVSERVER_BINARY DEFINITION.json
// Prints "ok", "warn" or "error" with each audit's name; exits non-zero when a MUST audit fails.
import { serverAudits } from 'graphql-http';
import { freePort, start, waitForApi } from './common.mjs';

const [devserver, definition] = process.argv.slice(2);
const port = await freePort();
const server = start(devserver, [definition, String(port)]);
let mustFailures = 0;
try {
  await waitForApi(port);
  for (const audit of serverAudits({ url: `http://127.0.0.1:${port}/query` })) {
    const result = await audit.fn();
    const failed = result.status !== 'ok';
    if (failed && audit.name.startsWith('MUST')) mustFailures++;
    console.log(`${result.status} ${audit.id} ${audit.name}${failed ? ` -- ${result.reason}` : ''}`);
  }
} finally {
  await server.stop();
}
console.log(`MUST failures: ${mustFailures}`);
process.exit(mustFailures ? 1 : 0);
