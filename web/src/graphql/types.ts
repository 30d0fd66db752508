// Shapes of the data selected through ElementFragment. Only the fields the page asks for exist.

export interface ElementRef {
  id: string;
}

export interface GraphParent {
  __typename: string;
  id: string;
  name?: string;
  label?: string;
}

export interface GraphContext {
  affectedBy: ElementRef[];
  affects: ElementRef[];
  parent: GraphParent | null;
}

interface ElementBase {
  id: string;
  name: string;
  label: string;
  graphContext: GraphContext;
}

export interface NumberFieldElement extends ElementBase {
  __typename: 'NumberField';
  numberValue: number;
}

export interface TextFieldElement extends ElementBase {
  __typename: 'TextField';
  textValue: string;
}

export interface SliderElementData extends ElementBase {
  __typename: 'SliderElement';
  sliderValue: number;
  minValue: number;
  maxValue: number;
}

export interface ButtonElement extends ElementBase {
  __typename: 'Button';
  buttonValue: string;
}

export interface HTMLElementData extends ElementBase {
  __typename: 'HTMLElement';
  html: string;
}

export interface ContainerElement extends ElementBase {
  __typename: 'Container';
}

export interface ElementListElement extends ElementBase {
  __typename: 'ElementList';
}

/** An element type this page does not know; carried along but never rendered. */
export interface OtherElement extends ElementBase {
  __typename: string;
}

export type KnownElement =
  | NumberFieldElement
  | TextFieldElement
  | SliderElementData
  | ButtonElement
  | HTMLElementData
  | ContainerElement
  | ElementListElement;

export type Element = KnownElement | OtherElement;

export interface ToolSession {
  __typename?: string;
  id: string;
  clientID: string;
  name: string;
  title: string;
  allElements: Element[];
}

export interface ElementInput {
  elementID: string;
  numberValue?: number | null;
  textValue?: string | null;
  sliderValue?: number | null;
}

export interface ToolSessionEvent {
  __typename: string;
  element?: Element | null;
}

export interface GraphQLErrorShape {
  message: string;
  locations?: { line: number; column: number }[];
  path?: (string | number)[];
  extensions?: Record<string, unknown>;
}

export interface GraphQLResult<T> {
  data?: T | null;
  errors?: GraphQLErrorShape[];
}
