"""``run``: follow a session of the GraphQL API with a live app instance.

One round reads the session (which hands out this process's client ID), loads its values
into the instance, subscribes to the session's events and serves them until the connection
ends. Rounds repeat every second for as long as the API cannot be reached, so the app
survives a restart of the server. SIGTERM and SIGINT end the process with status 0.
"""

from __future__ import annotations

import signal
import sys
import time
from typing import Any, Callable

from . import graphql, report
from .binding import ELEMENT_FIELDS, SessionBinding
from .graphql import GraphQLError, Unavailable
from .loader import AppLoadError, Interrupted, format_user_traceback, load_app

RETRY_SECONDS = 1.0

# Each read of the session hands out a client ID; this one reads nothing else.
CLIENT_QUERY = """query ToolSessionClient($id: ID!) { toolSession(id: $id) { id clientID } }"""

SESSION_QUERY = """query ToolSession($id: ID!) {
  toolSession(id: $id) { id name title clientID allElements { %s } }
}""" % ELEMENT_FIELDS

EVENTS_SUBSCRIPTION = """subscription ToolSessionEvents($toolSessionId: ID!, $clientId: ID!) {
  toolSessionEvent(toolSessionId: $toolSessionId, clientId: $clientId) {
    __typename
    ... on ToolSessionElementAdded { element { %s } }
    ... on ToolSessionElementRemoved { element { %s } }
    ... on ToolSessionElementUpdated { element { %s } }
    ... on ToolSessionActionTriggered { action: element { id name } }
  }
}""" % (ELEMENT_FIELDS, ELEMENT_FIELDS, ELEMENT_FIELDS)

UPDATE_MUTATION = """mutation ElementUpdate($toolSessionId: ID!, $clientId: ID!, $element: ElementInput!) {
  elementUpdate(toolSessionId: $toolSessionId, clientId: $clientId, element: $element) { id }
}"""


def log(message: str) -> None:
    print(f"quorvane: {message}", file=sys.stderr, flush=True)


class Runner:
    def __init__(self, graphql_url: str, graphql_ws_url: str, session_id: str, instance: Any,
                 *, execute: Callable[..., dict[str, Any]] = graphql.execute,
                 subscription: Callable[..., graphql.Subscription] = graphql.Subscription,
                 sleep: Callable[[float], None] = time.sleep,
                 log: Callable[[str], None] = log,
                 send_report: Callable[[dict[str, Any]], None] = report.write):
        self.http_url = graphql_url
        self.ws_url = graphql_ws_url
        self.session_id = session_id
        self.execute = execute
        self.subscription = subscription
        self.sleep = sleep
        self.log = log
        self.send_report = send_report
        self.binding = SessionBinding(instance, log)
        self.client_id: str | None = None

    def run_forever(self) -> None:
        last_problem = None
        while True:
            try:
                self.serve_round()
                problem = "the server ended the subscription"
            except (Unavailable, GraphQLError) as e:
                problem = str(e)
            except (KeyError, TypeError, AttributeError) as e:
                problem = f"unexpected answer: {type(e).__name__}: {e}"
            # Report a problem once, not on every retry.
            if problem != last_problem:
                self.log(f"API unavailable ({problem}); retrying every {RETRY_SECONDS:g}s")
                last_problem = problem
            self.sleep(RETRY_SECONDS)

    def read_session(self, query: str = SESSION_QUERY) -> dict[str, Any]:
        session = self.execute(self.http_url, query, {"id": self.session_id}).get("toolSession")
        if not isinstance(session, dict) or not isinstance(session.get("clientID"), str) \
                or (query is SESSION_QUERY and not isinstance(session.get("allElements"), list)):
            raise GraphQLError(["toolSession answer without clientID or allElements"])
        return session

    def serve_round(self) -> None:
        """One connection's life: returns or raises when it ends."""
        self.client_id = self.read_session(CLIENT_QUERY)["clientID"]
        sub = self.subscription(self.ws_url, EVENTS_SUBSCRIPTION, {
            "toolSessionId": self.session_id, "clientId": self.client_id})
        sub.open()
        try:
            # The values are read once events are flowing, so that no change between the
            # read and the subscription is missed. The read's new client ID is unused.
            count = self.binding.load(self.read_session()["allElements"])
            self.log(f"connected to session {self.session_id} ({count} elements)")
            for data in sub.events():
                self.handle_event(data)
        finally:
            sub.close()

    def handle_event(self, data: dict[str, Any]) -> None:
        action_id = self.binding.apply_event(data)
        if action_id is None:
            return
        run = self.binding.run_action(action_id)
        if run is None:
            return
        self.send_report(report.action_record(action_id, run.error))
        for element in run.inputs:
            self.send_update(element)

    def send_update(self, element: dict[str, Any]) -> None:
        name = self.binding.display(element["elementID"])
        try:
            self.execute(self.http_url, UPDATE_MUTATION, {
                "toolSessionId": self.session_id, "clientId": self.client_id, "element": element})
        except GraphQLError as e:
            self.log(f"update of {name} refused: {e}")
            return
        value = next(v for k, v in element.items() if k != "elementID")
        self.log(f"sent {name} = {value!r}")


def _stop(signum: int, _frame: Any) -> None:
    # Later signals would interrupt the clean-up of the first.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise Interrupted(signum)


def main(graphql_url: str, graphql_ws_url: str, module_path: str, class_name: str,
         session_id: str) -> int:
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    try:
        try:
            cls = load_app(module_path, class_name)
        except AppLoadError as e:
            log(f"cannot load {module_path}:{class_name}: {e}")
            return 1
        try:
            instance = cls()
        except Exception as e:  # noqa: BLE001 - the app's own constructor
            log(f"cannot create {class_name}:\n{format_user_traceback(e)}")
            return 1
        log(f"running {module_path}:{class_name} against {graphql_url}")
        Runner(graphql_url, graphql_ws_url, session_id, instance).run_forever()
        return 0
    except (Interrupted, KeyboardInterrupt):
        log("stopped")
        return 0
