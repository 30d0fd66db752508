import { describe, expect, it } from 'vitest';
import { caretLine, contextLines } from './code';

describe('caretLine', () => {
  it.each([
    ['x = (1 +', 1, '^'],
    ['x = (1 +', 5, '    ^'],
    ['x = (1 +', 9, '        ^'], // one past the end marks the end
    ['\tif x:', 2, '\t^'], // tabs before the column stay tabs
    ['\t\ty = 1 +* 2', 9, '\t\t      ^'],
    ['s = "😀" +', 8, '       ^'], // a character outside the BMP is one column
  ])('%j column %i', (line, column, expected) => {
    expect(caretLine(line, column)).toBe(expected);
  });

  it.each([0, -1, 11, 1.5])('is null for column %s outside the line', (column) => {
    expect(caretLine('x = (1 +', column)).toBeNull();
  });
});

describe('contextLines', () => {
  it('splits at line feeds without an empty last line and drops carriage returns', () => {
    expect(contextLines('a\r\nb\n')).toEqual(['a', 'b']);
    expect(contextLines('')).toEqual(['']);
    expect(contextLines('\n')).toEqual(['']);
    expect(contextLines('a\n\nb')).toEqual(['a', '', 'b']);
  });
});
