// The GraphQL-over-HTTP audit suite of graphql-http against the development API.
// Usage: node audit.mjs DEVSERVER_BINARY DEFINITION.json
// Prints "ok", "warn", "notice" or "error" with each audit's name; exits non-zero when a MUST or
// SHOULD audit fails (MAY audits are reported only).
import { serverAudits } from 'graphql-http';
import { freePort, start, waitForApi } from './common.mjs';

const [devserver, definition] = process.argv.slice(2);
const port = await freePort();
const server = start(devserver, [definition, String(port)]);
const failures = { MUST: 0, SHOULD: 0 };
try {
  await waitForApi(port);
  for (const audit of serverAudits({ url: `http://127.0.0.1:${port}/query` })) {
    const result = await audit.fn();
    const failed = result.status !== 'ok';
    const level = audit.name.split(' ')[0];
    if (failed && level in failures) failures[level]++;
    console.log(`${result.status} ${audit.id} ${audit.name}${failed ? ` -- ${result.reason}` : ''}`);
  }
} finally {
  await server.stop();
}
console.log(`MUST failures: ${failures.MUST}, SHOULD failures: ${failures.SHOULD}`);
process.exit(failures.MUST + failures.SHOULD ? 1 : 0);
