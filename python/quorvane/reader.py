"""``read MODULE CLASS``: print the app definition, or why it could not be loaded, as JSON."""

from __future__ import annotations

import json
import os
import sys
from typing import Any

from .authoring import definition_of
from .imports import imported_files
from .loader import AppLoadError, load_app, unknown_record


def read_definition(module_path: str, class_name: str,
                    failures: list[BaseException] | None = None) -> dict[str, Any]:
    """The answer document: {"app": definition} or {"error": record}. The exception behind an
    error goes to ``failures`` when given."""
    try:
        cls = load_app(module_path, class_name)
        answer = {"app": definition_of(cls)}
        json.dumps(answer, allow_nan=False)  # fail here, inside the error handling
        return answer
    except AppLoadError as e:
        if failures is not None:
            failures.append(e.__cause__ or e)
        return {"error": e.record}
    except Exception as e:  # noqa: BLE001 - anything else still has to become an answer
        if failures is not None:
            failures.append(e)
        return {"error": unknown_record(e)}


def _write_all(fd: int, data: bytes) -> None:
    while data:
        n = os.write(fd, data)
        data = data[n:]


def main(module_path: str, class_name: str, imports: bool = False) -> None:
    """Answer on standard output, then end the process at once.

    With ``imports`` the answer also lists the files of the developer's own code that the app
    imported (see ``imports.imported_files``).

    Both standard streams point at the null device while the app is imported, at the file
    descriptor level, so nothing the app writes (print, warnings, os.write, child processes)
    can mix with the answer. Ending with ``os._exit`` keeps atexit handlers and threads
    that the app started from writing afterwards or keeping the reader alive.
    """
    sys.stdout.flush()
    sys.stderr.flush()
    answer_fd = os.dup(1)
    null_fd = os.open(os.devnull, os.O_RDWR)
    os.dup2(null_fd, 1)
    os.dup2(null_fd, 2)
    os.close(null_fd)
    failures: list[BaseException] = []
    try:
        answer = read_definition(module_path, class_name, failures)
    except BaseException as e:  # noqa: BLE001 - e.g. KeyboardInterrupt during the import
        answer = {"error": unknown_record(e)}
    if imports:
        # Also after a failed import: what was imported before the failure is watched too.
        answer["imports"] = imported_files(module_path, failures[0] if failures else None)
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:  # noqa: BLE001 - the app may have replaced or closed them
        pass
    _write_all(answer_fd, (json.dumps(answer, allow_nan=False) + "\n").encode("utf-8"))
    os._exit(0)
