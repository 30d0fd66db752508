import { describe, expect, it, vi } from 'vitest';
import type { Sink } from '../graphql/subscription';
import type { EventStream } from '../graphql/subscription';
import { DevLoopController } from './controller';
import type { DevStatus } from './types';

function fakeEvents() {
  const subscriptions: { name: string; sink: Sink<unknown>; closed: boolean }[] = [];
  const events: EventStream = {
    subscribe(op, _variables, sink) {
      const sub = { name: op.operationName, sink: sink as Sink<unknown>, closed: false };
      subscriptions.push(sub);
      return () => void (sub.closed = true);
    },
    onState: () => () => {},
    dispose() {},
  };
  return { events, subscriptions };
}

function status(extra: Partial<DevStatus> = {}): DevStatus {
  return { state: 'RUNNING', stateMillis: 0, exitStatus: null, problem: null, actionErrors: [], ...extra };
}

function setup() {
  const ev = fakeEvents();
  const timers: { fn: () => void; ms: number }[] = [];
  let now = 10_000;
  const logger = { error: vi.fn() };
  const controller = new DevLoopController({
    events: ev.events,
    now: () => now,
    logger,
    retryDelay: (n) => 100 * (n + 1),
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => {},
  });
  const send = (s: DevStatus) => ev.subscriptions.at(-1)!.sink.next({ data: { devStatus: s } });
  return { controller, ev, timers, logger, send, setNow: (t: number) => (now = t) };
}

describe('DevLoopController', () => {
  it('follows the status, dating the state by its age on the server', () => {
    const { controller, ev, send } = setup();
    const seen: (DevStatus | null)[] = [];
    controller.subscribe(() => seen.push(controller.getState().status));
    controller.start();
    expect(ev.subscriptions.map((s) => s.name)).toEqual(['DEV_STATUS']);
    expect(controller.getState().status).toBeNull();

    send(status({ state: 'STARTING', stateMillis: 2500 }));
    expect(controller.getState().stateSince).toBe(7500);
    send(
      status({
        actionErrors: [
          { elementId: '3', type: 'ValueError', message: 'bad', traceback: 'tb' },
          { elementId: '9', type: 'KeyError', message: 'k', traceback: '' },
        ],
      }),
    );
    const state = controller.getState();
    expect(state.status?.state).toBe('RUNNING');
    expect(state.actionErrors.get('3')?.message).toBe('bad');
    expect(state.actionErrors.get('9')?.type).toBe('KeyError');
    expect(seen).toHaveLength(2);
  });

  it('subscribes again after the server ended the stream, and logs what went wrong', () => {
    const { controller, ev, timers, logger, send } = setup();
    controller.start();
    ev.subscriptions[0].sink.error([{ message: 'no such endpoint' }]);
    expect(logger.error).toHaveBeenCalledWith(expect.stringContaining('no such endpoint'));
    expect(timers.map((t) => t.ms)).toEqual([100]);
    timers.shift()!.fn();
    ev.subscriptions[1].sink.complete();
    expect(timers.map((t) => t.ms)).toEqual([200]);
    timers.shift()!.fn();
    send(status());
    ev.subscriptions[2].sink.complete();
    expect(timers.map((t) => t.ms)).toEqual([100]);
  });

  it('a result without data changes nothing; stop ends the subscription for good', () => {
    const { controller, ev, timers } = setup();
    const listener = vi.fn();
    controller.subscribe(listener);
    controller.start();
    ev.subscriptions[0].sink.next({ errors: [{ message: 'boom' }] });
    expect(listener).not.toHaveBeenCalled();
    controller.stop();
    expect(ev.subscriptions[0].closed).toBe(true);
    ev.subscriptions[0].sink.complete();
    expect(timers).toEqual([]);
  });
});
