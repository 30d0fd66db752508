import { useEffect, useState } from 'preact/hooks';
import { caretLine, contextLines } from '../devloop/code';
import type { ActionError, AppProblem, DevStatus } from '../devloop/types';
import { Spinner } from './icons';

/** A read that takes longer than this is shown with its running time. */
export const SLOW_READ_MS = 1000;

/** The page's clock, ticking every second while `active`. */
function useNow(active: boolean, now: () => number): number {
  const [time, setTime] = useState(now);
  useEffect(() => {
    if (!active) return;
    setTime(now());
    const timer = setInterval(() => setTime(now()), 1000);
    return () => clearInterval(timer);
  }, [active, now]);
  return active ? time : now();
}

export function stateText(status: DevStatus, elapsedMs: number): string {
  switch (status.state) {
    case 'STARTING':
      return elapsedMs > SLOW_READ_MS ? `Still loading… ${Math.floor(elapsedMs / 1000)} s` : 'Starting';
    case 'RUNNING':
      return 'Running';
    case 'EXITED':
      return `Exited (${status.exitStatus ?? 'exit status unknown'})`;
    case 'NOT_RUNNING':
      return 'Not running';
  }
}

const defaultNow = () => Date.now();

/** Whether the app process is (re)starting, runs or has ended. */
export function AppStatusBadge({ status, since, now = defaultNow }: { status: DevStatus; since: number; now?: () => number }) {
  const starting = status.state === 'STARTING';
  const time = useNow(starting, now);
  return (
    <span class={`app-state app-state-${status.state.toLowerCase()}`} role="status" aria-live="polite">
      {starting ? <Spinner /> : <span class="app-state-dot" aria-hidden="true" />}
      {stateText(status, time - since)}
    </span>
  );
}

function Context({ problem }: { problem: AppProblem }) {
  if (problem.context === null) return null;
  const lines = contextLines(problem.context);
  const first = problem.line;
  if (first === null) {
    return <pre class="problem-context">{lines.join('\n')}</pre>;
  }
  // Source lines, numbered from the line the error is on; the caret goes under its column.
  const caret = problem.column === null ? null : caretLine(lines[0] ?? '', problem.column);
  const width = String(first + lines.length - 1).length;
  const gutter = (n: number | null) => (n === null ? ''.padStart(width) : String(n).padStart(width));
  const rows = lines.map((line, i) => (
    <span class="problem-line" key={`l${i}`}>
      <span class="problem-gutter">{gutter(first + i)} │ </span>
      {line}
      {'\n'}
    </span>
  ));
  if (caret !== null) {
    rows.splice(
      1,
      0,
      <span class="problem-caret" key="caret">
        <span class="problem-gutter">{gutter(null)} │ </span>
        {caret}
        {'\n'}
      </span>,
    );
  }
  return <pre class="problem-context problem-source">{rows}</pre>;
}

/** Why the app file does not load or start: the console's message, laid over the session. */
export function ProblemPanel({ problem }: { problem: AppProblem }) {
  return (
    <section class="problem" role="alert" aria-labelledby="problem-title">
      <h2 class="problem-title" id="problem-title">
        {problem.title}
      </h2>
      {problem.notes.map((note, i) => (
        <p key={i} class={note.hint ? 'problem-hint' : 'problem-note'}>
          {note.text}
        </p>
      ))}
      <Context problem={problem} />
      <p class="problem-foot muted">The page shows the app as it was last loaded. Save a fix to reload it.</p>
    </section>
  );
}

/** The exception an action raised, under its card until the action runs again without one. */
export function ActionErrorNote({ error }: { error: ActionError }) {
  return (
    <div class="action-error" role="alert">
      <p class="action-error-head">
        <strong>{error.type}</strong>
        {error.message !== '' && `: ${error.message}`}
      </p>
      {error.traceback !== '' && (
        <details class="action-error-trace">
          <summary>Traceback</summary>
          <pre>{error.traceback}</pre>
        </details>
      )}
    </div>
  );
}
