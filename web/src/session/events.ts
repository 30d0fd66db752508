import type { Element, GraphQLResult, ToolSession, ToolSessionEvent } from '../graphql/types';

export const NO_EVENT_DATA_MESSAGE = 'No subscription data found on event';

export type EventPayload = GraphQLResult<{ toolSessionEvent?: ToolSessionEvent | null }>;

/** Replaces every element that has the given element's id; other elements are kept as they are. */
export function replaceElement(elements: readonly Element[], element: Element): Element[] {
  return elements.map((e) => (e.id === element.id ? element : e));
}

/**
 * Applies one subscription payload to the held session. Returns the same session object when the
 * event changes nothing, and otherwise a copy with a new element list.
 */
export function applySessionEvent(
  session: ToolSession,
  payload: EventPayload | null | undefined,
  log: (message: string) => void = console.log,
): ToolSession {
  const event = payload?.data?.toolSessionEvent;
  if (!event) {
    log(NO_EVENT_DATA_MESSAGE);
    return session;
  }
  const element = event.element;
  if (!element) return session;
  const all = session.allElements;

  switch (event.__typename) {
    case 'ToolSessionElementAdded':
      if (all.some((e) => e.id === element.id)) return session;
      return { ...session, allElements: [...all, element] };
    case 'ToolSessionElementRemoved':
      if (!all.some((e) => e.id === element.id)) return session;
      return { ...session, allElements: all.filter((e) => e.id !== element.id) };
    case 'ToolSessionElementUpdated':
      if (!all.some((e) => e.id === element.id)) return session;
      return { ...session, allElements: replaceElement(all, element) };
    default:
      return session;
  }
}
