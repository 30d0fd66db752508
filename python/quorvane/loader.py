"""Importing an app module from a file path and finding its ``@app`` class.

Failures are raised as ``AppLoadError`` carrying the error record of the reader's answer:
one of "modulenotfound", "appnotfound", "appsyntax" or "unknown".
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys
import traceback
from types import ModuleType
from typing import Any

from .authoring import is_app

# A syntax error's context shows at most this many source lines.
MAX_CONTEXT_LINES = 10

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
# Folders of installed packages, wherever an environment puts them (one in the project, say).
_INSTALLED_FOLDERS = frozenset({"site-packages", "dist-packages"})


class Interrupted(BaseException):
    """Raised by the runner's signal handlers; never turned into an error record."""


class AppLoadError(Exception):
    def __init__(self, record: dict[str, Any]):
        super().__init__(describe_error(record))
        self.record = record


def describe_error(record: dict[str, Any]) -> str:
    """A short text for an error record, for the runner's own log."""
    if "modulenotfound" in record:
        return f"module {record['modulenotfound']['module']!r} not found"
    if "appnotfound" in record:
        r = record["appnotfound"]
        found = ", ".join(r["found_apps"]) or "none"
        return f"app {r['app']!r} not found (apps in the module: {found})"
    if "appsyntax" in record:
        r = record["appsyntax"]
        return f"syntax error at line {r['pos']['line']}, column {r['pos']['offset']}: {r['msg']}\n{r['context']}"
    r = record["unknown"]
    return r["traceback"]


def _same_file(a: str | None, b: str) -> bool:
    if not a:
        return False
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _is_internal(filename: str) -> bool:
    return filename.startswith("<frozen ") or os.path.dirname(os.path.abspath(filename)) == _PACKAGE_DIR


def type_name(exc: BaseException) -> str:
    t = type(exc)
    if t.__module__ in ("builtins", "__main__"):
        return t.__qualname__
    return f"{t.__module__}.{t.__qualname__}"


def format_user_traceback(exc: BaseException) -> str:
    """The traceback without the leading frames of this package and of the import machinery."""
    tb = exc.__traceback__
    while tb is not None and _is_internal(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    lines = traceback.format_exception(type(exc), exc, tb if tb is not None else exc.__traceback__)
    return "".join(lines).rstrip("\n")


def _syntax_context(exc: SyntaxError, path: str) -> str:
    first = exc.lineno or 0
    last = max(exc.end_lineno or first, first)
    if first > 0:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            picked = lines[first - 1:min(last, first + MAX_CONTEXT_LINES - 1)]
            if picked:
                return "\n".join(picked)
        except OSError:
            pass
    return (exc.text or "").rstrip("\r\n")


def _syntax_record(exc: SyntaxError, path: str) -> dict[str, Any]:
    return {"appsyntax": {
        "msg": exc.msg or "",
        "context": _syntax_context(exc, path),
        "pos": {"line": max(exc.lineno or 0, 0), "offset": max(exc.offset or 0, 0)},
    }}


def unknown_record(exc: BaseException) -> dict[str, Any]:
    return {"unknown": {"typename": type_name(exc), "traceback": format_user_traceback(exc)}}


class _SourceLoader(importlib.machinery.SourceFileLoader):
    """Compiles the app file from its source at every read, and leaves no cache behind.

    The bytecode cache is keyed on the file's size and whole-second modification time, so a
    quick edit of the same length would otherwise be read as the previous version.
    """

    def get_code(self, fullname: str):
        return self.source_to_code(self.get_data(self.path), self.path)


class _FreshSourceFinder:
    """Finds the developer's modules below the app's folder with the loader above: a helper
    module saved twice within a second at the same size must not come from a stale cache."""

    def __init__(self, folder: str):
        self.folder = folder + os.sep

    def find_spec(self, fullname: str, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        origin = os.path.abspath(spec.origin) if spec is not None and spec.origin else ""
        if origin.endswith(".py") and origin.startswith(self.folder) \
                and not _INSTALLED_FOLDERS.intersection(origin[len(self.folder):].split(os.sep)) \
                and isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            spec.loader = _SourceLoader(fullname, spec.origin)
        return spec


def import_app_module(module_path: str) -> ModuleType:
    """Import the file at ``module_path`` as a top-level module named after its stem.

    The file's folder goes first on the import path so the app can import its siblings.
    """
    path = os.path.abspath(module_path)
    if not os.path.isfile(path) and os.path.isfile(path + ".py"):
        path += ".py"
    if not os.path.isfile(path):
        raise AppLoadError({"modulenotfound": {"module": module_path}})
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    sys.meta_path.insert(0, _FreshSourceFinder(folder))
    name = os.path.splitext(os.path.basename(path))[0]
    if name in sys.modules:
        # A file named like a module that is already loaded (this package, a standard
        # module) must not replace it for everyone else.
        name = "__quorvane_app__"
    spec = importlib.util.spec_from_file_location(name, path, loader=_SourceLoader(name, path))
    if spec is None or spec.loader is None:
        raise AppLoadError({"modulenotfound": {"module": module_path}})
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except (Interrupted, KeyboardInterrupt):
        raise
    except ModuleNotFoundError as e:
        raise AppLoadError({"modulenotfound": {"module": e.name or str(e)}}) from e
    except SyntaxError as e:
        # A syntax error in another file is reported with its traceback, which names that
        # file; the syntax record has room for the app module's own coordinates only.
        if _same_file(e.filename, path):
            raise AppLoadError(_syntax_record(e, path)) from e
        raise AppLoadError(unknown_record(e)) from e
    except BaseException as e:
        raise AppLoadError(unknown_record(e)) from e
    return module


def found_apps(module: ModuleType) -> list[str]:
    """Names of the ``@app`` classes defined (not merely imported) in the module."""
    names: list[str] = []
    for value in vars(module).values():
        if is_app(value) and value.__module__ == module.__name__ and value.__name__ not in names:
            names.append(value.__name__)
    return names


def load_app(module_path: str, class_name: str) -> type:
    module = import_app_module(module_path)
    cls = getattr(module, class_name, None)
    if not is_app(cls):
        raise AppLoadError({"appnotfound": {"app": class_name, "found_apps": found_apps(module)}})
    return cls
