import { Component, type ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ActionErrorsContext, ElementActionsContext, type ElementActions } from './components/context';
import { AppStatusBadge, ProblemPanel } from './components/dev-loop';
import { Logo } from './components/icons';
import { SessionView } from './components/session-view';
import type { DevLoopController, DevLoopState } from './devloop/controller';
import type { ConnectionState, Notice, SessionController, ViewState } from './session/controller';

export const RENDER_ERROR_TITLE = 'Unable to fetch tool';
export const RENDER_ERROR_TEXT = 'An error occurred while fetching the tool. Please try again later.';

export class ErrorBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error(error);
  }

  render() {
    if (this.state.failed) {
      return (
        <div class="alert" role="alert">
          <p class="alert-title">{RENDER_ERROR_TITLE}</p>
          <p>{RENDER_ERROR_TEXT}</p>
        </div>
      );
    }
    return this.props.children;
  }
}

const CONNECTION_TEXT: Record<ConnectionState, string> = {
  connecting: 'Connecting',
  connected: 'Connected',
  reconnecting: 'Reconnecting',
};

function ConnectionBadge({ connection }: { connection: ConnectionState }) {
  return (
    <span class={`connection connection-${connection}`} role="status" aria-live="polite">
      <span class="connection-dot" aria-hidden="true" />
      {CONNECTION_TEXT[connection]}
    </span>
  );
}

function NoticeBanner({ notice, onDismiss }: { notice: Notice; onDismiss(): void }) {
  return (
    <div class="notice" role="alert">
      <div>
        <p class="notice-title">{notice.title}</p>
        <p class="notice-text">{notice.text}</p>
      </div>
      <button type="button" class="button button-quiet" onClick={onDismiss} aria-label="Dismiss">
        ×
      </button>
    </div>
  );
}

function useControllerState<S>(controller: { getState(): S; subscribe(listener: () => void): () => void }): S {
  const [state, setState] = useState(controller.getState());
  useEffect(() => {
    const unsubscribe = controller.subscribe(() => setState(controller.getState()));
    setState(controller.getState());
    return unsubscribe;
  }, [controller]);
  return state;
}

export function App({ controller, devLoop }: { controller: SessionController; devLoop: DevLoopController }) {
  const state = useControllerState<ViewState>(controller);
  const loop = useControllerState<DevLoopState>(devLoop);
  const actions = useMemo<ElementActions>(
    () => ({
      updateElement: (input) => controller.updateElement(input),
      triggerAction: (id) => controller.triggerAction(id),
    }),
    [controller],
  );
  return (
    <ElementActionsContext.Provider value={actions}>
      <ActionErrorsContext.Provider value={loop.actionErrors}>
        <div class="shell">
          <header class="topbar">
            <span class="brand">
              <Logo />
              Quorvane
              <span class="brand-tag">dev</span>
            </span>
            <span class="topbar-status">
              {loop.status && <AppStatusBadge status={loop.status} since={loop.stateSince} />}
              <ConnectionBadge connection={state.connection} />
            </span>
          </header>
          {state.notice && <NoticeBanner notice={state.notice} onDismiss={() => controller.dismissNotice()} />}
          <main class="content">
            {loop.status?.problem && <ProblemPanel problem={loop.status.problem} />}
            <ErrorBoundary>
              <SessionView state={state} />
            </ErrorBoundary>
          </main>
        </div>
      </ActionErrorsContext.Provider>
    </ElementActionsContext.Provider>
  );
}
