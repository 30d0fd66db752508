import { describe, expect, it } from 'vitest';
import { capitalizeFirst, formatNumber, listCountText, parseNumberInput, sliderStep } from './text';

describe('text helpers', () => {
  it.each([
    [0, '0 elements in list'],
    [1, '1 element in list'],
    [2, '2 elements in list'],
    [11, '11 elements in list'],
  ])('listCountText(%i)', (count, expected) => expect(listCountText(count)).toBe(expected));

  it.each([
    ['my app', 'My app'],
    ['My App', 'My App'],
    ['', ''],
    ['élan', 'Élan'],
    ['1st', '1st'],
  ])('capitalizeFirst(%j)', (input, expected) => expect(capitalizeFirst(input)).toBe(expected));

  it.each([
    ['12', 12],
    ['-1.5', -1.5],
    ['1e3', 1000],
    ['', null],
    ['  ', null],
    ['-', null],
    ['abc', null],
    ['Infinity', null],
  ])('parseNumberInput(%j)', (input, expected) => expect(parseNumberInput(input)).toBe(expected));

  it.each([
    [0, 100, 40, 1],
    [0, 50, 2.5, 0.5],
    [0, 1, 0.35, 0.01],
    [1, 5, 3, 0.04],
    [0, 1.5, 1, 0.015],
    [0.1, 0.2, 0.1, 0.001],
    [5, 5, 5, 'any'],
    [10, 0, 5, 'any'],
  ])('sliderStep(%d, %d, %d)', (min, max, value, expected) => expect(sliderStep(min, max, value)).toBe(expected));

  it('formatNumber drops floating-point noise', () => {
    expect(formatNumber(0.1 + 0.2)).toBe('0.3');
    expect(formatNumber(42)).toBe('42');
  });
});
