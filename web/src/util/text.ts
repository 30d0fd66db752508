/** "1 element in list", "2 elements in list", "0 elements in list". */
export function listCountText(count: number): string {
  return `${count} ${count === 1 ? 'element' : 'elements'} in list`;
}

/** Upper-cases the first character (code point) and keeps the rest. */
export function capitalizeFirst(text: string): string {
  const first = text.codePointAt(0);
  if (first === undefined) return text;
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + text.slice(head.length);
}

/** A number as a person reads it: no floating-point noise such as 0.30000000000000004. */
export function formatNumber(value: number): string {
  return Number.isFinite(value) ? String(Number(value.toPrecision(12))) : String(value);
}

/** Parses what the user typed into a number field; null when it is not a finite number. */
export function parseNumberInput(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

/**
 * Slider granularity: whole steps when bounds and value are whole and the range is wide enough
 * for them, otherwise a hundredth of the range. A step that the value is not on would make the
 * browser snap the thumb away from the session's value.
 */
export function sliderStep(min: number, max: number, value: number): number | 'any' {
  const span = max - min;
  if (!Number.isFinite(span) || span <= 0) return 'any';
  if (span >= 10 && Number.isInteger(min) && Number.isInteger(max) && Number.isInteger(value)) return 1;
  return Number((span / 100).toPrecision(6));
}
