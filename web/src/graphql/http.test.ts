import { describe, expect, it, vi } from 'vitest';
import { httpEndpoint, wsEndpoint } from './endpoints';
import { createHttpRequester, formatGraphQLError, NetworkError, type FetchLike } from './http';
import { GET_TOOL_SESSION } from './operations';

describe('endpoints', () => {
  it.each([
    ['http://localhost:7001', 'http://localhost:7001/query', 'ws://localhost:7001/query'],
    ['https://dev.example.test', 'https://dev.example.test/query', 'wss://dev.example.test/query'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/query', 'ws://127.0.0.1:8080/query'],
  ])('%s', (origin, http, ws) => {
    expect(httpEndpoint(origin)).toBe(http);
    expect(wsEndpoint(origin)).toBe(ws);
  });
});

function answering(status: number, body: string): FetchLike {
  return vi.fn(async () => new Response(body, { status, headers: { 'Content-Type': 'application/json' } }));
}

describe('createHttpRequester', () => {
  it('POSTs the operation as JSON and returns the GraphQL result', async () => {
    const fetchImpl = answering(200, JSON.stringify({ data: { toolSession: { id: '0' } } }));
    const api = createHttpRequester('http://h:1/query', fetchImpl);
    await expect(api.request(GET_TOOL_SESSION, { id: '0' })).resolves.toEqual({ data: { toolSession: { id: '0' } } });

    const [url, init] = vi.mocked(fetchImpl).mock.calls[0];
    expect(url).toBe('http://h:1/query');
    expect(init.method).toBe('POST');
    expect(new Headers(init.headers).get('content-type')).toBe('application/json');
    expect(new Headers(init.headers).has('authorization')).toBe(false);
    expect(JSON.parse(init.body as string)).toEqual({
      operationName: 'GET_TOOL_SESSION',
      query: GET_TOOL_SESSION.query,
      variables: { id: '0' },
    });
  });

  it('hands back GraphQL errors whatever the status', async () => {
    const errors = [{ message: 'session not created yet', path: ['toolSession'] }];
    const api = createHttpRequester('/q', answering(422, JSON.stringify({ data: null, errors })));
    await expect(api.request(GET_TOOL_SESSION, {})).resolves.toEqual({ data: null, errors });
  });

  it.each([
    ['the request fails', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')))],
    ['the answer is not JSON', answering(502, '<html>Bad gateway</html>')],
    ['the JSON is no GraphQL result', answering(404, '{"message":"not found"}')],
  ])('rejects with NetworkError when %s', async (_, fetchImpl) => {
    const api = createHttpRequester('/q', fetchImpl as FetchLike);
    await expect(api.request(GET_TOOL_SESSION, {})).rejects.toBeInstanceOf(NetworkError);
  });
});

describe('formatGraphQLError', () => {
  it('names message, locations and path', () => {
    expect(formatGraphQLError({ message: 'no element with ID "9"', locations: [{ line: 2, column: 3 }], path: ['elementUpdate'] })).toBe(
      '[GraphQL error]: Message: no element with ID "9", Location: 2:3, Path: elementUpdate',
    );
    expect(formatGraphQLError({ message: 'x' })).toBe('[GraphQL error]: Message: x, Location: none, Path: none');
  });
});
