// node tls_front.mjs OPENSSL LIFELINE_PORT BACKEND_PORT
//
// Test-only: TLS in front of a plain server on 127.0.0.1:BACKEND_PORT, for a test program whose
// system has no TLS server of its own (the Windows build under Wine). Makes a fresh self-signed
// certificate for localhost and 127.0.0.1 with the OPENSSL program, listens on a free loopback
// port, and tells the test by connecting to 127.0.0.1:LIFELINE_PORT and writing one line of JSON:
// {"port": N, "certificate": "<PEM>"}. Each TLS connection is carried to the backend byte for byte.
// It ends when that connection closes, so a test that ends (or dies) takes it along.
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import tls from 'node:tls';

const [openssl, lifelinePort, backendPort] = process.argv.slice(2);
if (!openssl || !Number(lifelinePort) || !Number(backendPort)) {
  console.error('usage: node tls_front.mjs OPENSSL LIFELINE_PORT BACKEND_PORT');
  process.exit(2);
}

// Key and certificate both on openssl's standard output: neither touches the disk. The address
// is a name too, as Wine's certificate check compares names only.
const made = execFileSync(openssl, [
  'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', '-', '-out', '-', '-days', '1',
  '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1',
], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
const pem = (label) => {
  const found = made.match(new RegExp(`-----BEGIN ${label}-----[^]*?-----END ${label}-----\\n`));
  if (!found) throw new Error(`openssl gave no ${label}`);
  return found[0];
};
const key = pem('PRIVATE KEY');
const certificate = pem('CERTIFICATE');

const server = tls.createServer({ key, cert: certificate }, (secure) => {
  const plain = net.connect(Number(backendPort), '127.0.0.1');
  const end = () => {
    secure.destroy();
    plain.destroy();
  };
  secure.on('error', end).on('close', end);
  plain.on('error', end).on('close', end);
  secure.pipe(plain);
  plain.pipe(secure);
});
// A refused handshake is the client's business: the test reads it from the client.
server.on('tlsClientError', () => {});

server.listen(0, '127.0.0.1', () => {
  const lifeline = net.connect(Number(lifelinePort), '127.0.0.1', () => {
    lifeline.write(JSON.stringify({ port: server.address().port, certificate }) + '\n');
  });
  lifeline.on('data', () => {});
  lifeline.on('error', () => process.exit(1));
  lifeline.on('close', () => process.exit(0));
});
