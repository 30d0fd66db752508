import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { debounce } from '../util/debounce';

/** Edits reach the server only after this long without a further change. */
export const UPDATE_DEBOUNCE_MS = 150;

export interface EditableOptions<L, S> {
  /** The local (input) form of a session value. */
  toLocal(value: S): L;
  /** Whether the local value already stands for the session value (no reset needed). */
  matches(local: L, value: S): boolean;
  /** Sends the settled local value. */
  send(local: L): void;
}

/**
 * A widget's local copy of an element value. Changes show at once and are sent once they settle;
 * a new value from the session replaces the local one (and drops a send still waiting), unless it
 * is the echo of this widget's own last send.
 */
export function useEditableValue<L, S>(sessionValue: S, options: EditableOptions<L, S>): [L, (next: L) => void] {
  const [local, setLocal] = useState<L>(() => options.toLocal(sessionValue));
  const localRef = useRef(local);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  // The value most recently sent, until the session has shown a value after it. The session
  // echoing it back must not undo what the user typed since.
  const lastSent = useRef<{ value: L } | null>(null);
  const send = useMemo(
    () =>
      debounce((value: L) => {
        lastSent.current = { value };
        optionsRef.current.send(value);
      }, UPDATE_DEBOUNCE_MS),
    [],
  );
  // An edit made just before the widget goes away is still delivered.
  useEffect(() => () => send.flush(), [send]);

  const seen = useRef(sessionValue);
  useEffect(() => {
    if (Object.is(seen.current, sessionValue)) return;
    seen.current = sessionValue;
    const sent = lastSent.current;
    lastSent.current = null;
    const { matches } = optionsRef.current;
    if (matches(localRef.current, sessionValue) || (sent && matches(sent.value, sessionValue))) return;
    send.cancel();
    localRef.current = optionsRef.current.toLocal(sessionValue);
    setLocal(localRef.current);
  }, [sessionValue, send]);

  const change = (next: L) => {
    localRef.current = next;
    setLocal(next);
    send(next);
  };
  return [local, change];
}
