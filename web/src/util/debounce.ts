export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface Debounced<A extends unknown[]> {
  (...args: A): void;
  /** Runs the pending call now, if there is one. */
  flush(): void;
  /** Drops the pending call, if there is one. */
  cancel(): void;
  pending(): boolean;
}

/** Trailing debounce: a burst of calls runs `fn` once, with the last arguments, `wait` ms after the last call. */
export function debounce<A extends unknown[]>(
  fn: (...args: A) => void,
  wait: number,
  timers: Timers = globalTimers,
): Debounced<A> {
  let handle: unknown;
  let args: A | undefined;

  const run = () => {
    const pendingArgs = args;
    handle = undefined;
    args = undefined;
    if (pendingArgs) fn(...pendingArgs);
  };

  const debounced = ((...next: A) => {
    args = next;
    if (handle !== undefined) timers.clearTimeout(handle);
    handle = timers.setTimeout(run, wait);
  }) as Debounced<A>;

  debounced.flush = () => {
    if (handle === undefined) return;
    timers.clearTimeout(handle);
    run();
  };
  debounced.cancel = () => {
    if (handle !== undefined) timers.clearTimeout(handle);
    handle = undefined;
    args = undefined;
  };
  debounced.pending = () => handle !== undefined;
  return debounced;
}
