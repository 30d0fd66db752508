import type { Element, ElementInput, NumberFieldElement, SliderElementData, TextFieldElement } from '../graphql/types';

/**
 * The element as the server will answer an update with `input`: identity, labels, graph context
 * and slider bounds stay; only the value the input carries for this element's type changes.
 */
export function optimisticElement(element: Element, input: ElementInput): Element {
  switch (element.__typename) {
    case 'NumberField':
      if (input.numberValue == null) return element;
      return { ...(element as NumberFieldElement), numberValue: input.numberValue };
    case 'TextField':
      if (input.textValue == null) return element;
      return { ...(element as TextFieldElement), textValue: input.textValue };
    case 'SliderElement':
      if (input.sliderValue == null) return element;
      return { ...(element as SliderElementData), sliderValue: input.sliderValue };
    default:
      return element;
  }
}
