import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { debounce } from './debounce';

describe('debounce', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs once with the last arguments, 150 ms after the last call of a burst', () => {
    const fn = vi.fn();
    const d = debounce(fn, 150);
    d('1');
    vi.advanceTimersByTime(100);
    d('12');
    vi.advanceTimersByTime(149);
    d('123');
    vi.advanceTimersByTime(149);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(fn).toHaveBeenCalledWith('123');
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it('separate bursts send separately', () => {
    const fn = vi.fn();
    const d = debounce(fn, 150);
    d(1);
    vi.advanceTimersByTime(150);
    d(2);
    vi.advanceTimersByTime(150);
    expect(fn.mock.calls).toEqual([[1], [2]]);
  });

  it('flush runs the pending call at once; cancel drops it', () => {
    const fn = vi.fn();
    const d = debounce(fn, 150);
    d('a');
    expect(d.pending()).toBe(true);
    d.flush();
    expect(fn.mock.calls).toEqual([['a']]);
    expect(d.pending()).toBe(false);
    d.flush();
    d('b');
    d.cancel();
    vi.advanceTimersByTime(500);
    expect(fn.mock.calls).toEqual([['a']]);
  });
});
