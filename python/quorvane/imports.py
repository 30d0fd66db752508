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


def imported_files(module_path: str) -> list[str]:
    """Files of the modules now imported that lie below the app file's folder, the app file
    itself, the standard library and installed packages (this one too) left out; sorted."""
    app = os.path.abspath(module_path)
    if not os.path.isfile(app) and os.path.isfile(app + ".py"):
        app += ".py"
    folder = os.path.dirname(app) + os.sep
    # Only roots inside the folder matter (a virtual environment in the project, say): one
    # above it would hold the whole project.
    excluded = [r + os.sep for r in _installed_roots() if (r + os.sep).startswith(folder)]
    found = set()
    for module in list(sys.modules.values()):
        file = getattr(module, "__file__", None)
        if not isinstance(file, str):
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
