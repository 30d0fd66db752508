import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ErrorBoundary } from '../app';
import type { Element } from '../graphql/types';
import { button, container, el, html, list, number, session, slider, text } from '../test/fixtures';
import { ElementActionsContext, type ElementActions } from './context';
import { ElementTreeView, SessionView } from './session-view';

function renderTree(elements: Element[], actions: Partial<ElementActions> = {}) {
  const all: ElementActions = {
    updateElement: vi.fn(async () => {}),
    triggerAction: vi.fn(async () => {}),
    ...actions,
  };
  const ui = (els: Element[]) => (
    <ElementActionsContext.Provider value={all}>
      <ElementTreeView elements={els} />
    </ElementActionsContext.Provider>
  );
  const result = render(ui(elements));
  return { ...result, actions: all, rerenderWith: (els: Element[]) => result.rerender(ui(els)) };
}

const type = (input: HTMLElement, value: string) => fireEvent.input(input, { target: { value } });

afterEach(cleanup);

describe('input widgets', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a burst of typing in a number field sends one update with the final value, 150 ms after the last key', () => {
    const { actions } = renderTree([number('1', 5)]);
    const input = screen.getByLabelText('label1') as HTMLInputElement;
    expect(input.value).toBe('5');
    expect(input.placeholder).toBe('name1');

    for (const value of ['1', '12', '123']) {
      type(input, value);
      act(() => void vi.advanceTimersByTime(100));
    }
    expect(input.value).toBe('123');
    act(() => void vi.advanceTimersByTime(49));
    expect(actions.updateElement).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(1));
    expect(actions.updateElement).toHaveBeenCalledTimes(1);
    expect(actions.updateElement).toHaveBeenCalledWith({ elementID: '1', numberValue: 123, textValue: null });
  });

  it('a number field sends nothing while its text is not a number', () => {
    const { actions } = renderTree([number('1', 5)]);
    type(screen.getByLabelText('label1'), '');
    act(() => void vi.advanceTimersByTime(500));
    expect(actions.updateElement).not.toHaveBeenCalled();
  });

  it('a text field sends its text with a null number', () => {
    const { actions } = renderTree([text('2', 'old')]);
    const input = screen.getByLabelText('label2') as HTMLInputElement;
    expect(input.placeholder).toBe('name2');
    type(input, 'new text');
    act(() => void vi.advanceTimersByTime(150));
    expect(actions.updateElement).toHaveBeenCalledWith({ elementID: '2', numberValue: null, textValue: 'new text' });
  });

  it('a slider shows its value, has the element bounds and sends sliderValue', () => {
    const { actions, container: root } = renderTree([slider('3', 2, -5, 10)]);
    const input = screen.getByLabelText('label3') as HTMLInputElement;
    expect([input.type, input.min, input.max, input.value]).toEqual(['range', '-5', '10', '2']);
    expect(root.querySelector('.slider-value')?.textContent).toBe('2');
    type(input, '7');
    expect(root.querySelector('.slider-value')?.textContent).toBe('7');
    act(() => void vi.advanceTimersByTime(150));
    expect(actions.updateElement).toHaveBeenCalledWith({ elementID: '3', sliderValue: 7 });
  });

  it('a new value from the session replaces the local one and drops the pending send', () => {
    const { actions, rerenderWith } = renderTree([text('2', 'old')]);
    const input = screen.getByLabelText('label2') as HTMLInputElement;
    type(input, 'typed');
    act(() => rerenderWith([text('2', 'from elsewhere')]));
    expect(input.value).toBe('from elsewhere');
    act(() => void vi.advanceTimersByTime(500));
    expect(actions.updateElement).not.toHaveBeenCalled();
  });

  it('the session echoing the sent value leaves later typing alone', () => {
    const { actions, rerenderWith } = renderTree([number('1', 5)]);
    const input = screen.getByLabelText('label1') as HTMLInputElement;
    type(input, '6');
    act(() => void vi.advanceTimersByTime(150));
    type(input, '6.5');
    act(() => rerenderWith([number('1', 6)]));
    expect(input.value).toBe('6.5');
    act(() => void vi.advanceTimersByTime(150));
    expect(vi.mocked(actions.updateElement).mock.calls.map((c) => c[0].numberValue)).toEqual([6, 6.5]);

    // A later change from elsewhere back to the once-sent value still shows.
    act(() => rerenderWith([number('1', 9)]));
    act(() => rerenderWith([number('1', 6)]));
    expect(input.value).toBe('6');
  });
});

describe('structure widgets', () => {
  it('a button card runs the action and is disabled while it is in flight', async () => {
    let finish!: () => void;
    const triggerAction = vi.fn(() => new Promise<void>((r) => (finish = r)));
    renderTree([button('4')], { triggerAction });
    expect(screen.getByRole('heading', { name: 'name4' })).toBeTruthy();
    expect(screen.getByText('Description')).toBeTruthy();
    const run = screen.getByRole('button', { name: 'Run' }) as HTMLButtonElement;

    fireEvent.click(run);
    expect(triggerAction).toHaveBeenCalledWith('4');
    expect(run.disabled).toBe(true);
    await act(async () => finish());
    expect(run.disabled).toBe(false);
  });

  it('a container card holds its children in list order', () => {
    const { container: root } = renderTree([number('b', 1, 'C'), container('C'), text('a', 'x', 'C'), number('z', 0)]);
    const card = screen.getByRole('heading', { name: 'nameC' }).closest('section')!;
    expect([...card.querySelectorAll('label')].map((l) => l.textContent)).toEqual(['labelb', 'labela']);
    expect([...root.querySelectorAll('label')].map((l) => l.textContent)).toEqual(['labelb', 'labela', 'labelz']);
  });

  it.each([
    [0, '0 elements in list', true],
    [1, '1 element in list', false],
    [2, '2 elements in list', false],
  ])('an element list with %i children says "%s"', (count, wording, empty) => {
    const children = Array.from({ length: count }, (_, i) => text(`c${i}`, '', 'L'));
    const { actions } = renderTree([list('L'), ...children]);
    expect(screen.getByRole('heading', { name: 'nameL' })).toBeTruthy();
    expect(screen.getByText(wording)).toBeTruthy();
    expect(screen.queryByText('Empty') !== null).toBe(empty);
    expect(screen.queryAllByRole('textbox')).toHaveLength(count);
    fireEvent.click(screen.getByRole('button', { name: 'New' }));
    expect(actions.updateElement).not.toHaveBeenCalled();
    expect(actions.triggerAction).not.toHaveBeenCalled();
  });

  it('an HTML element is a titled, sandboxed frame sized by its own height report only', () => {
    const { container: root } = renderTree([html('h', '<p>hello</p>')]);
    const frame = root.querySelector('iframe')!;
    expect(frame.title).toBe('nameh');
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts');
    expect(frame.getAttribute('srcdoc')!.endsWith('<p>hello</p>')).toBe(true);

    const post = (data: unknown, source: MessageEventSource | null) =>
      act(() => void window.dispatchEvent(new MessageEvent('message', { data, source })));
    post({ quorvaneFrameHeight: 300 }, window);
    post({ quorvaneFrameHeight: 300 }, null);
    expect(frame.style.height).toBe('');
    post({ quorvaneFrameHeight: 300 }, frame.contentWindow);
    expect(frame.style.height).toBe('320px');
    post({ quorvaneFrameHeight: 10, style: 'position:fixed' }, frame.contentWindow);
    post('height: 10', frame.contentWindow);
    expect(frame.style.height).toBe('320px');
  });

  it('an unknown element type renders nothing', () => {
    const { container: root } = renderTree([el('ElementSelect', 's'), number('n', 1)]);
    expect(root.querySelectorAll('.elements > *')).toHaveLength(1);
  });

  it('elements under a missing parent are not shown, and the console says so', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { rerenderWith } = renderTree([container('C'), number('in', 1, 'C'), number('out', 2)]);
    expect(warn).not.toHaveBeenCalled();
    // The container is removed; its child stays in the list.
    act(() => rerenderWith([number('in', 1, 'C'), number('out', 2)]));
    expect(screen.queryByRole('heading', { name: 'nameC' })).toBeNull();
    expect(screen.queryByLabelText('labelin')).toBeNull();
    expect(screen.getByLabelText('labelout')).toBeTruthy();
    expect(warn).toHaveBeenCalledWith('One or more elements has a parent that does not exist');
  });
});

describe('SessionView', () => {
  const held = session([number('1', 1)], { title: 'my tool' });

  it.each([
    ['no session', { session: null, loading: false, syncing: false }, ''],
    ['no session, loading', { session: null, loading: true, syncing: false }, ''],
  ])('shows nothing with %s', (_, state, expected) => {
    const { container: root } = render(<SessionView state={state} />);
    expect(root.innerHTML).toBe(expected);
  });

  it('shows a centred loading indicator instead of a held session while re-reading', () => {
    const { container: root } = render(<SessionView state={{ session: held, loading: true, syncing: false }} />);
    expect(root.querySelector('.centered [aria-label="Loading"]')).toBeTruthy();
    expect(screen.queryByText('My tool')).toBeNull();
  });

  it('capitalises the title and shows "Syncing" only while syncing', () => {
    const { rerender } = render(<SessionView state={{ session: held, loading: false, syncing: false }} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('My tool');
    expect(screen.queryByText('Syncing')).toBeNull();
    rerender(<SessionView state={{ session: held, loading: false, syncing: true }} />);
    const indicator = screen.getByText('Syncing');
    expect(indicator.querySelector('svg.spinner')).toBeTruthy();
  });

  it('an error while rendering is replaced by the fetch alert', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const Broken = () => {
      throw new Error('render failed');
    };
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Unable to fetch toolAn error occurred while fetching the tool. Please try again later.');
  });
});
