import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ActionError, AppProblem, DevStatus } from '../devloop/types';
import { button } from '../test/fixtures';
import { ActionErrorsContext } from './context';
import { AppStatusBadge, ProblemPanel } from './dev-loop';
import { ElementTreeView } from './session-view';

afterEach(cleanup);

const syntaxProblem: AppProblem = {
  kind: 'SYNTAX_ERROR',
  title: "A syntax error occurred, loading your app module 'app.py': invalid syntax",
  notes: [{ text: 'The error occurred in "app.py", line 9, column 7:', hint: false }],
  context: '    x = 1 +* 2\n    y = 3',
  line: 9,
  column: 11,
};

describe('ProblemPanel', () => {
  it('shows the offending lines numbered from the error line, with a caret under the column', () => {
    const { container } = render(<ProblemPanel problem={syntaxProblem} />);
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe(syntaxProblem.title);
    expect(screen.getByText(syntaxProblem.notes[0].text).className).toBe('problem-note');
    const source = container.querySelector('.problem-source')!.textContent;
    expect(source).toBe(' 9 │     x = 1 +* 2\n   │           ^\n10 │     y = 3\n');
  });

  it('quotes other contexts as they are, and marks advice apart from the error', () => {
    const problem: AppProblem = {
      kind: 'LOAD_EXCEPTION',
      title: "An unhandled exception of type 'ValueError' was raised loading 'app.py'",
      notes: [{ text: ' * Some of your external dependencies have not been installed', hint: true }],
      context: 'Traceback (most recent call last):\n  File "app.py", line 1\nValueError: bad',
      line: null,
      column: null,
    };
    const { container } = render(<ProblemPanel problem={problem} />);
    expect(container.querySelector('.problem-context')!.textContent).toBe(problem.context);
    expect(container.querySelector('.problem-caret')).toBeNull();
    expect(container.querySelector('.problem-hint')!.textContent).toBe(problem.notes[0].text);
  });

  it('shows no block without context', () => {
    const { container } = render(
      <ProblemPanel problem={{ ...syntaxProblem, kind: 'START_FAILED', title: 'Could not start', notes: [], context: null, line: null, column: null }} />,
    );
    expect(container.querySelector('.problem-context')).toBeNull();
  });
});

describe('AppStatusBadge', () => {
  const status = (extra: Partial<DevStatus>): DevStatus => ({
    state: 'RUNNING',
    stateMillis: 0,
    exitStatus: null,
    problem: null,
    actionErrors: [],
    ...extra,
  });

  it.each([
    [status({ state: 'RUNNING' }), 'Running'],
    [status({ state: 'EXITED', exitStatus: 'exit status 1' }), 'Exited (exit status 1)'],
    [status({ state: 'NOT_RUNNING' }), 'Not running'],
  ])('%j reads %s', (s, text) => {
    render(<AppStatusBadge status={s} since={0} now={() => 0} />);
    expect(screen.getByRole('status').textContent).toBe(text);
  });

  it('counts the seconds of a read that takes longer than one', () => {
    vi.useFakeTimers();
    try {
      let now = 5_000;
      render(<AppStatusBadge status={status({ state: 'STARTING' })} since={4_500} now={() => now} />);
      expect(screen.getByRole('status').textContent).toBe('Starting');
      now = 6_000;
      act(() => void vi.advanceTimersByTime(1000));
      expect(screen.getByRole('status').textContent).toBe('Still loading… 1 s');
      now = 17_600;
      act(() => void vi.advanceTimersByTime(1000));
      expect(screen.getByRole('status').textContent).toBe('Still loading… 13 s');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('action errors', () => {
  const error: ActionError = {
    elementId: '4',
    type: 'ZeroDivisionError',
    message: 'division by zero',
    traceback: 'Traceback (most recent call last):\n  File "app.py", line 9, in divide\nZeroDivisionError: division by zero',
  };
  const ui = (errors: Map<string, ActionError>) => (
    <ActionErrorsContext.Provider value={errors}>
      <ElementTreeView elements={[button('4'), button('5')]} />
    </ActionErrorsContext.Provider>
  );

  it('appear on the card of their action with the traceback folded, and go when cleared', () => {
    const { container, rerender } = render(ui(new Map([['4', error]])));
    const cards = container.querySelectorAll('.card-action');
    expect(cards).toHaveLength(2);
    const note = cards[0].querySelector('.action-error')!;
    expect(note.querySelector('.action-error-head')!.textContent).toBe('ZeroDivisionError: division by zero');
    const details = note.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(details.querySelector('pre')!.textContent).toBe(error.traceback);
    fireEvent.click(details.querySelector('summary')!);
    expect(cards[1].querySelector('.action-error')).toBeNull();

    rerender(ui(new Map()));
    expect(container.querySelector('.action-error')).toBeNull();
  });
});
