import { render } from 'preact';
import { App } from './app';
import { DevLoopController } from './devloop/controller';
import { devWsEndpoint, httpEndpoint, wsEndpoint } from './graphql/endpoints';
import { createHttpRequester } from './graphql/http';
import { createEventStream } from './graphql/subscription';
import { SessionController } from './session/controller';
import './styles.css';

const origin = window.location.origin;
const controller = new SessionController({
  api: createHttpRequester(httpEndpoint(origin)),
  events: createEventStream(wsEndpoint(origin)),
});
controller.start();
const devLoop = new DevLoopController({ events: createEventStream(devWsEndpoint(origin)) });
devLoop.start();

render(<App controller={controller} devLoop={devLoop} />, document.getElementById('root')!);
