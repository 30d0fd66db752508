#include <cstdio>
#include <string>

#include "http/server.h"

namespace qv::http {
namespace {

// A small explorer that works offline: it loads nothing from other hosts. Queries and
// mutations go to the endpoint by POST; subscriptions over a websocket to the same address
// ("graphql-transport-ws"), derived from the page's own location.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>GraphQL playground</title>
<style>
  body { margin: 0; font: 14px system-ui, sans-serif; display: grid; grid-template-columns: 1fr 1fr;
         grid-template-rows: auto 1fr 9em; height: 100vh; }
  header { grid-column: 1 / 3; padding: .5em 1em; background: #1f2430; color: #eee; display: flex; gap: 1em; align-items: center; }
  header h1 { font-size: 1em; margin: 0; flex: 1; }
  textarea, pre { font: 13px ui-monospace, monospace; margin: 0; padding: .75em; border: 0; border-right: 1px solid #ddd; resize: none; }
  #query { grid-row: 2; } #variables { grid-row: 3; border-top: 1px solid #ddd; }
  #result { grid-column: 2; grid-row: 2 / 4; overflow: auto; background: #fafafa; white-space: pre-wrap; }
  button { font: inherit; padding: .3em 1em; }
</style>
</head>
<body>
<header><h1>GraphQL playground &mdash; <span id="endpoint"></span></h1>
  <button id="run" title="Ctrl+Enter">Run</button><button id="stop" disabled>Stop</button></header>
<textarea id="query" spellcheck="false">query {
  __schema { queryType { name } }
}</textarea>
<textarea id="variables" spellcheck="false" placeholder="Variables (JSON)"></textarea>
<pre id="result"></pre>
<script>
const endpoint = new URL(@ENDPOINT@, location.href);
const wsEndpoint = new URL(endpoint); wsEndpoint.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
const $ = (id) => document.getElementById(id);
$('endpoint').textContent = endpoint.pathname;
let socket = null;
const show = (value) => { $('result').textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2); };
function stop() { if (socket) socket.close(1000); socket = null; $('stop').disabled = true; }
function run() {
  stop();
  let variables = {};
  try { variables = $('variables').value.trim() ? JSON.parse($('variables').value) : {}; }
  catch (e) { return show('Variables are not valid JSON: ' + e.message); }
  const query = $('query').value;
  if (/^\s*subscription\b/.test(query.replace(/#.*$/gm, ''))) return subscribe(query, variables);
  fetch(endpoint, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify({ query, variables }) })
    .then((r) => r.json()).then(show).catch((e) => show(String(e)));
}
function subscribe(query, variables) {
  const events = [];
  socket = new WebSocket(wsEndpoint, 'graphql-transport-ws');
  $('stop').disabled = false;
  socket.onopen = () => socket.send(JSON.stringify({ type: 'connection_init' }));
  socket.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.type === 'connection_ack') socket.send(JSON.stringify({ id: '1', type: 'subscribe', payload: { query, variables } }));
    else if (msg.type === 'ping') socket.send(JSON.stringify({ type: 'pong' }));
    else if (msg.type === 'next' || msg.type === 'error') { events.unshift(msg.payload); show(events); }
    else if (msg.type === 'complete') stop();
  };
  socket.onclose = (e) => { if (e.code !== 1000) show(events.length ? events : 'Connection closed: ' + e.code + ' ' + e.reason); };
}
$('run').onclick = run;
$('stop').onclick = stop;
document.addEventListener('keydown', (e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) run(); });
</script>
</body>
</html>
)HTML";

}  // namespace

std::string PlaygroundPage(std::string_view endpoint) {
  std::string page(kPage);
  // The endpoint as a JavaScript string literal; it is a path, but escape what could end one.
  std::string literal = "\"";
  for (char c : endpoint) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      literal += buf;
    } else {
      literal += c;
    }
  }
  literal += "\"";
  page.replace(page.find("@ENDPOINT@"), 10, literal);
  return page;
}

}  // namespace qv::http
