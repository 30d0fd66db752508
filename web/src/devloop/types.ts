// What the development server tells the page about the dev loop, beside the session itself.

export type AppState = 'STARTING' | 'RUNNING' | 'EXITED' | 'NOT_RUNNING';

export type AppProblemKind =
  | 'SYNTAX_ERROR'
  | 'MODULE_NOT_FOUND'
  | 'APP_NOT_FOUND'
  | 'LOAD_EXCEPTION'
  | 'READER_FAILED'
  | 'UNREADABLE_ANSWER'
  | 'START_FAILED';

export interface AppProblemNote {
  text: string;
  /** Advice rather than part of the error. */
  hint: boolean;
}

/** Why the app file does not load or start, as the console says it. */
export interface AppProblem {
  kind: AppProblemKind;
  title: string;
  notes: AppProblemNote[];
  /** Source lines, a traceback or the reader's output. */
  context: string | null;
  /** Syntax errors: the line of the context's first line, and the column (from 1) in it. */
  line: number | null;
  column: number | null;
}

export interface ActionError {
  elementId: string;
  type: string;
  message: string;
  traceback: string;
}

export interface DevStatus {
  state: AppState;
  /** How long the state had lasted when the server sent it. */
  stateMillis: number;
  exitStatus: string | null;
  problem: AppProblem | null;
  actionErrors: ActionError[];
}
