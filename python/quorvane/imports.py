"""The files of the developer's own code that an app module imported, for the session to watch."""

from __future__ import annotations

import os
import site
import sys
import sysconfig

from .loader import _INSTALLED_FOLDERS

# A list longer than the session watches is cut here, so the answer stays small.
MAX_IMPORTED_FILES = 4096


def _installed_roots() -> list[str]:
    roots = {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix,
             os.path.dirname(os.path.dirname(os.path.abspath(__file__)))}
    for name in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(name)
        if path:
            roots.add(path)
    try:
        roots.update(site.getsitepackages())
        roots.add(site.getusersitepackages())
    except AttributeError:  # a virtual environment's older site module
        pass
    return [os.path.abspath(r) for r in roots if r]


def _failed_files(failure: BaseException) -> list[str]:
    """The files a failed import stopped in: its traceback's, and a syntax error's own file (a
    module that does not load is not among the imported ones, yet a save of it must reload)."""
    files = []
    tb = failure.__traceback__
    while tb is not None:
        files.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    if isinstance(failure, SyntaxError) and failure.filename:
        files.append(failure.filename)
    return files


def imported_files(module_path: str, failure: BaseException | None = None) -> list[str]:
    """Files of the modules now imported that lie below the app file's folder, the app file
    itself, the standard library and installed packages (this one too) left out; sorted. With
    the `failure` of the import, the files it stopped in too."""
    app = os.path.abspath(module_path)
    if not os.path.isfile(app) and os.path.isfile(app + ".py"):
        app += ".py"
    folder = os.path.dirname(app) + os.sep
    # Only roots inside the folder matter (a virtual environment in the project, say): one
    # above it would hold the whole project.
    excluded = [r + os.sep for r in _installed_roots() if (r + os.sep).startswith(folder)]
    candidates = [getattr(m, "__file__", None) for m in list(sys.modules.values())]
    if failure is not None:
        candidates += _failed_files(failure)
    found = set()
    for file in candidates:
        if not isinstance(file, str) or not os.path.isfile(file):
            continue
        path = os.path.abspath(file)
        if path == app or not path.startswith(folder):
            continue
        if any(path.startswith(r) for r in excluded):
            continue
        if _INSTALLED_FOLDERS.intersection(path[len(folder):].split(os.sep)):
            continue
        found.add(path)
    return sorted(found)[:MAX_IMPORTED_FILES]
