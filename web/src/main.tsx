import { render } from 'preact';
import { App } from './app';
import { httpEndpoint, wsEndpoint } from './graphql/endpoints';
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

render(<App controller={controller} />, document.getElementById('root')!);
