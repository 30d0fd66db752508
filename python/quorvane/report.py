"""Reports from the app process to the development session that runs it.

A report is one line on standard error: ``MARKER`` followed by a JSON object. The session takes
these lines out of the app's echoed output and shows them in its web page; everything the app
logs for people is written as usual besides.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Any

# A record separator cannot start a line that a person meant to print.
MARKER = "\x1equorvane:"
# A report line stays well inside the session's longest output line (64 KiB).
MAX_LINE_BYTES = 48 * 1024
MAX_MESSAGE_CHARS = 4 * 1024
MAX_TYPE_CHARS = 256


def action_record(element_id: str, error: dict[str, str] | None) -> dict[str, Any]:
    """How an action ended: ``error`` is None when it returned, else its type, message and
    traceback."""
    return {"action": element_id, "error": error}


def encode(record: dict[str, Any]) -> bytes:
    """The report line, its texts shortened until it fits: a message keeps its start, a
    traceback its end, where the exception is."""
    error = record.get("error")
    if isinstance(error, dict):
        error = dict(error, type=_head(error.get("type", ""), MAX_TYPE_CHARS),
                     message=_head(error.get("message", ""), MAX_MESSAGE_CHARS))
        record = dict(record, error=error)
    while True:
        line = (MARKER + json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8", "replace")
        if len(line) <= MAX_LINE_BYTES or not isinstance(error, dict):
            return line
        traceback = error.get("traceback", "")
        if not traceback:
            return line[:0]
        error = dict(error, traceback=_tail(traceback, len(traceback) // 2))
        record = dict(record, error=error)


def write(record: dict[str, Any]) -> None:
    """Writes one report in a single write, after what the app has already logged."""
    line = encode(record)
    if not line:
        return
    try:
        sys.stderr.flush()
    except (OSError, ValueError):  # the app may have closed or replaced it
        pass
    try:
        while line:
            line = line[os.write(2, line):]
    except OSError:
        pass


def _head(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit - 1] + "…"


def _tail(text: str, limit: int) -> str:
    return text if len(text) <= limit else "…" + text[len(text) - limit + 1:]
