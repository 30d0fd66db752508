export const GRAPHQL_PATH = '/query';
/** The development server's own endpoint: the app's status beside the session. */
export const DEV_PATH = '/__dev/query';

/** Address for queries and mutations: "/query" on the page's own origin. */
export function httpEndpoint(origin: string): string {
  return new URL(GRAPHQL_PATH, origin).toString();
}

/** Address for the subscription socket: the same host and port, http(s) turned into ws(s). */
export function wsEndpoint(origin: string, path = GRAPHQL_PATH): string {
  const url = new URL(path, origin);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.toString();
}

export const devWsEndpoint = (origin: string) => wsEndpoint(origin, DEV_PATH);
