// The operation documents the page sends. Every element selection goes through ElementFragment so
// that queries, mutations and events all carry the same fields.

export interface Operation {
  operationName: string;
  query: string;
}

export const ELEMENT_FRAGMENT = `fragment ElementFragment on Element {
  __typename
  id
  name
  label
  ... on NumberField {
    numberValue: value
  }
  ... on TextField {
    textValue: value
  }
  ... on SliderElement {
    sliderValue: value
    minValue
    maxValue
  }
  ... on Button {
    buttonValue: value
  }
  ... on HTMLElement {
    html
  }
  graphContext {
    affectedBy {
      id
    }
    affects {
      id
    }
    parent {
      __typename
      id
      ... on Container {
        name
        label
      }
      ... on ElementList {
        name
        label
      }
    }
  }
}`;

function operation(operationName: string, body: string): Operation {
  return { operationName, query: `${body}\n\n${ELEMENT_FRAGMENT}\n` };
}

export const GET_TOOL_SESSION = operation(
  'GET_TOOL_SESSION',
  `query GET_TOOL_SESSION($id: ID!) {
  toolSession(id: $id) {
    __typename
    id
    clientID
    name
    title
    allElements {
      ...ElementFragment
    }
  }
}`,
);

export const TOOL_EVENTS = operation(
  'TOOL_EVENTS',
  `subscription TOOL_EVENTS($toolSessionId: ID!, $clientId: ID!) {
  toolSessionEvent(toolSessionId: $toolSessionId, clientId: $clientId) {
    __typename
    ... on ToolSessionElementAdded {
      element {
        ...ElementFragment
      }
    }
    ... on ToolSessionElementRemoved {
      element {
        ...ElementFragment
      }
    }
    ... on ToolSessionElementUpdated {
      element {
        ...ElementFragment
      }
    }
  }
}`,
);

export const UPDATE_TOOL_ELEMENT = operation(
  'UPDATE_TOOL_ELEMENT',
  `mutation UPDATE_TOOL_ELEMENT($clientId: ID!, $toolSessionId: ID!, $element: ElementInput!) {
  elementUpdate(clientId: $clientId, toolSessionId: $toolSessionId, element: $element) {
    ...ElementFragment
  }
}`,
);

// Only the id comes back: the trigger changes nothing in the session. A document must not carry an
// unused fragment, so this one goes without ElementFragment.
export const TRIGGER_ACTION: Operation = {
  operationName: 'TRIGGER_ACTION',
  query: `mutation TRIGGER_ACTION($toolSessionId: ID!, $clientId: ID!, $actionElementId: ID!) {
  elementTrigger(toolSessionId: $toolSessionId, clientId: $clientId, actionElementId: $actionElementId) {
    id
  }
}
`,
};
