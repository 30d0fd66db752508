import { useEffect, useMemo } from 'preact/hooks';
import type { Element } from '../graphql/types';
import type { ViewState } from '../session/controller';
import { buildElementTree, MISSING_PARENT_MESSAGE } from '../session/tree';
import { capitalizeFirst } from '../util/text';
import { Spinner } from './icons';
import { ElementNodes } from './widgets';

export function ElementTreeView({ elements }: { elements: Element[] }) {
  const tree = useMemo(() => buildElementTree(elements), [elements]);
  useEffect(() => {
    if (!tree.complete) console.warn(MISSING_PARENT_MESSAGE);
  }, [tree]);
  return (
    <div class="elements">
      <ElementNodes nodes={tree.roots} />
    </div>
  );
}

export function SessionView({ state }: { state: Pick<ViewState, 'session' | 'loading' | 'syncing'> }) {
  const { session, loading, syncing } = state;
  if (!session) return null;
  if (loading) {
    return (
      <div class="centered">
        <Spinner label="Loading" />
      </div>
    );
  }
  return (
    <article class="session">
      <header class="session-head">
        <h1 class="session-title">{capitalizeFirst(session.title)}</h1>
        {syncing && (
          <span class="syncing" role="status">
            Syncing
            <Spinner />
          </span>
        )}
      </header>
      <ElementTreeView elements={session.allElements} />
    </article>
  );
}
