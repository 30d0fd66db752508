"""Reload latency of `quorvane dev`: from writing the app file to the "Started" line on the
dev server's standard output and to the first session event a websocket subscriber receives
for the changed element. Also counts reader runs and restarts for a burst of saves.

Usage: python3 driver.py QUORVANE_BINARY VENV_PYTHON REPO_ROOT
Standard library only; the websocket client is the one shipped in python/quorvane.
"""

from __future__ import annotations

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
from datetime import datetime
from pathlib import Path

ROUNDS = int(os.environ.get("QV_RELOAD_ROUNDS", "10"))
# Longer than the watcher's one-second throttle, so every measured write meets a leading edge.
SETTLE_S = 1.5
# Upper bound for one reload; a round that exceeds it fails the run instead of hanging.
ROUND_TIMEOUT_S = 30.0
STARTUP_TIMEOUT_S = 30.0
BURST_WRITES = 5
# Gap between the writes of a burst: all five land well inside 200 ms.
BURST_GAP_S = 0.03
# Throttle interval plus the trailing notice plus a generous reader/start time.
BURST_WAIT_S = 4.0

EVENTS = """subscription($s: ID!, $c: ID!) { toolSessionEvent(toolSessionId: $s, clientId: $c) {
  __typename
  ... on ToolSessionElementUpdated { element { name label } }
  ... on ToolSessionElementAdded { element { name label } } } }"""


def counter_source(repo: Path, label: str) -> str:
    text = (repo / "examples/counter/app.py").read_text()
    old = "slider(min_value=0, max_value=10)"
    assert old in text, "examples/counter/app.py changed shape"
    return text.replace(old, f'slider(min_value=0, max_value=10, label="{label}")')


def large_source(label: str) -> str:
    """500 elements: 49 containers of 9 fields each, plus 9 top-level fields and one action."""
    out = ["from quorvane import action, app, field, html, slider", ""]
    for g in range(49):
        out += ["", "@app", f"class Group{g}:"]
        for k in range(3):
            out += [f"    text{k}: str = \"g{g} t{k}\"",
                    f"    number{k}: float = {g + k}",
                    f"    level{k}: float = slider(min_value=0, max_value={10 + k})"]
    out += ["", "", "@app(title=\"Large\")", "class Large:"]
    out.append(f"    target: str = field(\"x\", label=\"{label}\")")
    for k in range(4):
        out += [f"    top{k}: float = {k}", f"    note{k}: str = html(\"<p>{k}</p>\")"]
    for g in range(49):
        out.append(f"    group{g}: Group{g}")
    out += ["", "    @action", "    def bump(self) -> None:", "        self.top0 += 1", "", "",
            "appdef = Large", ""]
    return "\n".join(out)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_file(path: Path, text: str, wall: list[float] | None = None) -> float:
    """One open/write/close, as an editor that saves in place; returns the time before it."""
    data = text.encode()
    if wall is not None:
        wall.append(time.time())
    t0 = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)
    return t0


class DevServer:
    def __init__(self, binary: str, python: str, folder: Path, class_name: str):
        self.port = free_port()
        self.log_path = folder / "debug.log"
        self.started: list[float] = []
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "dev", f"app.py:{class_name}", "--port", str(self.port), "--python", python,
             "--log-level", "debug"],
            cwd=folder, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
            env={**os.environ, "NO_COLOR": "1"}, start_new_session=True)
        threading.Thread(target=self._read_stdout, daemon=True).start()

    def _read_stdout(self) -> None:
        for line in self.proc.stdout:
            now = time.monotonic()
            if line.startswith(b"Started "):
                with self.cond:
                    self.started.append(now)
                    self.cond.notify_all()

    def reader_runs(self) -> int:
        text = self.log_path.read_text(errors="replace")
        return len(re.findall(r'msg="creating command".*args="\[-m quorvane read ', text))

    def reader_spans(self) -> list[tuple[float, float]]:
        """(start, end) wall-clock times of each reader run, from the debug log's timestamps."""
        spans, start = [], None
        for line in self.log_path.read_text(errors="replace").splitlines():
            m = re.match(r"time=(\S+) ", line)
            if not m:
                continue
            ts = datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp()
            if 'msg="creating command"' in line and "-m quorvane read " in line:
                start = ts
            elif 'msg="Read app definition"' in line and start is not None:
                spans.append((start, ts))
                start = None
        return spans

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


class Subscriber:
    def __init__(self, graphql, url: str, ws_url: str, session_id: str, client_id: str):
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

    def wait_label(self, name: str, label: str, after: float, deadline: float) -> float:
        with self.cond:
            while True:
                for t, ev in self.events:
                    el = ev.get("element") or {}
                    if t >= after and el.get("name") == name and el.get("label") == label:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no event for {name} labelled {label!r}")
                self.cond.wait(left)


def wait_started(server: DevServer, after: float, deadline: float) -> float:
    with server.cond:
        while True:
            for t in server.started:
                if t >= after:
                    return t
            left = deadline - time.monotonic()
            if left <= 0 or server.proc.poll() is not None:
                raise TimeoutError("no Started line")
            server.cond.wait(max(left, 0.01))


def summary(values: list[float]) -> str:
    ms = sorted(v * 1000 for v in values)
    p90 = ms[min(len(ms) - 1, max(0, int(round(0.9 * len(ms))) - 1))]
    return f"median {statistics.median(ms):7.1f} ms   p90 {p90:7.1f} ms   (n={len(ms)})"


def measure(name, binary, python, graphql, source, class_name, element) -> None:
    folder = Path(tempfile.mkdtemp(prefix="qv-reload-bench-"))
    keep = True
    server = None
    sub = None
    try:
        app = folder / "app.py"
        app.write_text(source("Initial"))
        server = DevServer(binary, python, folder, class_name)
        url = f"http://127.0.0.1:{server.port}/query"
        deadline = time.monotonic() + STARTUP_TIMEOUT_S
        wait_started(server, 0, deadline)
        session = None
        while session is None:
            try:
                session = graphql.execute(
                    url, '{ toolSession(id: "0") { id clientID allElements { id } } }')["toolSession"]
            except graphql.Unavailable:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        sub = Subscriber(graphql, url, f"ws://127.0.0.1:{server.port}/query", session["id"],
                         session["clientID"])
        print(f"{name}: {len(session['allElements'])} elements, {ROUNDS} rounds")

        to_started, to_event, walls = [], [], []
        for i in range(ROUNDS):
            time.sleep(SETTLE_S)
            label = f"Round {i}"
            t0 = write_file(app, source(label), walls)
            deadline = t0 + ROUND_TIMEOUT_S
            t_event = sub.wait_label(element, label, t0, deadline)
            t_started = wait_started(server, t0, deadline)
            to_event.append(t_event - t0)
            to_started.append(t_started - t0)
        print(f"  write -> subscriber event : {summary(to_event)}")
        print(f"  write -> \"Started\" line   : {summary(to_started)}")
        # Breakdown from the debug log (millisecond timestamps): when the reader began after
        # the write, and how long it ran.
        spans = server.reader_spans()
        to_reader, reading = [], []
        for w in walls:
            after = [sp for sp in spans if sp[0] >= w - 0.001]
            if after:
                to_reader.append(max(0.0, after[0][0] - w))
                reading.append(after[0][1] - after[0][0])
        if to_reader:
            print(f"  write -> reader starts    : {summary(to_reader)}")
            print(f"  reader run                : {summary(reading)}")

        # A burst of saves: the reader should run once at the leading edge and once for the
        # trailing notice, and the session should end on the last save.
        time.sleep(SETTLE_S)
        runs_before = server.reader_runs()
        with server.cond:
            started_before = len(server.started)
        t_first = time.monotonic()
        for k in range(BURST_WRITES):
            pause = t_first + k * BURST_GAP_S - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            t_last = write_file(app, source(f"Burst {k}"))
        span = t_last - t_first
        last = f"Burst {BURST_WRITES - 1}"
        time.sleep(BURST_WAIT_S)
        with server.cond:
            started = len(server.started) - started_before
        runs = server.reader_runs() - runs_before
        final = graphql.execute(url, '{ toolSession(id: "0") { allElements { name label } } }')
        labels = {e["name"]: e["label"] for e in final["toolSession"]["allElements"]}
        print(f"  burst of {BURST_WRITES} writes in {span * 1000:.0f} ms: reader runs {runs}, "
              f"\"Started\" lines {started}, final label {labels.get(element)!r} "
              f"({'last save' if labels.get(element) == last else 'NOT the last save'})")
        with sub.cond:
            seen = [(ev.get("element") or {}).get("label") for t, ev in sub.events if t >= t_first]
        print(f"  labels the subscriber saw during the burst: {seen}")
    except BaseException:
        keep = True
        raise
    else:
        keep = False
    finally:
        if sub is not None:
            sub.sub.close()
        if server is not None:
            server.stop()
        if keep:
            print(f"  failed; app file and debug log kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)


def main() -> int:
    sys.dont_write_bytecode = True
    # A time limit's SIGTERM unwinds through the finally blocks, which stop the dev server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    binary, python, repo = os.path.abspath(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    sys.path.insert(0, str(repo / "python"))
    from quorvane import graphql  # noqa: E402  the repository's own client, not the venv's

    measure("counter example", binary, python, graphql,
            lambda label: counter_source(repo, label), "MyApp", "step")
    measure("generated app", binary, python, graphql, large_source, "Large", "target")
    return 0


if __name__ == "__main__":
    sys.exit(main())
