import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { ActionError } from '../devloop/types';
import type { ElementInput } from '../graphql/types';

/** What a widget may ask of the page: send an update, press an action. */
export interface ElementActions {
  updateElement(input: ElementInput): Promise<void>;
  triggerAction(elementId: string): Promise<void>;
}

const noActions: ElementActions = {
  updateElement: async () => {},
  triggerAction: async () => {},
};

export const ElementActionsContext = createContext<ElementActions>(noActions);

export function useElementActions(): ElementActions {
  return useContext(ElementActionsContext);
}

/** The last error of each action, by element ID; shown with the action's card. */
export const ActionErrorsContext = createContext<ReadonlyMap<string, ActionError>>(new Map());

export function useActionError(elementId: string): ActionError | undefined {
  return useContext(ActionErrorsContext).get(elementId);
}
