export const GRAPHQL_PATH = '/query';

/** Address for queries and mutations: "/query" on the page's own origin. */
export function httpEndpoint(origin: string): string {
  return new URL(GRAPHQL_PATH, origin).toString();
}

/** Address for the subscription socket: the same host and port, http(s) turned into ws(s). */
export function wsEndpoint(origin: string): string {
  const url = new URL(GRAPHQL_PATH, origin);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.toString();
}
