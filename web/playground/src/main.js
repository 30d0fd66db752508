// The explorer page: the server writes the endpoint into the mount element, and subscriptions
// go over a websocket to the same address, derived from the page's own location.
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { GraphiQL } from 'graphiql';
import { createGraphiQLFetcher } from '@graphiql/toolkit';
import { createClient } from 'graphql-ws';
import 'graphiql/graphiql.css';

const mount = document.getElementById('graphiql');
const endpoint = new URL(mount.dataset.endpoint, location.href);
const socketEndpoint = new URL(endpoint);
socketEndpoint.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';

const fetcher = createGraphiQLFetcher({
  url: endpoint.href,
  // The server answers every operation with one JSON document.
  enableIncrementalDelivery: false,
  wsClient: createClient({ url: socketEndpoint.href, lazy: true }),
});

createRoot(mount).render(createElement(GraphiQL, { fetcher }));
