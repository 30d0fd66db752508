import type { Element, GraphContext, ToolSession } from '../graphql/types';

export function context(parentId?: string, parentType = 'Container'): GraphContext {
  return {
    affectedBy: [],
    affects: [],
    parent: parentId === undefined ? null : { __typename: parentType, id: parentId, name: `n${parentId}`, label: `l${parentId}` },
  };
}

type Extra = Record<string, unknown>;

export function el(typename: string, id: string, parentId?: string, extra: Extra = {}): Element {
  return { __typename: typename, id, name: `name${id}`, label: `label${id}`, graphContext: context(parentId), ...extra } as Element;
}

export const number = (id: string, value: number, parentId?: string) => el('NumberField', id, parentId, { numberValue: value });
export const text = (id: string, value: string, parentId?: string) => el('TextField', id, parentId, { textValue: value });
export const slider = (id: string, value: number, min: number, max: number, parentId?: string) =>
  el('SliderElement', id, parentId, { sliderValue: value, minValue: min, maxValue: max });
export const button = (id: string, parentId?: string) => el('Button', id, parentId, { buttonValue: '' });
export const container = (id: string, parentId?: string) => el('Container', id, parentId);
export const list = (id: string, parentId?: string) => el('ElementList', id, parentId);
export const html = (id: string, markup: string, parentId?: string) => el('HTMLElement', id, parentId, { html: markup });

export function session(elements: Element[], extra: Partial<ToolSession> = {}): ToolSession {
  return { __typename: 'ToolSession', id: '0', clientID: 'client-1', name: 'demo', title: 'demo app', allElements: elements, ...extra };
}
