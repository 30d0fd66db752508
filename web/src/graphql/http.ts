import type { Operation } from './operations';
import type { GraphQLErrorShape, GraphQLResult } from './types';

/** The request never produced a GraphQL answer: the server was unreachable or answered something else. */
export class NetworkError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    options?: { cause?: unknown },
  ) {
    super(message, options);
    this.name = 'NetworkError';
  }
}

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

export interface GraphQLRequester {
  request<T>(operation: Operation, variables: Record<string, unknown>): Promise<GraphQLResult<T>>;
}

function isGraphQLResult(body: unknown): body is GraphQLResult<unknown> {
  return typeof body === 'object' && body !== null && ('data' in body || 'errors' in body);
}

/**
 * Queries and mutations as JSON POSTs. An answer whose body is a GraphQL result is handed back
 * whatever its status, so that its errors are reported as GraphQL errors; anything else rejects
 * with NetworkError.
 */
export function createHttpRequester(endpoint: string, fetchImpl: FetchLike = (url, init) => fetch(url, init)): GraphQLRequester {
  return {
    async request<T>(operation: Operation, variables: Record<string, unknown>) {
      let response: Response;
      try {
        response = await fetchImpl(endpoint, {
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            Accept: 'application/graphql-response+json, application/json',
          },
          body: JSON.stringify({
            operationName: operation.operationName,
            query: operation.query,
            variables,
          }),
        });
      } catch (cause) {
        throw new NetworkError(`Failed to reach ${endpoint}`, undefined, { cause });
      }

      const text = await response.text().catch(() => '');
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        throw new NetworkError(`Unexpected answer from ${endpoint}: HTTP ${response.status}`, response.status);
      }
      if (!isGraphQLResult(body)) {
        throw new NetworkError(`Unexpected answer from ${endpoint}: HTTP ${response.status}`, response.status);
      }
      return body as GraphQLResult<T>;
    },
  };
}

/** Console line for one GraphQL error, with its message, locations and path. */
export function formatGraphQLError(error: GraphQLErrorShape): string {
  const locations = (error.locations ?? []).map((l) => `${l.line}:${l.column}`).join(', ');
  const path = (error.path ?? []).join('.');
  return `[GraphQL error]: Message: ${error.message}, Location: ${locations || 'none'}, Path: ${path || 'none'}`;
}
