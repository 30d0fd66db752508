import type { Operation } from '../graphql/operations';

/** The development endpoint's one subscription: the whole status now, then after every change. */
export const DEV_STATUS: Operation = {
  operationName: 'DEV_STATUS',
  query: `subscription DEV_STATUS {
  devStatus {
    state
    stateMillis
    exitStatus
    problem {
      kind
      title
      notes {
        text
        hint
      }
      context
      line
      column
    }
    actionErrors {
      elementId
      type
      message
      traceback
    }
  }
}
`,
};
