import type { GraphQLErrorShape, GraphQLResult } from '../graphql/types';
import { formatGraphQLError } from '../graphql/http';
import type { EventStream } from '../graphql/subscription';
import { DEV_STATUS } from './operations';
import type { ActionError, DevStatus } from './types';

export interface DevLoopState {
  /** Null until the server has told anything. */
  status: DevStatus | null;
  /** When the current state began, on the page's clock (milliseconds). */
  stateSince: number;
  /** The last error of each action, by element ID. */
  actionErrors: ReadonlyMap<string, ActionError>;
}

export interface DevLoopDeps {
  events: EventStream;
  now?: () => number;
  logger?: { error(...args: unknown[]): void };
  /** Delay before the n-th (0-based) new subscription after the server ended one. */
  retryDelay?: (attempt: number) => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

type StatusData = { devStatus?: DevStatus | null };

const defaultRetryDelay = (attempt: number) => Math.min(1000 * 2 ** attempt, 5000);
const noErrors: ReadonlyMap<string, ActionError> = new Map();

/**
 * Follows the development server's status of the app (is it starting, running, why does it
 * not load, which actions failed) over the development endpoint. Independent of the session:
 * the status is shown even while no session exists yet.
 */
export class DevLoopController {
  private readonly events: EventStream;
  private readonly now: () => number;
  private readonly logger: { error(...args: unknown[]): void };
  private readonly retryDelay: (attempt: number) => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  private state: DevLoopState = { status: null, stateSince: 0, actionErrors: noErrors };
  private readonly listeners = new Set<() => void>();
  private unsubscribe: (() => void) | null = null;
  private retry: unknown = undefined;
  private attempts = 0;
  private stopped = false;

  constructor(deps: DevLoopDeps) {
    this.events = deps.events;
    this.now = deps.now ?? (() => Date.now());
    this.logger = deps.logger ?? console;
    this.retryDelay = deps.retryDelay ?? defaultRetryDelay;
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  getState(): DevLoopState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.stopped = false;
    this.follow();
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer(this.retry);
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.listeners.clear();
  }

  private follow(): void {
    this.retry = undefined;
    if (this.stopped) return;
    let ended = false;
    const end = (error?: unknown) => {
      if (ended) return;
      ended = true;
      this.unsubscribe = null;
      if (error !== undefined) this.logError(error);
      if (this.stopped) return;
      this.retry = this.setTimer(() => this.follow(), this.retryDelay(this.attempts++));
    };
    this.unsubscribe = this.events.subscribe<StatusData>(DEV_STATUS, {}, {
      next: (result) => this.received(result),
      error: (error) => end(error ?? new Error('subscription failed')),
      complete: () => end(),
    });
  }

  private received(result: GraphQLResult<StatusData>): void {
    for (const error of result.errors ?? []) this.logger.error(formatGraphQLError(error));
    const status = result.data?.devStatus;
    if (!status) return;
    this.attempts = 0;
    this.state = {
      status,
      // Ages, not times, come from the server, so the two clocks never need to agree.
      stateSince: this.now() - status.stateMillis,
      actionErrors: new Map(status.actionErrors.map((e) => [e.elementId, e])),
    };
    for (const listener of this.listeners) listener();
  }

  private logError(error: unknown): void {
    if (Array.isArray(error)) {
      for (const e of error as GraphQLErrorShape[]) this.logger.error(formatGraphQLError(e));
    } else {
      this.logger.error('[Dev status error]:', error);
    }
  }
}
