import {
  buildSchema,
  Kind,
  parse,
  print,
  validate,
  type DocumentNode,
  type FragmentDefinitionNode,
  type OperationDefinitionNode,
  type SelectionSetNode,
} from 'graphql';
import { describe, expect, it } from 'vitest';
import { GET_TOOL_SESSION, TOOL_EVENTS, TRIGGER_ACTION, UPDATE_TOOL_ELEMENT, type Operation } from './operations';

// The tool-session part of the server's schema, enough to validate the page's documents.
const schema = buildSchema(`
  interface ElementGraphParent { id: ID! }
  type ElementGraphContext { parent: ElementGraphParent, affectedBy: [Element]!, affects: [Element]! }
  interface Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext! }
  type Container implements Element & ElementGraphParent { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext! }
  type SliderElement implements Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, value: Float!, minValue: Float!, maxValue: Float! }
  type HTMLElement implements Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, html: String! }
  type Button implements Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, value: String! }
  type TextField implements Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, value: String! }
  type NumberField implements Element { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, value: Float! }
  type ElementList implements Element & ElementGraphParent { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext! }
  type ElementSelect implements Element & ElementGraphParent { id: ID!, name: String!, label: String!, graphContext: ElementGraphContext!, selectedOption: Element! }
  type ToolSession { id: ID!, name: String!, allElements: [Element!]!, isActive: Boolean!, clientID: String!, title: String! }
  input ElementInput { elementID: ID!, textValue: String, numberValue: Float, htmlValue: String, sliderValue: Float }
  type ToolSessionElementAdded { element: Element! }
  type ToolSessionElementRemoved { element: Element! }
  type ToolSessionElementUpdated { element: Element! }
  type ToolSessionActionTriggered { element: Button! }
  union ToolSessionEvent = ToolSessionElementAdded | ToolSessionElementRemoved | ToolSessionElementUpdated | ToolSessionActionTriggered
  type Query { toolSession(id: ID!): ToolSession! }
  type Mutation {
    elementUpdate(toolSessionId: ID!, clientId: ID!, element: ElementInput!): Element!
    elementTrigger(toolSessionId: ID!, clientId: ID!, actionElementId: ID!): Element!
  }
  type Subscription { toolSessionEvent(toolSessionId: ID!, clientId: ID!): ToolSessionEvent! }
`);

function operationOf(doc: DocumentNode): OperationDefinitionNode {
  const ops = doc.definitions.filter((d): d is OperationDefinitionNode => d.kind === Kind.OPERATION_DEFINITION);
  expect(ops).toHaveLength(1);
  return ops[0];
}

/** Every selected response path, with type conditions: "... on NumberField/numberValue:value". */
function paths(set: SelectionSetNode | undefined, prefix = ''): string[] {
  if (!set) return [];
  return set.selections.flatMap((s) => {
    if (s.kind === Kind.FIELD) {
      const name = s.alias ? `${s.alias.value}:${s.name.value}` : s.name.value;
      return [prefix + name, ...paths(s.selectionSet, `${prefix}${name}/`)];
    }
    if (s.kind === Kind.INLINE_FRAGMENT) return paths(s.selectionSet, `${prefix}... on ${s.typeCondition?.name.value}/`);
    return [`${prefix}...${s.name.value}`];
  });
}

describe('operation documents', () => {
  const table: { op: Operation; kind: string; variables: string; root: string; args: string; selection: string[] }[] = [
    {
      op: GET_TOOL_SESSION,
      kind: 'query',
      variables: '$id: ID!',
      root: 'toolSession',
      args: 'id: $id',
      selection: ['__typename', 'id', 'clientID', 'name', 'title', 'allElements', 'allElements/...ElementFragment'],
    },
    {
      op: TOOL_EVENTS,
      kind: 'subscription',
      variables: '$toolSessionId: ID!, $clientId: ID!',
      root: 'toolSessionEvent',
      args: 'toolSessionId: $toolSessionId, clientId: $clientId',
      selection: [
        '__typename',
        ...['ToolSessionElementAdded', 'ToolSessionElementRemoved', 'ToolSessionElementUpdated'].flatMap((t) => [
          `... on ${t}/element`,
          `... on ${t}/element/...ElementFragment`,
        ]),
      ],
    },
    {
      op: UPDATE_TOOL_ELEMENT,
      kind: 'mutation',
      variables: '$clientId: ID!, $toolSessionId: ID!, $element: ElementInput!',
      root: 'elementUpdate',
      args: 'clientId: $clientId, toolSessionId: $toolSessionId, element: $element',
      selection: ['...ElementFragment'],
    },
    {
      op: TRIGGER_ACTION,
      kind: 'mutation',
      variables: '$toolSessionId: ID!, $clientId: ID!, $actionElementId: ID!',
      root: 'elementTrigger',
      args: 'toolSessionId: $toolSessionId, clientId: $clientId, actionElementId: $actionElementId',
      selection: ['id'],
    },
  ];

  it.each(table)('$op.operationName is valid against the schema and shaped as specified', ({ op, kind, variables, root, args, selection }) => {
    const doc = parse(op.query);
    expect(validate(schema, doc).map((e) => e.message)).toEqual([]);

    const def = operationOf(doc);
    expect(def.operation).toBe(kind);
    expect(def.name?.value).toBe(op.operationName);
    expect(def.variableDefinitions?.map((v) => print(v)).join(', ')).toBe(variables);
    expect(def.selectionSet.selections).toHaveLength(1);
    const field = def.selectionSet.selections[0];
    if (field.kind !== Kind.FIELD) throw new Error('root selection is not a field');
    expect(field.name.value).toBe(root);
    expect(field.arguments?.map((a) => print(a)).join(', ')).toBe(args);
    expect(paths(field.selectionSet)).toEqual(selection);
  });

  it('ElementFragment selects exactly the element fields the page holds', () => {
    const doc = parse(GET_TOOL_SESSION.query);
    const fragments = doc.definitions.filter((d): d is FragmentDefinitionNode => d.kind === Kind.FRAGMENT_DEFINITION);
    expect(fragments.map((f) => `${f.name.value} on ${f.typeCondition.name.value}`)).toEqual(['ElementFragment on Element']);
    expect(paths(fragments[0].selectionSet).sort()).toEqual(
      [
        '__typename',
        'id',
        'name',
        'label',
        '... on NumberField/numberValue:value',
        '... on TextField/textValue:value',
        '... on SliderElement/sliderValue:value',
        '... on SliderElement/minValue',
        '... on SliderElement/maxValue',
        '... on Button/buttonValue:value',
        '... on HTMLElement/html',
        'graphContext',
        'graphContext/affectedBy',
        'graphContext/affectedBy/id',
        'graphContext/affects',
        'graphContext/affects/id',
        'graphContext/parent',
        'graphContext/parent/__typename',
        'graphContext/parent/id',
        'graphContext/parent/... on Container/name',
        'graphContext/parent/... on Container/label',
        'graphContext/parent/... on ElementList/name',
        'graphContext/parent/... on ElementList/label',
      ].sort(),
    );
  });

  it('all documents share one identical fragment text', () => {
    const fragmentText = (op: Operation) =>
      parse(op.query).definitions.filter((d) => d.kind === Kind.FRAGMENT_DEFINITION).map((d) => print(d));
    const [first, ...rest] = [GET_TOOL_SESSION, TOOL_EVENTS, UPDATE_TOOL_ELEMENT].map(fragmentText);
    expect(first).toHaveLength(1);
    for (const other of rest) expect(other).toEqual(first);
  });
});
