import { describe, expect, it } from 'vitest';
import type { Element } from '../graphql/types';
import { context, el, number } from '../test/fixtures';
import { buildElementTree, type ElementNode } from './tree';

/** The tree as nested ids: "A(A1,A2(A2a))". */
function shape(nodes: ElementNode[]): string {
  return nodes.map((n) => (n.children.length ? `${n.element.id}(${shape(n.children)})` : n.element.id)).join(',');
}

const c = (id: string, parent?: string) => el('Container', id, parent);
const n = (id: string, parent?: string) => number(id, 0, parent);

describe('buildElementTree', () => {
  const cases: { name: string; elements: Element[]; shape: string; placed: number; complete: boolean }[] = [
    { name: 'empty list', elements: [], shape: '', placed: 0, complete: true },
    { name: 'roots keep list order', elements: [n('3'), n('1'), n('2')], shape: '3,1,2', placed: 3, complete: true },
    {
      name: 'nesting several levels deep',
      elements: [c('A'), n('B'), n('A1', 'A'), c('A2', 'A'), n('A2a', 'A2')],
      shape: 'A(A1,A2(A2a)),B',
      placed: 5,
      complete: true,
    },
    {
      name: 'children keep list order, also when listed before their parent',
      elements: [n('x2', 'P'), n('x1', 'P'), c('P'), n('x3', 'P')],
      shape: 'P(x2,x1,x3)',
      placed: 4,
      complete: true,
    },
    {
      name: 'an empty parent id makes a root',
      elements: [{ ...n('e'), graphContext: { ...context('x'), parent: { __typename: 'Container', id: '' } } }, n('f')],
      shape: 'e,f',
      placed: 2,
      complete: true,
    },
    {
      name: 'a missing graph context makes a root',
      elements: [{ ...n('g'), graphContext: undefined as never }],
      shape: 'g',
      placed: 1,
      complete: true,
    },
    {
      name: 'an element under a parent that is not listed is left out',
      elements: [n('a'), n('orphan', '99'), n('b')],
      shape: 'a,b',
      placed: 2,
      complete: false,
    },
    {
      name: 'children of a removed container are left out with it',
      elements: [n('a'), n('k1', 'gone'), c('k2', 'gone'), n('k2a', 'k2')],
      shape: 'a',
      placed: 1,
      complete: false,
    },
    {
      name: 'a parent cycle places nothing of the cycle',
      elements: [c('p', 'q'), c('q', 'p'), c('s', 's'), n('r')],
      shape: 'r',
      placed: 1,
      complete: false,
    },
  ];

  it.each(cases)('$name', ({ elements, shape: expected, placed, complete }) => {
    const tree = buildElementTree(elements);
    expect(shape(tree.roots)).toBe(expected);
    expect(tree.placed).toBe(placed);
    expect(tree.complete).toBe(complete);
  });

  it('places the element objects themselves, unchanged', () => {
    const parent = c('A');
    const child = n('A1', 'A');
    const tree = buildElementTree([parent, child]);
    expect(tree.roots[0].element).toBe(parent);
    expect(tree.roots[0].children[0].element).toBe(child);
  });
});
