import { describe, expect, it, vi } from 'vitest';
import type { Element, ToolSessionEvent } from '../graphql/types';
import { container, number, session, text } from '../test/fixtures';
import { applySessionEvent, NO_EVENT_DATA_MESSAGE, type EventPayload } from './events';

const ids = (elements: Element[]) => elements.map((e) => e.id).join(',');
const event = (typename: string, element: Element | null): EventPayload => ({
  data: { toolSessionEvent: { __typename: typename, element } as ToolSessionEvent },
});

const start = [container('A'), number('1', 5, 'A'), text('2', 'x', 'A'), number('3', 7)];

describe('applySessionEvent', () => {
  const cases: { name: string; payload: EventPayload; ids: string; changed: boolean; check?: (all: Element[]) => void }[] = [
    { name: 'added element goes to the end', payload: event('ToolSessionElementAdded', number('9', 1, 'A')), ids: 'A,1,2,3,9', changed: true },
    {
      name: 'added element already shown changes nothing',
      payload: event('ToolSessionElementAdded', number('1', 42, 'A')),
      ids: 'A,1,2,3',
      changed: false,
      check: (all) => expect(all[1]).toMatchObject({ numberValue: 5 }),
    },
    { name: 'removed element is dropped alone', payload: event('ToolSessionElementRemoved', container('A')), ids: '1,2,3', changed: true },
    { name: 'removing an unknown element changes nothing', payload: event('ToolSessionElementRemoved', number('77', 0)), ids: 'A,1,2,3', changed: false },
    {
      name: 'updated element is replaced in place',
      payload: event('ToolSessionElementUpdated', { ...number('1', 6, 'A'), label: 'new label' }),
      ids: 'A,1,2,3',
      changed: true,
      check: (all) => expect(all[1]).toMatchObject({ numberValue: 6, label: 'new label' }),
    },
    { name: 'update of an unknown element changes nothing', payload: event('ToolSessionElementUpdated', number('77', 0)), ids: 'A,1,2,3', changed: false },
    { name: 'action triggered changes nothing', payload: event('ToolSessionActionTriggered', number('3', 100)), ids: 'A,1,2,3', changed: false },
    { name: 'event whose element is null changes nothing', payload: event('ToolSessionElementAdded', null), ids: 'A,1,2,3', changed: false },
  ];

  it.each(cases)('$name', ({ payload, ids: expected, changed, check }) => {
    const before = session(start);
    const log = vi.fn();
    const after = applySessionEvent(before, payload, log);
    expect(ids(after.allElements)).toBe(expected);
    expect(after !== before).toBe(changed);
    // The held list is replaced, never edited in place.
    expect(ids(before.allElements)).toBe('A,1,2,3');
    check?.(after.allElements);
    expect(log).not.toHaveBeenCalled();
  });

  it.each([
    ['no payload', undefined],
    ['null data', { data: null }],
    ['data without the event', { data: {} }],
    ['errors only', { errors: [{ message: 'boom' }] }],
  ])('%s leaves the session and logs the missing data', (_, payload) => {
    const before = session(start);
    const log = vi.fn();
    expect(applySessionEvent(before, payload as EventPayload, log)).toBe(before);
    expect(log).toHaveBeenCalledWith(NO_EVENT_DATA_MESSAGE);
  });
});
