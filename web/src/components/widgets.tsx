import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type {
  ButtonElement,
  ContainerElement,
  ElementListElement,
  HTMLElementData,
  NumberFieldElement,
  SliderElementData,
  TextFieldElement,
} from '../graphql/types';
import type { ElementNode } from '../session/tree';
import { formatNumber, listCountText, parseNumberInput, sliderStep } from '../util/text';
import { useActionError, useElementActions } from './context';
import { ActionErrorNote } from './dev-loop';
import { HtmlFrame } from './html-frame';
import { useEditableValue } from './use-editable-value';

function fieldId(elementId: string): string {
  return `element-${elementId}`;
}

export function ElementNodes({ nodes }: { nodes: ElementNode[] }) {
  return (
    <>
      {nodes.map((node) => (
        <ElementView key={node.element.id} node={node} />
      ))}
    </>
  );
}

export function ElementView({ node }: { node: ElementNode }) {
  const element = node.element;
  switch (element.__typename) {
    case 'NumberField':
      return <NumberWidget element={element as NumberFieldElement} />;
    case 'TextField':
      return <TextWidget element={element as TextFieldElement} />;
    case 'SliderElement':
      return <SliderWidget element={element as SliderElementData} />;
    case 'Button':
      return <ButtonWidget element={element as ButtonElement} />;
    case 'HTMLElement':
      return <HtmlWidget element={element as HTMLElementData} />;
    case 'Container':
      return <ContainerWidget element={element as ContainerElement} nodes={node.children} />;
    case 'ElementList':
      return <ElementListWidget element={element as ElementListElement} nodes={node.children} />;
    default:
      return null;
  }
}

function Field({ id, label, aside, children }: { id: string; label: string; aside?: ComponentChildren; children: ComponentChildren }) {
  return (
    <div class="field">
      <div class="field-head">
        <label class="field-label" for={id}>
          {label}
        </label>
        {aside}
      </div>
      {children}
    </div>
  );
}

function Card({ title, kind, children }: { title: string; kind: string; children: ComponentChildren }) {
  return (
    <section class={`card card-${kind}`}>
      <h2 class="card-title">{title}</h2>
      <div class="card-body">{children}</div>
    </section>
  );
}

function NumberWidget({ element }: { element: NumberFieldElement }) {
  const { updateElement } = useElementActions();
  const [text, setText] = useEditableValue(element.numberValue, {
    toLocal: (value: number) => String(value),
    matches: (local: string, value: number) => parseNumberInput(local) === value,
    send: (local: string) => {
      // Half-typed input ("", "-", "1e") has no number yet; the server would refuse it anyway.
      const value = parseNumberInput(local);
      if (value !== null) void updateElement({ elementID: element.id, numberValue: value, textValue: null });
    },
  });
  const id = fieldId(element.id);
  return (
    <Field id={id} label={element.label}>
      <input
        id={id}
        class="input"
        type="number"
        step="any"
        placeholder={element.name}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
    </Field>
  );
}

function TextWidget({ element }: { element: TextFieldElement }) {
  const { updateElement } = useElementActions();
  const [text, setText] = useEditableValue(element.textValue, {
    toLocal: (value: string) => value,
    matches: (local: string, value: string) => local === value,
    send: (local: string) => void updateElement({ elementID: element.id, numberValue: null, textValue: local }),
  });
  const id = fieldId(element.id);
  return (
    <Field id={id} label={element.label}>
      <input
        id={id}
        class="input"
        type="text"
        placeholder={element.name}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
    </Field>
  );
}

function SliderWidget({ element }: { element: SliderElementData }) {
  const { updateElement } = useElementActions();
  const [value, setValue] = useEditableValue(element.sliderValue, {
    toLocal: (v: number) => v,
    matches: (local: number, v: number) => local === v,
    send: (local: number) => void updateElement({ elementID: element.id, sliderValue: local }),
  });
  const id = fieldId(element.id);
  return (
    <Field id={id} label={element.label} aside={<span class="slider-value">{formatNumber(value)}</span>}>
      <input
        id={id}
        class="slider"
        type="range"
        min={element.minValue}
        max={element.maxValue}
        step={sliderStep(element.minValue, element.maxValue, element.sliderValue)}
        value={value}
        onInput={(e) => setValue(Number(e.currentTarget.value))}
      />
    </Field>
  );
}

function ButtonWidget({ element }: { element: ButtonElement }) {
  const { triggerAction } = useElementActions();
  const error = useActionError(element.id);
  const [running, setRunning] = useState(false);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const run = async () => {
    setRunning(true);
    try {
      await triggerAction(element.id);
    } finally {
      if (mounted.current) setRunning(false);
    }
  };
  return (
    <Card title={element.name} kind="action">
      <p class="muted">Description</p>
      <div class="actions">
        <button type="button" class="button button-primary" disabled={running} onClick={run}>
          Run
        </button>
      </div>
      {error && <ActionErrorNote error={error} />}
    </Card>
  );
}

function HtmlWidget({ element }: { element: HTMLElementData }) {
  return <HtmlFrame title={element.name} html={element.html} />;
}

function ContainerWidget({ element, nodes }: { element: ContainerElement; nodes: ElementNode[] }) {
  return (
    <Card title={element.name} kind="container">
      <ElementNodes nodes={nodes} />
    </Card>
  );
}

function ElementListWidget({ element, nodes }: { element: ElementListElement; nodes: ElementNode[] }) {
  return (
    <section class="element-list">
      <div class="element-list-head">
        <h2 class="card-title">{element.name}</h2>
        <span class="muted">{listCountText(nodes.length)}</span>
      </div>
      {nodes.length === 0 ? <p class="muted empty">Empty</p> : <ElementNodes nodes={nodes} />}
      <div class="actions">
        <button type="button" class="button">
          New
        </button>
      </div>
    </section>
  );
}
