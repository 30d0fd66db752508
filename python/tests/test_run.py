"""The run command: its operation documents, its event loop and its reaction to signals."""

import os
import signal
import socket
import subprocess
import sys
import unittest

from quorvane import action, app
from quorvane.graphql import GraphQLError, Unavailable
from quorvane.runner import (CLIENT_QUERY, EVENTS_SUBSCRIPTION, SESSION_QUERY, UPDATE_MUTATION,
                             Runner)
from tests.support import EXAMPLES_DIR, package_env

try:
    import graphql as graphql_core
except ImportError:  # not part of the standard library; the check below is skipped then
    graphql_core = None

# The tool-session part of the API schema.
TOOL_SESSION_SDL = """
interface ElementGraphParent { id: ID! }
type ElementGraphContext { parent: ElementGraphParent affectedBy: [Element]! affects: [Element]! }
interface Element { id: ID! name: String! label: String! graphContext: ElementGraphContext! }
type Container implements Element & ElementGraphParent {
  id: ID! name: String! label: String! graphContext: ElementGraphContext! }
type SliderElement implements Element { id: ID! name: String! label: String!
  graphContext: ElementGraphContext! value: Float! minValue: Float! maxValue: Float! }
type HTMLElement implements Element { id: ID! name: String! label: String!
  graphContext: ElementGraphContext! html: String! }
type Button implements Element { id: ID! name: String! label: String!
  graphContext: ElementGraphContext! value: String! }
type TextField implements Element { id: ID! name: String! label: String!
  graphContext: ElementGraphContext! value: String! }
type NumberField implements Element { id: ID! name: String! label: String!
  graphContext: ElementGraphContext! value: Float! }
type ToolSession { id: ID! name: String! allElements: [Element!]! isActive: Boolean!
  clientID: String! title: String! }
input ElementInput { elementID: ID! textValue: String numberValue: Float htmlValue: String
  sliderValue: Float }
type Query { toolSession(id: ID!): ToolSession! }
type Mutation {
  elementUpdate(toolSessionId: ID!, clientId: ID!, element: ElementInput!): Element!
  elementTrigger(toolSessionId: ID!, clientId: ID!, actionElementId: ID!): Element!
}
type ToolSessionElementAdded { element: Element! }
type ToolSessionElementRemoved { element: Element! }
type ToolSessionElementUpdated { element: Element! }
type ToolSessionActionTriggered { element: Button! }
union ToolSessionEvent = ToolSessionElementAdded | ToolSessionElementRemoved
  | ToolSessionElementUpdated | ToolSessionActionTriggered
type Subscription { toolSessionEvent(toolSessionId: ID!, clientId: ID!): ToolSessionEvent! }
"""


@unittest.skipIf(graphql_core is None, "graphql-core is not installed")
class Documents(unittest.TestCase):
    def test_documents_are_valid_against_the_schema(self):
        schema = graphql_core.build_schema(TOOL_SESSION_SDL)
        for doc in (CLIENT_QUERY, SESSION_QUERY, EVENTS_SUBSCRIPTION, UPDATE_MUTATION):
            with self.subTest(doc.split("(")[0]):
                errors = graphql_core.validate(schema, graphql_core.parse(doc))
                self.assertEqual([e.message for e in errors], [])


@app
class Counter:
    count: float
    step: float = 1

    @action
    def increment(self):
        self.count += self.step

    @action
    def both(self):
        self.count = 100
        self.step = 5

    @action
    def divide(self):
        self.count = 0
        self.count = self.count / self.step


def elements(count=0.0, step=1.0):
    return [
        {"__typename": "NumberField", "id": "0", "name": "count", "label": "Count",
         "graphContext": {"parent": None}, "numberValue": count},
        {"__typename": "NumberField", "id": "1", "name": "step", "label": "Step",
         "graphContext": {"parent": None}, "numberValue": step},
        {"__typename": "Button", "id": "2", "name": "increment", "label": "Increment",
         "graphContext": {"parent": None}},
        {"__typename": "Button", "id": "3", "name": "both", "label": "Both",
         "graphContext": {"parent": None}},
        {"__typename": "Button", "id": "4", "name": "divide", "label": "Divide",
         "graphContext": {"parent": None}},
    ]


def trigger(element_id):
    return {"toolSessionEvent": {"__typename": "ToolSessionActionTriggered",
                                 "action": {"id": element_id, "name": "x"}}}


class Stop(Exception):
    pass


class ScriptedApi:
    """Answers the runner's calls from a script; each round is a session answer (or an
    exception to raise) plus the events its subscription delivers before it breaks."""

    def __init__(self, rounds, refuse=()):
        self.rounds = list(rounds)
        self.refuse = set(refuse)
        self.calls = []
        self.subscriptions = []
        self.current = None

    def execute(self, url, query, variables=None):
        self.calls.append((url, query, variables))
        if query is CLIENT_QUERY or query is SESSION_QUERY:
            if self.current is None:
                if not self.rounds:
                    raise Stop()
                self.current = self.rounds.pop(0)
                if isinstance(self.current[0], Exception):
                    error, self.current = self.current[0], None
                    raise error
                return {"toolSession": self.current[0]}
            return {"toolSession": dict(self.current[0], clientID="second-read")}
        element = variables["element"]
        if element["elementID"] in self.refuse:
            raise GraphQLError(["no element with ID"])
        return {"elementUpdate": {"id": element["elementID"]}}

    def subscription(self, url, query, variables):
        api = self
        self.subscriptions.append((url, query, variables))
        self.calls.append((url, "subscribe", variables))

        class Sub:
            def open(self):
                pass

            def events(self):
                events = api.current[1]
                api.current = None
                yield from events
                raise Unavailable("connection lost")

            def close(self):
                api.subscriptions.append("closed")

        return Sub()

    def updates(self):
        return [(v["clientId"], v["toolSessionId"], v["element"]) for _, q, v in self.calls
                if q is UPDATE_MUTATION]


def session(client_id, **values):
    return {"id": "0", "name": "Counter", "title": "Counter", "clientID": client_id,
            "allElements": elements(**values)}


class EventLoop(unittest.TestCase):
    def run_script(self, api):
        logs = []
        sleeps = []

        def sleep(seconds):
            sleeps.append(seconds)
            if not api.rounds and api.current is None:
                raise Stop()

        self.reports = []
        runner = Runner("http://h/query", "ws://h/query", "0", Counter(), execute=api.execute,
                        subscription=api.subscription, sleep=sleep, log=logs.append,
                        send_report=self.reports.append)
        with self.assertRaises(Stop):
            runner.run_forever()
        return runner, logs, sleeps

    def test_actions_send_changed_fields_with_the_first_client_id(self):
        api = ScriptedApi([(session("client-a", count=10, step=2),
                            [trigger("2"), trigger("2"), trigger("3")])])
        runner, logs, _ = self.run_script(api)
        self.assertEqual(api.updates(), [
            ("client-a", "0", {"elementID": "0", "numberValue": 12.0}),
            ("client-a", "0", {"elementID": "0", "numberValue": 14.0}),
            ("client-a", "0", {"elementID": "0", "numberValue": 100.0}),
            ("client-a", "0", {"elementID": "1", "numberValue": 5.0}),
        ])
        self.assertEqual(api.subscriptions[0], ("ws://h/query", EVENTS_SUBSCRIPTION,
                                                {"toolSessionId": "0", "clientId": "client-a"}))
        self.assertEqual(api.subscriptions[1], "closed")
        self.assertIn("sent count = 12.0", logs)
        # The elements are read once, with events already flowing.
        self.assertEqual([q for _, q, _ in api.calls if q is not UPDATE_MUTATION],
                         [CLIENT_QUERY, "subscribe", SESSION_QUERY])

    def test_every_action_run_is_reported_with_its_error(self):
        api = ScriptedApi([(session("c", count=1, step=0), [trigger("4"), trigger("2"), trigger("9")])])
        self.run_script(api)
        self.assertEqual([r["action"] for r in self.reports], ["4", "2"], "no report for unknown IDs")
        failed, ok = self.reports
        self.assertEqual((failed["error"]["type"], failed["error"]["message"]),
                         ("ZeroDivisionError", "float division by zero"))
        self.assertIn("in divide", failed["error"]["traceback"])
        self.assertIsNone(ok["error"])
        # What the failing action changed before it raised is still sent.
        self.assertEqual(api.updates()[0][2], {"elementID": "0", "numberValue": 0.0})

    def test_reconnects_after_failures_and_resyncs_from_the_session(self):
        api = ScriptedApi([
            (Unavailable("connection refused"), None),
            (Unavailable("connection refused"), None),
            (GraphQLError(["session not created yet"]), None),
            (session("client-a", count=1), [trigger("2")]),
            (session("client-b", count=50), [trigger("2")]),
        ])
        runner, logs, sleeps = self.run_script(api)
        self.assertEqual(api.updates(), [("client-a", "0", {"elementID": "0", "numberValue": 2.0}),
                                         ("client-b", "0", {"elementID": "0", "numberValue": 51.0})])
        self.assertTrue(all(s == 1.0 for s in sleeps))
        problems = [line for line in logs if line.startswith("API unavailable")]
        # Each new problem is logged once, not once per retry.
        self.assertEqual(len([p for p in problems if "connection refused" in p]), 1)
        self.assertEqual(len([p for p in problems if "session not created yet" in p]), 1)
        self.assertEqual(sum(line.startswith("connected to session 0") for line in logs), 2)

    def test_malformed_answers_are_retried_like_an_unavailable_api(self):
        api = ScriptedApi([
            ({"id": "0", "allElements": []}, []),  # no clientID
            (session("c", count=3), [trigger("2"), {"toolSessionEvent": {
                "__typename": "ToolSessionElementUpdated", "element": {"name": "no id"}}}]),
            (session("d", count=3), [trigger("2")]),
        ])
        _, logs, _ = self.run_script(api)
        self.assertEqual([u[0] for u in api.updates()], ["c", "d"])
        self.assertTrue(any("without clientID" in line for line in logs))
        self.assertTrue(any("unexpected answer: KeyError" in line for line in logs))

    def test_a_refused_update_does_not_stop_the_others(self):
        api = ScriptedApi([(session("c"), [trigger("3")])], refuse={"0"})
        _, logs, _ = self.run_script(api)
        self.assertEqual([u[2]["elementID"] for u in api.updates()], ["0", "1"])
        self.assertTrue(any("update of count refused" in line for line in logs))


class Signals(unittest.TestCase):
    def test_sigterm_and_sigint_end_the_process_cleanly(self):
        # A port that refuses connections, so the app keeps retrying until it is signalled.
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        self.addCleanup(blocker.close)
        port = blocker.getsockname()[1]
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                proc = subprocess.Popen(
                    [sys.executable, "-m", "quorvane", "run",
                     "--graphql-url", f"http://127.0.0.1:{port}/query",
                     "--graphql-ws-url", f"ws://127.0.0.1:{port}/query",
                     os.path.join(EXAMPLES_DIR, "counter", "app.py"), "MyApp", "0"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=package_env(), text=True)
                try:
                    lines = []
                    while not any("API unavailable" in line for line in lines):
                        line = proc.stderr.readline()
                        self.assertTrue(line, f"ended early: {lines}")
                        lines.append(line)
                    proc.send_signal(signum)
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(proc.returncode, 0, err)
                self.assertNotIn("Traceback", err)
                self.assertIn("quorvane: stopped", err)
                self.assertEqual(out, "")

    def test_an_app_that_cannot_be_loaded_ends_with_status_1(self):
        proc = subprocess.run(
            [sys.executable, "-m", "quorvane", "run", "--graphql-url", "http://127.0.0.1:9/q",
             "--graphql-ws-url", "ws://127.0.0.1:9/q",
             os.path.join(EXAMPLES_DIR, "counter", "app.py"), "Missing", "0"],
            capture_output=True, text=True, env=package_env(), timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("app 'Missing' not found (apps in the module: MyApp)", proc.stderr)


if __name__ == "__main__":
    unittest.main()
