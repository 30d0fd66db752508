// The in-memory session both Node peers serve, behaving like ours: a flat element list with
// parent links, values by type, and changes announced to every subscriber but their source.
import crypto from 'node:crypto';

const TYPES = { slider: 'SliderElement', string: 'TextField', action: 'Button', number: 'NumberField', container: 'Container', html: 'HTMLElement' };

export function createSession(definition) {
  let nextID = 0;
  const elements = [];
  const below = [];
  function add(el, parentID, into) {
    const id = String(nextID++);
    into.push({
      id, name: el.name, label: el.label, type: el.type, parentID,
      value: el.type === 'slider' || el.type === 'number' ? Number(el.default ?? 0) : el.default ?? '',
      min: el.slider_min_value ?? 0, max: el.slider_max_value ?? 0,
    });
    for (const child of el.elements ?? []) add(child, id, below);
  }
  for (const el of definition.elements) add(el, undefined, elements);
  elements.push(...below);
  const byID = new Map(elements.map((e) => [e.id, e]));

  function context(el) {
    const parent = el.parentID !== undefined ? byID.get(el.parentID) : undefined;
    return { parent: parent && parent.type === 'container' ? toApi(parent) : null, affectedBy: [], affects: [] };
  }
  function toApi(el) {
    const out = { __typename: TYPES[el.type], id: el.id, name: el.name, label: el.label, graphContext: context(el) };
    if (el.type === 'slider') Object.assign(out, { value: el.value, minValue: el.min, maxValue: el.max });
    else if (el.type === 'html') out.html = el.value;
    else if (el.type === 'action') out.value = '';
    else if (el.type !== 'container') out.value = el.value;
    return out;
  }
  function sessionID(text) {
    if (!/^[0-9]+$/.test(text)) throw new Error(`parsing "${text}": invalid syntax`);
  }
  function find(id) {
    const el = byID.get(id);
    if (!el) throw new Error(`no element with ID "${id}"`);
    return el;
  }

  return {
    toolSession({ id }) {
      sessionID(id);
      return { id: '0', name: definition.name, title: definition.title, isActive: true,
        clientID: crypto.randomUUID(), allElements: elements.map(toApi) };
    },
    /** Returns the updated element and the event to announce. */
    elementUpdate({ toolSessionId, element }) {
      sessionID(toolSessionId);
      const el = find(element.elementID);
      const v = { number: element.numberValue, string: element.textValue, slider: element.sliderValue, html: element.htmlValue }[el.type];
      if (v === undefined || v === null) throw new Error(`${el.type} element ${el.id} update missing value`);
      el.value = v;
      const mapped = toApi(el);
      return { answer: mapped, event: { __typename: 'ToolSessionElementUpdated', element: mapped } };
    },
    elementTrigger({ toolSessionId, actionElementId }) {
      sessionID(toolSessionId);
      const button = { ...toApi(find(actionElementId)), __typename: 'Button', value: '' };
      return { answer: button, event: { __typename: 'ToolSessionActionTriggered', element: button } };
    },
    sessionID,
  };
}
