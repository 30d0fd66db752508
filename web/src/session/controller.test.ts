import { describe, expect, it, vi } from 'vitest';
import { NetworkError, type GraphQLRequester } from '../graphql/http';
import type { Operation } from '../graphql/operations';
import type { EventStream, Sink, SocketState } from '../graphql/subscription';
import type { Element, GraphQLResult } from '../graphql/types';
import { container, number, session, slider, text } from '../test/fixtures';
import { NETWORK_ERROR_NOTICE, SessionController } from './controller';

interface Call {
  name: string;
  variables: Record<string, unknown>;
  resolve(result: GraphQLResult<unknown>): void;
  reject(error: unknown): void;
}

/** Requests wait until the test answers them, so in-flight states can be observed. */
function fakeApi() {
  const calls: Call[] = [];
  const api: GraphQLRequester = {
    request<T>(op: Operation, variables: Record<string, unknown>) {
      return new Promise<GraphQLResult<T>>((resolve, reject) => {
        calls.push({ name: op.operationName, variables, resolve: resolve as Call['resolve'], reject });
      });
    },
  };
  const next = (name: string) => {
    const i = calls.findIndex((c) => c.name === name);
    if (i < 0) throw new Error(`no pending ${name}; pending: ${calls.map((c) => c.name).join(', ')}`);
    return calls.splice(i, 1)[0];
  };
  return { api, calls, next };
}

function fakeEvents() {
  const subscriptions: { name: string; variables: Record<string, unknown>; sink: Sink<unknown>; closed: boolean }[] = [];
  const stateListeners = new Set<(s: SocketState) => void>();
  const events: EventStream = {
    subscribe(op, variables, sink) {
      const sub = { name: op.operationName, variables, sink: sink as Sink<unknown>, closed: false };
      subscriptions.push(sub);
      return () => void (sub.closed = true);
    },
    onState(listener) {
      stateListeners.add(listener);
      return () => stateListeners.delete(listener);
    },
    dispose() {},
  };
  const socket = (s: SocketState) => stateListeners.forEach((l) => l(s));
  return { events, subscriptions, socket };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(elements: Element[] = [container('A'), number('1', 5, 'A'), text('2', 'hi'), slider('3', 2, 0, 10)]) {
  const api = fakeApi();
  const ev = fakeEvents();
  const logger = { log: vi.fn(), error: vi.fn() };
  const timers: { fn: () => void; ms: number }[] = [];
  const controller = new SessionController({
    api: api.api,
    events: ev.events,
    logger,
    retryDelay: (n) => 100 * (n + 1),
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {},
  });
  const runTimers = () => timers.splice(0).forEach((t) => t.fn());
  const element = (id: string) => controller.getState().session?.allElements.find((e) => e.id === id);

  /** Starts and answers the first session read. */
  const started = async () => {
    controller.start();
    api.next('GET_TOOL_SESSION').resolve({ data: { toolSession: session(elements, { clientID: 'me' }) } });
    await flush();
    ev.socket('connecting');
    ev.socket('connected');
  };
  return { controller, api, ev, logger, timers, runTimers, element, started };
}

describe('SessionController start-up', () => {
  it('reads session "0", then subscribes with the returned client ID', async () => {
    const t = setup();
    t.controller.start();
    expect(t.api.calls.map((c) => [c.name, c.variables])).toEqual([['GET_TOOL_SESSION', { id: '0' }]]);
    expect(t.ev.subscriptions).toHaveLength(0);
    expect(t.controller.getState().session).toBeNull();

    t.api.next('GET_TOOL_SESSION').resolve({ data: { toolSession: session([], { clientID: 'abc-123' }) } });
    await flush();
    expect(t.ev.subscriptions.map((s) => [s.name, s.variables])).toEqual([['TOOL_EVENTS', { toolSessionId: '0', clientId: 'abc-123' }]]);
    expect(t.controller.getState()).toMatchObject({ loading: false, syncing: false, notice: null });
    expect(t.controller.getState().session?.title).toBe('demo app');
  });

  it('keeps asking while no session exists, logging the GraphQL errors', async () => {
    const t = setup();
    t.controller.start();
    t.api.next('GET_TOOL_SESSION').resolve({ data: null, errors: [{ message: 'session not created yet', path: ['toolSession'] }] });
    await flush();
    expect(t.controller.getState().session).toBeNull();
    expect(t.logger.error).toHaveBeenCalledWith(expect.stringContaining('session not created yet'));
    expect(t.ev.subscriptions).toHaveLength(0);

    t.runTimers();
    t.api.next('GET_TOOL_SESSION').resolve({ data: { toolSession: session([number('1', 1)]) } });
    await flush();
    expect(t.controller.getState().session?.allElements).toHaveLength(1);
    expect(t.ev.subscriptions).toHaveLength(1);
  });

  it('shows the network notice when the server is unreachable, and clears it once a read succeeds', async () => {
    const t = setup();
    t.controller.start();
    t.api.next('GET_TOOL_SESSION').reject(new NetworkError('Failed to reach /query'));
    await flush();
    expect(t.controller.getState().notice).toEqual({
      title: 'A network error happened',
      text: 'We are investigating this issue. Please try again later.',
    });
    expect(t.logger.error).toHaveBeenCalledWith(expect.stringContaining('[Network error]'));

    t.runTimers();
    t.api.next('GET_TOOL_SESSION').resolve({ data: { toolSession: session([]) } });
    await flush();
    expect(t.controller.getState().notice).toBeNull();
  });
});

describe('SessionController events', () => {
  it('applies subscription events to the held session', async () => {
    const t = setup();
    await t.started();
    const sink = t.ev.subscriptions[0].sink;
    sink.next({ data: { toolSessionEvent: { __typename: 'ToolSessionElementAdded', element: number('9', 3) } } });
    sink.next({ data: { toolSessionEvent: { __typename: 'ToolSessionElementRemoved', element: container('A') } } });
    sink.next({ data: { toolSessionEvent: { __typename: 'ToolSessionElementUpdated', element: text('2', 'there') } } });
    sink.next({ data: null });
    expect(t.controller.getState().session?.allElements.map((e) => e.id)).toEqual(['1', '2', '3', '9']);
    expect(t.element('2')).toMatchObject({ textValue: 'there' });
    expect(t.logger.log).toHaveBeenCalledWith('No subscription data found on event');
  });

  it('re-reads the session after a reconnection, keeping the first client ID', async () => {
    const t = setup();
    await t.started();
    t.ev.socket('closed');
    expect(t.controller.getState().connection).toBe('reconnecting');
    t.ev.socket('connecting');
    expect(t.controller.getState().connection).toBe('reconnecting');
    t.ev.socket('connected');
    expect(t.controller.getState()).toMatchObject({ connection: 'connected', loading: true });

    t.api.next('GET_TOOL_SESSION').resolve({ data: { toolSession: session([text('7', 'new')], { clientID: 'other' }) } });
    await flush();
    expect(t.controller.getState().session?.allElements.map((e) => e.id)).toEqual(['7']);
    expect(t.controller.getState().loading).toBe(false);
    expect(t.ev.subscriptions).toHaveLength(1);

    t.controller.triggerAction('7');
    expect(t.api.calls[0].variables).toMatchObject({ clientId: 'me' });
  });

  it('subscribes again, with the same client ID, when the server ends the stream with an error', async () => {
    const t = setup();
    await t.started();
    t.ev.subscriptions[0].sink.error([{ message: 'session not created yet' }]);
    expect(t.logger.error).toHaveBeenCalledWith(expect.stringContaining('session not created yet'));
    expect(t.ev.subscriptions).toHaveLength(1);
    t.runTimers();
    expect(t.ev.subscriptions.map((s) => s.variables)).toEqual([
      { toolSessionId: '0', clientId: 'me' },
      { toolSessionId: '0', clientId: 'me' },
    ]);
  });

  it('stop() ends the subscription and schedules nothing more', async () => {
    const t = setup();
    await t.started();
    t.controller.stop();
    expect(t.ev.subscriptions[0].closed).toBe(true);
    t.ev.subscriptions[0].sink.complete();
    expect(t.timers).toHaveLength(0);
  });
});

describe('SessionController updates', () => {
  it('shows the new value at once, syncs, then takes the server answer', async () => {
    const t = setup();
    await t.started();
    const done = t.controller.updateElement({ elementID: '3', sliderValue: 7 });
    expect(t.element('3')).toEqual({ ...slider('3', 7, 0, 10) });
    expect(t.controller.getState().syncing).toBe(true);

    const call = t.api.next('UPDATE_TOOL_ELEMENT');
    expect(call.variables).toEqual({ clientId: 'me', toolSessionId: '0', element: { elementID: '3', sliderValue: 7 } });
    call.resolve({ data: { elementUpdate: slider('3', 7.5, 0, 10) } });
    await done;
    expect(t.element('3')).toMatchObject({ sliderValue: 7.5 });
    expect(t.controller.getState().syncing).toBe(false);
  });

  it('stays syncing until every update in flight has ended', async () => {
    const t = setup();
    await t.started();
    const a = t.controller.updateElement({ elementID: '1', numberValue: 6, textValue: null });
    const b = t.controller.updateElement({ elementID: '2', numberValue: null, textValue: 'yo' });
    t.api.next('UPDATE_TOOL_ELEMENT').resolve({ data: { elementUpdate: number('1', 6, 'A') } });
    await a;
    expect(t.controller.getState().syncing).toBe(true);
    expect(t.element('2')).toMatchObject({ textValue: 'yo' });
    t.api.next('UPDATE_TOOL_ELEMENT').resolve({ data: { elementUpdate: text('2', 'yo') } });
    await b;
    expect(t.controller.getState().syncing).toBe(false);
  });

  it.each([
    ['a GraphQL error', (c: Call) => c.resolve({ data: null, errors: [{ message: 'number element 1 update missing value' }] }), null],
    ['a network error', (c: Call) => c.reject(new NetworkError('down')), NETWORK_ERROR_NOTICE],
  ])('after %s, drops the optimistic value and stops syncing', async (_, answer, notice) => {
    const t = setup();
    await t.started();
    const done = t.controller.updateElement({ elementID: '1', numberValue: 99, textValue: null });
    expect(t.element('1')).toMatchObject({ numberValue: 99 });
    answer(t.api.next('UPDATE_TOOL_ELEMENT'));
    await done;
    expect(t.element('1')).toMatchObject({ numberValue: 5 });
    expect(t.controller.getState()).toMatchObject({ syncing: false, notice });
    expect(t.logger.error).toHaveBeenCalled();
  });

  it('an event arriving during an update shows once the update has ended', async () => {
    const t = setup();
    await t.started();
    const done = t.controller.updateElement({ elementID: '2', numberValue: null, textValue: 'mine' });
    t.ev.subscriptions[0].sink.next({ data: { toolSessionEvent: { __typename: 'ToolSessionElementAdded', element: number('8', 0) } } });
    expect(t.controller.getState().session?.allElements.map((e) => e.id)).toEqual(['A', '1', '2', '3', '8']);
    expect(t.element('2')).toMatchObject({ textValue: 'mine' });
    t.api.next('UPDATE_TOOL_ELEMENT').reject(new NetworkError('down'));
    await done;
    expect(t.element('2')).toMatchObject({ textValue: 'hi' });
    expect(t.element('8')).toBeDefined();
  });

  it('triggers an action with the element id and client ID', async () => {
    const t = setup();
    await t.started();
    const done = t.controller.triggerAction('4');
    const call = t.api.next('TRIGGER_ACTION');
    expect(call.variables).toEqual({ toolSessionId: '0', clientId: 'me', actionElementId: '4' });
    call.resolve({ data: { elementTrigger: { id: '4' } } });
    await expect(done).resolves.toBeUndefined();
    expect(t.controller.getState().syncing).toBe(false);
  });
});
