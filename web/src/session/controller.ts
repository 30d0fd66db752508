import { formatGraphQLError, NetworkError, type GraphQLRequester } from '../graphql/http';
import { GET_TOOL_SESSION, TOOL_EVENTS, TRIGGER_ACTION, UPDATE_TOOL_ELEMENT } from '../graphql/operations';
import type { EventStream, SocketState } from '../graphql/subscription';
import type { Element, ElementInput, GraphQLErrorShape, GraphQLResult, ToolSession } from '../graphql/types';
import { applySessionEvent, replaceElement, type EventPayload } from './events';
import { optimisticElement } from './optimistic';

/** The dev server holds exactly one session. */
export const TOOL_SESSION_ID = '0';

export interface Notice {
  title: string;
  text: string;
}

export const NETWORK_ERROR_NOTICE: Notice = {
  title: 'A network error happened',
  text: 'We are investigating this issue. Please try again later.',
};

export type ConnectionState = 'connecting' | 'connected' | 'reconnecting';

export interface ViewState {
  /** The held session with pending optimistic updates laid over it; null until one is read. */
  session: ToolSession | null;
  /** A session read is in flight. */
  loading: boolean;
  /** Some element update is in flight. */
  syncing: boolean;
  connection: ConnectionState;
  notice: Notice | null;
}

export interface Logger {
  log(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface ControllerDeps {
  api: GraphQLRequester;
  events: EventStream;
  logger?: Logger;
  /** Delay before the n-th retry (0-based) of a failed session read or subscription. */
  retryDelay?: (attempt: number) => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

type SessionData = { toolSession?: ToolSession | null };
type UpdateData = { elementUpdate?: Element | null };
type TriggerData = { elementTrigger?: { id: string } | null };

const defaultRetryDelay = (attempt: number) => Math.min(1000 * 2 ** attempt, 5000);

/**
 * Holds the page's session and talks to the server. Components read `getState()` and call
 * `updateElement`/`triggerAction`; everything else (start-up, events, reconnection) happens here.
 */
export class SessionController {
  private readonly api: GraphQLRequester;
  private readonly events: EventStream;
  private readonly logger: Logger;
  private readonly retryDelay: (attempt: number) => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  private base: ToolSession | null = null;
  private clientId: string | null = null;
  private readonly optimistic = new Map<number, Element>();
  private nextMutation = 0;
  private inFlightUpdates = 0;
  private readsInFlight = 0;
  private connection: ConnectionState = 'connecting';
  private everConnected = false;
  private notice: Notice | null = null;

  private unsubscribeEvents: (() => void) | null = null;
  private unlistenSocket: (() => void) | null = null;
  private readRetry: unknown = undefined;
  private readAttempts = 0;
  private subscribeRetry: unknown = undefined;
  private subscribeAttempts = 0;
  private stopped = false;

  private readonly listeners = new Set<() => void>();
  private state: ViewState;

  constructor(deps: ControllerDeps) {
    this.api = deps.api;
    this.events = deps.events;
    this.logger = deps.logger ?? console;
    this.retryDelay = deps.retryDelay ?? defaultRetryDelay;
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>));
    this.state = this.computeState();
  }

  getState(): ViewState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.unlistenSocket = this.events.onState((s) => this.onSocketState(s));
    void this.readSession();
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer(this.readRetry);
    this.clearTimer(this.subscribeRetry);
    this.unsubscribeEvents?.();
    this.unsubscribeEvents = null;
    this.unlistenSocket?.();
    this.listeners.clear();
  }

  dismissNotice(): void {
    this.notice = null;
    this.emit();
  }

  /** Sends one element update; the element shows the new value until the server has answered. */
  async updateElement(input: ElementInput): Promise<void> {
    const clientId = this.clientId;
    const shown = this.state.session?.allElements.find((e) => e.id === input.elementID);
    if (clientId === null || !shown) return;

    const key = this.nextMutation++;
    this.optimistic.set(key, optimisticElement(shown, input));
    this.inFlightUpdates++;
    this.emit();
    try {
      const result = await this.api.request<UpdateData>(UPDATE_TOOL_ELEMENT, {
        clientId,
        toolSessionId: TOOL_SESSION_ID,
        element: input,
      });
      this.logErrors(result);
      const updated = result.data?.elementUpdate;
      if (updated && this.base) {
        this.base = { ...this.base, allElements: replaceElement(this.base.allElements, updated) };
      }
      this.succeeded();
    } catch (error) {
      this.failed(error);
    } finally {
      this.optimistic.delete(key);
      this.inFlightUpdates--;
      this.emit();
    }
  }

  /** Presses an action element. Resolves when the server has answered, successfully or not. */
  async triggerAction(elementId: string): Promise<void> {
    const clientId = this.clientId;
    if (clientId === null) return;
    try {
      const result = await this.api.request<TriggerData>(TRIGGER_ACTION, {
        toolSessionId: TOOL_SESSION_ID,
        clientId,
        actionElementId: elementId,
      });
      this.logErrors(result);
      this.succeeded();
    } catch (error) {
      this.failed(error);
    }
    this.emit();
  }

  private async readSession(): Promise<void> {
    this.clearTimer(this.readRetry);
    this.readRetry = undefined;
    this.readsInFlight++;
    this.emit();
    let session: ToolSession | null | undefined;
    try {
      const result = await this.api.request<SessionData>(GET_TOOL_SESSION, { id: TOOL_SESSION_ID });
      this.logErrors(result);
      session = result.data?.toolSession;
      this.succeeded();
    } catch (error) {
      this.failed(error);
    } finally {
      this.readsInFlight--;
    }
    if (this.stopped) return;

    if (session) {
      this.base = session;
      this.readAttempts = 0;
      // The first client ID is kept for the page's whole life, also across re-reads.
      if (this.clientId === null) {
        this.clientId = session.clientID;
        this.subscribeEvents();
      }
    } else {
      // Until a session exists (the app is still being read, or the server is down) keep asking.
      this.readRetry = this.setTimer(() => void this.readSession(), this.retryDelay(this.readAttempts++));
    }
    this.emit();
  }

  private subscribeEvents(): void {
    this.clearTimer(this.subscribeRetry);
    this.subscribeRetry = undefined;
    if (this.stopped || this.clientId === null) return;

    let ended = false;
    const end = (error?: unknown) => {
      if (ended) return;
      ended = true;
      this.unsubscribeEvents = null;
      if (error !== undefined) this.logSubscriptionError(error);
      if (this.stopped) return;
      // The server ended the stream (it restarted before the app was read, for instance).
      // Subscribing again opens a new socket, and its `connected` re-reads the session.
      this.subscribeRetry = this.setTimer(() => this.subscribeEvents(), this.retryDelay(this.subscribeAttempts++));
    };

    this.unsubscribeEvents = this.events.subscribe<EventPayload['data']>(
      TOOL_EVENTS,
      { toolSessionId: TOOL_SESSION_ID, clientId: this.clientId },
      {
        next: (payload) => {
          this.subscribeAttempts = 0;
          this.logErrors(payload);
          if (!this.base) return;
          const next = applySessionEvent(this.base, payload as EventPayload, (m) => this.logger.log(m));
          if (next !== this.base) {
            this.base = next;
            this.emit();
          }
        },
        error: (error) => end(error ?? new Error('subscription failed')),
        complete: () => end(),
      },
    );
  }

  private onSocketState(socket: SocketState): void {
    if (socket === 'connected') {
      const reconnected = this.everConnected;
      this.everConnected = true;
      this.connection = 'connected';
      // Events sent while the socket was down are lost; the session itself is the truth.
      if (reconnected) void this.readSession();
    } else if (socket === 'closed') {
      this.connection = this.everConnected ? 'reconnecting' : 'connecting';
    } else if (!this.everConnected) {
      this.connection = 'connecting';
    }
    this.emit();
  }

  private logErrors(result: GraphQLResult<unknown>): void {
    for (const error of result.errors ?? []) this.logger.error(formatGraphQLError(error));
  }

  private logSubscriptionError(error: unknown): void {
    if (Array.isArray(error)) {
      for (const e of error as GraphQLErrorShape[]) this.logger.error(formatGraphQLError(e));
    } else {
      this.logger.error('[Subscription error]:', error);
    }
  }

  private succeeded(): void {
    // A notice describes a present trouble; once requests go through again it has gone.
    if (this.notice === NETWORK_ERROR_NOTICE) this.notice = null;
  }

  private failed(error: unknown): void {
    if (error instanceof NetworkError) {
      this.logger.error(`[Network error]: ${error.message}`);
      this.notice = NETWORK_ERROR_NOTICE;
    } else {
      this.logger.error(error);
    }
  }

  private computeState(): ViewState {
    let session = this.base;
    if (session && this.optimistic.size > 0) {
      let elements = session.allElements;
      for (const element of this.optimistic.values()) elements = replaceElement(elements, element);
      session = { ...session, allElements: elements };
    }
    return {
      session,
      loading: this.readsInFlight > 0,
      syncing: this.inFlightUpdates > 0,
      connection: this.connection,
      notice: this.notice,
    };
  }

  private emit(): void {
    this.state = this.computeState();
    for (const listener of this.listeners) listener();
  }
}
