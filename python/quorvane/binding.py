"""Keeping an app instance equal to a session's element values, and back.

Session elements are matched to the app's members by path: the names from the top-level
element down, through containers. The binding is fed the API's own JSON objects (the
``toolSession`` answer's ``allElements`` and the ``toolSessionEvent`` results) and produces
``ElementInput`` objects for ``elementUpdate``.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass
from typing import Any, Callable

from .authoring import ActionSpec, AppSpec, FieldSpec, spec_of
from .loader import format_user_traceback, type_name

# The API type that each element type maps to.
TYPENAME = {
    "string": "TextField", "number": "NumberField", "slider": "SliderElement",
    "html": "HTMLElement", "container": "Container", "action": "Button",
}
# Where an element object of the query documents carries its value (see ELEMENT_FIELDS).
VALUE_KEY = {"TextField": "textValue", "NumberField": "numberValue",
             "SliderElement": "sliderValue", "HTMLElement": "html"}
# The ElementInput member that carries a new value of each element type.
INPUT_KEY = {"string": "textValue", "number": "numberValue", "slider": "sliderValue",
             "html": "htmlValue"}

# Selection of an element in the query and subscription documents. The values are aliased
# because `value` has different types on different element types.
ELEMENT_FIELDS = """__typename id name label graphContext { parent { id } }
... on TextField { textValue: value }
... on NumberField { numberValue: value }
... on SliderElement { sliderValue: value minValue maxValue }
... on HTMLElement { html }"""

_UNSET = object()


@dataclass
class Bound:
    id: str
    path: tuple[str, ...]
    member: FieldSpec | ActionSpec

    @property
    def display(self) -> str:
        return ".".join(self.path)


@dataclass
class ActionRun:
    inputs: list[dict[str, Any]]
    # {"type", "message", "traceback"} of the exception the action raised; None when it returned.
    error: dict[str, str] | None


class SessionBinding:
    def __init__(self, instance: Any, log: Callable[[str], None] = lambda _m: None):
        self.instance = instance
        self.spec: AppSpec = spec_of(type(instance))
        self.log = log
        self.bound: dict[str, Bound] = {}
        self._elements: dict[str, dict[str, Any]] = {}  # every known element by ID

    # --- from the session to the instance ---------------------------------------------

    def load(self, elements: list[dict[str, Any] | None]) -> int:
        """Start over from a session's element list; returns the number of bound elements."""
        self.bound.clear()
        self._elements = {el["id"]: el for el in elements if el}
        for el in self._elements.values():
            self._bind(el)
        return len(self.bound)

    def apply_event(self, data: dict[str, Any]) -> str | None:
        """Apply one ``toolSessionEvent`` result; returns the ID of a triggered action."""
        event = (data or {}).get("toolSessionEvent") or {}
        kind = event.get("__typename")
        if kind == "ToolSessionActionTriggered":
            action = event.get("action") or {}
            return action.get("id")
        el = event.get("element")
        if not el:
            return None
        if kind == "ToolSessionElementRemoved":
            self._elements.pop(el["id"], None)
            gone = self.bound.pop(el["id"], None)
            if gone:
                self.log(f"element {gone.display} removed")
        elif kind in ("ToolSessionElementAdded", "ToolSessionElementUpdated"):
            self._elements[el["id"]] = el
            b = self._bind(el)
            if b and isinstance(b.member, FieldSpec) and b.member.type != "container":
                verb = "added" if kind == "ToolSessionElementAdded" else "set to"
                self.log(f"{b.display} {verb} {_short(self._value_of(b))}")
        return None

    def _path(self, el: dict[str, Any], depth: int = 0) -> tuple[str, ...] | None:
        parent = ((el.get("graphContext") or {}).get("parent") or {}).get("id")
        if parent is None:
            return (el["name"],)
        parent_el = self._elements.get(parent)
        if parent_el is None or depth > 64:
            return None
        head = self._path(parent_el, depth + 1)
        return None if head is None else head + (el["name"],)

    def _member(self, path: tuple[str, ...]) -> FieldSpec | ActionSpec | None:
        spec = self.spec
        for name in path[:-1]:
            m = spec.member(name)
            if not isinstance(m, FieldSpec) or m.type != "container":
                return None
            spec = m.spec
        return spec.member(path[-1])

    def _owner(self, path: tuple[str, ...]) -> Any:
        obj = self.instance
        for name in path[:-1]:
            obj = getattr(obj, name)
        return obj

    def _bind(self, el: dict[str, Any]) -> Bound | None:
        path = self._path(el)
        member = self._member(path) if path else None
        if member is None:
            self.bound.pop(el["id"], None)
            return None
        kind = "action" if isinstance(member, ActionSpec) else member.type
        if TYPENAME[kind] != el.get("__typename"):
            self.bound.pop(el["id"], None)
            return None
        b = self.bound[el["id"]] = Bound(el["id"], path, member)
        if isinstance(member, FieldSpec) and member.type in INPUT_KEY:
            self._set(b, el.get(VALUE_KEY[el["__typename"]]))
        return b

    def _set(self, b: Bound, value: Any) -> None:
        assert isinstance(b.member, FieldSpec)
        if b.member.type in ("number", "slider"):
            if not isinstance(value, (int, float)) or isinstance(value, bool):
                return
            value = float(value)
            if b.member.integer and value.is_integer():
                value = int(value)
        elif not isinstance(value, str):
            return
        try:
            setattr(self._owner(b.path), b.path[-1], value)
        except Exception as e:  # noqa: BLE001 - the app's own attribute logic
            self.log(f"cannot set {b.display}: {e}")

    def _value_of(self, b: Bound) -> Any:
        try:
            return getattr(self._owner(b.path), b.path[-1])
        except Exception:  # noqa: BLE001
            return _UNSET

    # --- from the instance to the session ---------------------------------------------

    def snapshot(self) -> dict[str, Any]:
        """Current values of every bound value element, by element ID."""
        return {i: self._value_of(b) for i, b in self.bound.items()
                if isinstance(b.member, FieldSpec) and b.member.type in INPUT_KEY}

    def run_action(self, element_id: str) -> ActionRun | None:
        """Run the action bound to ``element_id``: one ElementInput per changed field, and
        the action's exception if it raised one. None when no action is bound to the ID."""
        b = self.bound.get(element_id)
        if b is None or not isinstance(b.member, ActionSpec):
            self.log(f"no action for element {element_id}")
            return None
        self.log(f"action {b.display}")
        before = self.snapshot()
        error = None
        try:
            getattr(self._owner(b.path), b.path[-1])()
        except Exception as e:  # noqa: BLE001 - report the app's error and keep serving
            error = _error_record(e)
            self.log(f"action {b.display} failed:\n" + error["traceback"])
        return ActionRun(self.changes(before, self.snapshot()), error)

    def changes(self, before: dict[str, Any], after: dict[str, Any]) -> list[dict[str, Any]]:
        inputs = []
        for element_id, value in after.items():
            if value is _UNSET or _same(before.get(element_id, _UNSET), value):
                continue
            b = self.bound[element_id]
            wire = self._wire_value(b, value)
            if wire is not _UNSET:
                inputs.append({"elementID": element_id, INPUT_KEY[b.member.type]: wire})
        return inputs

    def _wire_value(self, b: Bound, value: Any) -> Any:
        assert isinstance(b.member, FieldSpec)
        if b.member.type in ("number", "slider"):
            if isinstance(value, numbers.Real) and not isinstance(value, bool) \
                    and math.isfinite(float(value)):
                return float(value)
            self.log(f"cannot send {b.display}: {_short(value)} is not a finite number")
            return _UNSET
        return value if isinstance(value, str) else str(value)

    def display(self, element_id: str) -> str:
        b = self.bound.get(element_id)
        return b.display if b else element_id


def _error_record(e: Exception) -> dict[str, str]:
    try:
        message = str(e)
    except Exception:  # noqa: BLE001 - an exception whose own __str__ fails
        message = ""
    return {"type": type_name(e), "message": message, "traceback": format_user_traceback(e)}


def _same(a: Any, b: Any) -> bool:
    if a is _UNSET:
        return False
    try:
        return bool(a == b)
    except Exception:  # noqa: BLE001 - values whose comparison is not a plain truth value
        return False


def _short(value: Any, limit: int = 60) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 3] + "..."
