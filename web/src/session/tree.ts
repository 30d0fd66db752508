import type { Element } from '../graphql/types';

export interface ElementNode {
  element: Element;
  children: ElementNode[];
}

export interface ElementTree {
  roots: ElementNode[];
  /** Number of elements reachable from the roots. */
  placed: number;
  /** False when some element hangs below a parent that is not in the list (or in a cycle). */
  complete: boolean;
}

export const MISSING_PARENT_MESSAGE = 'One or more elements has a parent that does not exist';

export function parentIdOf(element: Element): string {
  return element.graphContext?.parent?.id ?? '';
}

/**
 * Nests the flat allElements list by each element's graphContext parent. Roots and siblings keep
 * list order. Elements whose parent is absent from the list are left out, and so is everything
 * below them; `complete` then reports the mismatch.
 */
export function buildElementTree(elements: readonly Element[]): ElementTree {
  const nodes = elements.map((element) => ({ element, children: [] as ElementNode[] }));
  const byId = new Map<string, ElementNode>();
  for (const node of nodes) {
    if (!byId.has(node.element.id)) byId.set(node.element.id, node);
  }

  const roots: ElementNode[] = [];
  for (const node of nodes) {
    const parentId = parentIdOf(node.element);
    if (parentId === '') roots.push(node);
    else byId.get(parentId)?.children.push(node);
  }

  // Count from the roots rather than from attachments, so that cycles and chains under a
  // missing parent count as unplaced.
  let placed = 0;
  const stack = [...roots];
  while (stack.length > 0) {
    const node = stack.pop()!;
    placed++;
    stack.push(...node.children);
  }
  return { roots, placed, complete: placed === elements.length };
}
