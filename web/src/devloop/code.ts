/**
 * The line to print under `line` so that its caret stands under `column` (counted from 1):
 * tabs before the column are kept, so the caret lines up however wide the page draws a tab.
 * Null when the column lies outside the line (one past its end marks the end).
 */
export function caretLine(line: string, column: number): string | null {
  const chars = Array.from(line);
  if (!Number.isInteger(column) || column < 1 || column > chars.length + 1) return null;
  const lead = chars
    .slice(0, column - 1)
    .map((c) => (c === '\t' ? '\t' : ' '))
    .join('');
  return `${lead}^`;
}

/** Lines of a context block; a final line feed does not make an extra empty line. */
export function contextLines(context: string): string[] {
  const lines = context.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines.map((l) => l.replace(/\r$/, ''));
}
