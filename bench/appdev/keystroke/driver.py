"""The dev loop against a cold reader measured in the same run: cold start -> elements listed,
save -> subscriber event, save -> the app can act (a trigger takes effect), on a 3-element
counter and a generated 499-element app, and a storm of 50 saves in 5 s.

Usage: python3 driver.py QUORVANE_BINARY PYTHON REPO_ROOT [OTHER_BINARY]
With OTHER_BINARY (another build, say the one before a change), each cold start round also
starts it, right after the first: both meet the same load, and their ratio is taken pair by pair.
Standard library only; the websocket client is the one shipped in python/quorvane.
"""

from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROUNDS = int(os.environ.get("QV_KEYSTROKE_ROUNDS", "15"))
# Longer than the watcher's one-second throttle, so every measured save meets a leading edge.
SETTLE_S = 1.2
ROUND_TIMEOUT_S = 30.0
STORM_SAVES = 50
STORM_SPAN_S = 5.0
STORM_WAIT_S = 4.0
# How often a trigger is sent while waiting for the new app process to act on one.
TRIGGER_GAP_S = 0.002
# How often the session is asked for its elements while a start is timed. Each ask is a request
# on a connection kept open (about 0.2 ms here), so what the poll adds is about half the gap.
POLL_GAP_S = 0.001

EVENTS = """subscription($s: ID!, $c: ID!) { toolSessionEvent(toolSessionId: $s, clientId: $c) {
  __typename
  ... on ToolSessionElementUpdated { element { name label ... on NumberField { value } } }
  ... on ToolSessionElementAdded { element { name label } } } }"""
TRIGGER = """mutation($s: ID!, $c: ID!, $a: ID!) {
  elementTrigger(toolSessionId: $s, clientId: $c, actionElementId: $a) { id } }"""


def counter_source(label: str, version: int) -> str:
    # The counter example, its action setting the count to the version of the file.
    return ("from quorvane import action, app, slider\n\n\n@app\nclass MyApp:\n\tcount: float\n"
            f"\tstep: float = slider(min_value=0, max_value=10, label=\"{label}\")\n\n\t@action\n"
            f"\tdef increment(self) -> None:\n\t\tself.count = {version}\n\n\nappdef = MyApp\n")


def large_source(label: str, version: int) -> str:
    """499 elements: 49 containers of 9 fields, 8 top-level fields, the target and an action."""
    out = ["from quorvane import action, app, field, html, slider", ""]
    for g in range(49):
        out += ["", "@app", f"class Group{g}:"]
        for k in range(3):
            out += [f"    text{k}: str = \"g{g} t{k}\"", f"    number{k}: float = {g + k}",
                    f"    level{k}: float = slider(min_value=0, max_value={10 + k})"]
    out += ["", "", "@app(title=\"Large\")", "class Large:",
            f"    step: str = field(\"x\", label=\"{label}\")", "    count: float = 0"]
    for k in range(3):
        out += [f"    top{k}: float = {k}", f"    note{k}: str = html(\"<p>{k}</p>\")"]
    out += [f"    group{g}: Group{g}" for g in range(49)]
    out += ["", "    @action", "    def increment(self) -> None:", f"        self.count = {version}",
            "", "", "appdef = Large", ""]
    return "\n".join(out)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path: Path, text: str) -> float:
    """One open/write/close, as an editor that saves in place; the time before it."""
    data = text.encode()
    t0 = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    return t0


def summary(values: list[float]) -> str:
    ms = sorted(v * 1000 for v in values)
    p90 = ms[min(len(ms) - 1, max(0, int(round(0.9 * len(ms))) - 1))]
    return f"median {statistics.median(ms):7.1f} ms  p90 {p90:7.1f} ms  (n={len(ms)})"


class ColdReader:
    """`python -m quorvane read`, as the session ran it before warm interpreters: from a copy of
    the package with its byte code written (as the session's copy has it once an interpreter
    has run from it), whatever the environment says about writing byte code."""

    def __init__(self, python: str, repo: Path, folder: Path, class_name: str):
        package = folder / "package"
        shutil.copytree(repo / "python" / "quorvane", package / "quorvane",
                        ignore=shutil.ignore_patterns("__pycache__"))
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        self.env = {**env, "PYTHONPATH": str(package)}
        self.args = [python, "-m", "quorvane", "read", "app.py", class_name]
        self.folder = folder
        self.run()  # writes the byte code

    def run(self) -> float:
        t0 = time.monotonic()
        out = subprocess.run(self.args, cwd=self.folder, env=self.env, capture_output=True,
                             check=True).stdout
        elapsed = time.monotonic() - t0
        assert out.startswith(b'{"app"'), out[:200]
        return elapsed


class Api:
    """GraphQL over one HTTP connection kept open, so that asking often costs little."""

    def __init__(self, port: int):
        self.port = port
        self.conn: http.client.HTTPConnection | None = None

    def execute(self, query: str, variables: dict | None = None) -> dict:
        """The answer's data; OSError when the server cannot be reached (yet)."""
        body = json.dumps({"query": query, "variables": variables or {}})
        for attempt in range(2):  # a connection the server has closed is opened again once
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                self.conn.request("POST", "/query", body, {"Content-Type": "application/json"})
                doc = json.loads(self.conn.getresponse().read())
                return doc.get("data") or {}
            except (OSError, http.client.HTTPException, ValueError):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise OSError("no answer")
        return {}

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()


class DevServer:
    def __init__(self, binary: str, python: str, folder: Path, class_name: str, cache: Path):
        self.port = free_port()
        self.log_path = folder / "debug.log"
        self.log = open(self.log_path, "wb")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "dev", f"app.py:{class_name}", "--port", str(self.port), "--python", python,
             "--log-level", "debug"],
            cwd=folder, stdout=subprocess.DEVNULL, stderr=self.log, stdin=subprocess.DEVNULL,
            env={**os.environ, "NO_COLOR": "1", "XDG_CACHE_HOME": str(cache), "PYTHONPATH": ""},
            start_new_session=True)

    def reads(self) -> int:
        text = self.log_path.read_text(errors="replace")
        return len(re.findall(r'msg="creating command".*args="\[-m quorvane read ', text))

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def elements_listed(api: Api, deadline: float) -> dict:
    while True:
        try:
            session = api.execute('{ toolSession(id: "0") { id clientID allElements { id name } } }')
            if (session.get("toolSession") or {}).get("allElements"):
                return session["toolSession"]
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("no elements listed")
        time.sleep(POLL_GAP_S)


class Subscriber:
    def __init__(self, graphql, ws_url: str, session_id: str, client_id: str):
        self.events: list[tuple[float, dict]] = []
        self.cond = threading.Condition()
        self.sub = graphql.Subscription(ws_url, EVENTS, {"s": session_id, "c": client_id})
        self.sub.open()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        try:
            for data in self.sub.events():
                now = time.monotonic()
                with self.cond:
                    self.events.append((now, data.get("toolSessionEvent") or {}))
                    self.cond.notify_all()
        except Exception:
            pass

    def find(self, name: str, key: str, value, after: float):
        with self.cond:
            for t, ev in self.events:
                el = ev.get("element") or {}
                if t >= after and el.get("name") == name and el.get(key) == value:
                    return t
        return None

    def wait(self, name: str, key: str, value, after: float, deadline: float) -> float:
        with self.cond:
            while True:
                t = self.find(name, key, value, after)
                if t is not None:
                    return t
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no event for {name}.{key} == {value!r}")
                self.cond.wait(left)


def timed_start(binary, python, folder, class_name, cache) -> tuple[DevServer, dict, float]:
    """A dev server started, its session once listed, and how long that took."""
    server = DevServer(binary, python, folder, class_name, cache)
    api = Api(server.port)
    try:
        session = elements_listed(api, time.monotonic() + ROUND_TIMEOUT_S)
        return server, session, time.monotonic() - server.started_at
    except BaseException:
        server.stop()
        raise
    finally:
        api.close()


def measure(name, binary, python, repo, graphql, source, class_name, other=None) -> None:
    folder = Path(tempfile.mkdtemp(prefix="qv-keystroke-bench-"))
    cache = folder / "cache"
    servers: list[DevServer] = []
    sub = None
    ok = False
    try:
        app = folder / "app.py"
        app.write_text(source("Initial", 0))
        reader_runs = ColdReader(python, repo, folder, class_name)
        cold, starts, other_starts = [], [], []
        # A cold reader run and a start in turn, so that both meet the same load.
        for i in range(ROUNDS + 1):
            if i > 0:
                cold.append(reader_runs.run())
            if other is not None:
                other_server, _, took = timed_start(other, python, folder, class_name,
                                                    folder / "other-cache")
                other_server.stop()
                if i > 0:
                    other_starts.append(took)
            server, session, took = timed_start(binary, python, folder, class_name, cache)
            servers.append(server)
            if i > 0:  # the first fills the package cache, as a developer's first run does
                starts.append(took)
            if i < ROUNDS:
                server.stop()
        reader = statistics.median(cold)
        print(f"{name}:")
        print(f"  cold reader run                 : {summary(cold)}")
        print(f"  cold start -> elements listed   : {summary(starts)}"
              f"  = {statistics.median(starts) / reader:.2f}x cold reader")
        if other is not None:
            pairs = statistics.median(a / b for a, b in zip(starts, other_starts))
            print(f"  the other binary's cold start   : {summary(other_starts)}"
                  f"  = {statistics.median(other_starts) / reader:.2f}x cold reader;"
                  f" this one / the other, pair by pair: {pairs:.2f}")

        server = servers[-1]
        api = Api(server.port)
        sub = Subscriber(graphql, f"ws://127.0.0.1:{server.port}/query", session["id"],
                         session["clientID"])
        action = next(e["id"] for e in session["allElements"] if e["name"] == "increment")
        to_event, to_act = [], []
        for i in range(1, ROUNDS + 1):
            time.sleep(SETTLE_S)
            t0 = write_file(app, source(f"Round {i}", i))
            deadline = t0 + ROUND_TIMEOUT_S
            # Triggers until the new process acts: only it sets the count to this version.
            while sub.find("count", "value", i, t0) is None:
                if time.monotonic() > deadline:
                    raise TimeoutError("the app never acted")
                try:  # answered with an error while no app process serves the session
                    api.execute(TRIGGER, {"s": session["id"], "c": session["clientID"],
                                          "a": action})
                except OSError:
                    pass
                time.sleep(TRIGGER_GAP_S)
            to_act.append(sub.find("count", "value", i, t0) - t0)
            to_event.append(sub.wait("step", "label", f"Round {i}", t0, deadline) - t0)
        print(f"  save -> subscriber event        : {summary(to_event)}"
              f"  = {statistics.median(to_event) / reader:.2f}x cold reader")
        print(f"  save -> the app can act         : {summary(to_act)}"
              f"  = {statistics.median(to_act) / reader:.2f}x cold reader")

        time.sleep(SETTLE_S)
        reads_before = server.reads()
        t_first = time.monotonic()
        for k in range(STORM_SAVES):
            pause = t_first + k * STORM_SPAN_S / STORM_SAVES - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            t_last = write_file(app, source(f"Storm {k}", 1000 + k))
        time.sleep(STORM_WAIT_S)
        final = api.execute('{ toolSession(id: "0") { allElements { name label } } }')
        labels = {e["name"]: e["label"] for e in final["toolSession"]["allElements"]}
        last = f"Storm {STORM_SAVES - 1}"
        print(f"  storm of {STORM_SAVES} saves in {t_last - t_first:.1f} s: "
              f"{server.reads() - reads_before} reads; the session ends "
              f"{'equal to the last save' if labels.get('step') == last else 'NOT on the last save'}"
              f" ({labels.get('step')!r})")
        ok = True
    finally:
        if sub is not None:
            sub.sub.close()
        for server in servers:
            server.stop()
        if ok:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"  failed; files and debug logs kept in {folder}", file=sys.stderr)


def main() -> int:
    sys.dont_write_bytecode = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    binary, python, repo = os.path.abspath(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    other = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    sys.path.insert(0, str(repo / "python"))
    from quorvane import graphql  # noqa: E402  the repository's own client

    print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f} on {os.cpu_count()} CPUs; python {python}")
    measure("counter (3 elements)", binary, python, repo, graphql, counter_source, "MyApp", other)
    measure("generated app (499 elements)", binary, python, repo, graphql, large_source, "Large",
            other)
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
