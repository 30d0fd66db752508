import { createClient, type Client } from 'graphql-ws';
import type { Operation } from './operations';
import type { GraphQLResult } from './types';

export type SocketState = 'connecting' | 'connected' | 'closed';

export interface Sink<T> {
  next(result: GraphQLResult<T>): void;
  error(error: unknown): void;
  complete(): void;
}

export interface EventStream {
  subscribe<T>(operation: Operation, variables: Record<string, unknown>, sink: Sink<T>): () => void;
  /** Reports the socket's state; `connected` comes again after every reconnection. */
  onState(listener: (state: SocketState) => void): () => void;
  dispose(): void;
}

/** Reconnection delays: quick enough to pick up a restarted dev server, capped to stay quiet. */
export function retryDelay(retries: number): number {
  return Math.min(500 * 2 ** retries, 3000);
}

const PING_INTERVAL_MS = 15_000;
const PONG_TIMEOUT_MS = 5_000;

/**
 * graphql-transport-ws client that never gives up: a dev server restart or a network blip just
 * means reconnecting. Active subscriptions are re-sent by the client after each reconnection.
 */
export function createEventStream(url: string, webSocketImpl?: unknown): EventStream {
  const listeners = new Set<(state: SocketState) => void>();
  const emit = (state: SocketState) => listeners.forEach((l) => l(state));

  // A connection that has answered one ping is expected to answer the next: a silent one is dead
  // (for instance after the laptop slept) and is dropped so that the retry logic takes over.
  // Servers that never answer pings are left alone.
  let pongSeen = false;
  let pongTimer: ReturnType<typeof setTimeout> | undefined;
  let client: Client;

  client = createClient({
    url,
    webSocketImpl,
    lazy: true,
    retryAttempts: Number.POSITIVE_INFINITY,
    shouldRetry: () => true,
    retryWait: (retries) => new Promise((resolve) => setTimeout(resolve, retryDelay(retries))),
    keepAlive: PING_INTERVAL_MS,
    on: {
      connecting: () => emit('connecting'),
      connected: () => {
        pongSeen = false;
        emit('connected');
      },
      closed: () => {
        clearTimeout(pongTimer);
        emit('closed');
      },
      ping: (received) => {
        if (received || !pongSeen) return;
        clearTimeout(pongTimer);
        pongTimer = setTimeout(() => client.terminate(), PONG_TIMEOUT_MS);
      },
      pong: (received) => {
        if (!received) return;
        pongSeen = true;
        clearTimeout(pongTimer);
      },
    },
  });

  return {
    subscribe<T>(operation: Operation, variables: Record<string, unknown>, sink: Sink<T>) {
      return client.subscribe<T>(
        { operationName: operation.operationName, query: operation.query, variables },
        {
          next: (value) => sink.next(value as GraphQLResult<T>),
          error: (error) => sink.error(error),
          complete: () => sink.complete(),
        },
      );
    },
    onState(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      clearTimeout(pongTimer);
      listeners.clear();
      void client.dispose();
    },
  };
}
