import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOOL_EVENTS } from './operations';
import { createEventStream, retryDelay, type SocketState } from './subscription';

/** An in-memory socket that speaks just enough graphql-transport-ws to be connected to. */
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static all: FakeSocket[] = [];
  static answerPings = true;

  readyState = FakeSocket.CONNECTING;
  sent: { type: string; [k: string]: unknown }[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  onclose: ((e: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;

  constructor(
    readonly url: string,
    readonly protocol: string,
  ) {
    FakeSocket.all.push(this);
    setTimeout(() => {
      this.readyState = FakeSocket.OPEN;
      this.onopen?.();
    }, 0);
  }

  send(data: string) {
    const message = JSON.parse(data);
    this.sent.push(message);
    if (message.type === 'connection_init') this.deliver({ type: 'connection_ack' });
    if (message.type === 'ping' && FakeSocket.answerPings) this.deliver({ type: 'pong' });
  }

  deliver(message: object) {
    setTimeout(() => this.onmessage?.({ data: JSON.stringify(message) }), 0);
  }

  close(code = 1000, reason = '') {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({ code, reason, wasClean: true });
  }

  pings() {
    return this.sent.filter((m) => m.type === 'ping').length;
  }
}

describe('createEventStream', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    FakeSocket.answerPings = true;
  });
  afterEach(() => vi.useRealTimers());

  function open() {
    const stream = createEventStream('ws://localhost:7001/query', FakeSocket);
    const states: SocketState[] = [];
    stream.onState((s) => states.push(s));
    const next = vi.fn();
    stream.subscribe(TOOL_EVENTS, { toolSessionId: '0', clientId: 'me' }, { next, error: vi.fn(), complete: vi.fn() });
    return { stream, states, next };
  }

  it('connects with the subprotocol, subscribes and passes events on', async () => {
    const { stream, states, next } = open();
    await vi.advanceTimersByTimeAsync(10);
    const socket = FakeSocket.all[0];
    expect([socket.url, socket.protocol]).toEqual(['ws://localhost:7001/query', 'graphql-transport-ws']);
    expect(states).toEqual(['connecting', 'connected']);
    const subscribe = socket.sent.find((m) => m.type === 'subscribe')!;
    expect(subscribe.payload).toMatchObject({ operationName: 'TOOL_EVENTS', variables: { toolSessionId: '0', clientId: 'me' } });

    const payload = { data: { toolSessionEvent: { __typename: 'ToolSessionElementAdded', element: null } } };
    socket.deliver({ id: subscribe.id, type: 'next', payload });
    await vi.advanceTimersByTimeAsync(1);
    expect(next).toHaveBeenCalledWith(payload);
    stream.dispose();
  });

  it('reconnects and subscribes again after the server goes away', async () => {
    const { stream, states } = open();
    await vi.advanceTimersByTimeAsync(10);
    FakeSocket.all[0].close(1001, 'Going away');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(states.slice(0, 4)).toEqual(['connecting', 'connected', 'closed', 'connecting']);
    expect(states.at(-1)).toBe('connected');
    expect(FakeSocket.all).toHaveLength(2);
    expect(FakeSocket.all[1].sent.some((m) => m.type === 'subscribe')).toBe(true);
    stream.dispose();
  });

  it('drops a connection that stops answering pings', async () => {
    const { stream, states } = open();
    await vi.advanceTimersByTimeAsync(16_000);
    expect(FakeSocket.all[0].pings()).toBe(1);
    FakeSocket.answerPings = false;
    await vi.advanceTimersByTimeAsync(15_000 + 5_000);
    expect(states).toContain('closed');
    stream.dispose();
  });

  it('leaves alone a server that never answers pings', async () => {
    FakeSocket.answerPings = false;
    const { stream, states } = open();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(states).toEqual(['connecting', 'connected']);
    expect(FakeSocket.all).toHaveLength(1);
    stream.dispose();
  });

  it.each([
    [0, 500],
    [1, 1000],
    [2, 2000],
    [3, 3000],
    [30, 3000],
  ])('retry %i waits %i ms', (retries, ms) => expect(retryDelay(retries)).toBe(ms));
});
