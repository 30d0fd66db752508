"""The authoring API: ``@app`` classes, their fields and ``@action`` methods.

An ``@app`` class is read once, when it is decorated, into an ``AppSpec``; the reader turns
that spec into the JSON app definition and the runner uses it to bind session elements to
attributes of a live instance.
"""

from __future__ import annotations

import copy
import math
import re
import sys
import typing
from dataclasses import dataclass, field as dc_field
from typing import Any, Callable

__all__ = [
    "app", "action", "slider", "html", "field",
    "AppSpec", "FieldSpec", "ActionSpec",
    "spec_of", "is_app", "definition_of", "label_from_name",
]

_SPEC_ATTR = "__quorvane_app__"
_ACTION_ATTR = "__quorvane_action__"


class _Missing:
    def __repr__(self) -> str:
        return "MISSING"


MISSING: Any = _Missing()


# --- labels -------------------------------------------------------------------------------

_WORD = re.compile(r"[A-Z]+(?=[A-Z][a-z]|\d|\b|_)|[A-Z]?[a-z]+|[A-Z]+|\d+")


def label_from_name(name: str) -> str:
    """Turn an identifier into a caption: ``max_value`` and ``maxValue`` give "Max value".

    Words are split at underscores, at lower-to-upper case changes and around digits; the
    first word is capitalised, the others lower-cased, and acronyms (``HTMLBlock``) keep
    their capitals ("HTML block").
    """
    words = _WORD.findall(name)
    if not words:
        return name
    out = []
    for i, w in enumerate(words):
        if len(w) > 1 and w.isupper():
            out.append(w)
        elif i == 0:
            out.append(w[:1].upper() + w[1:].lower())
        else:
            out.append(w.lower())
    return " ".join(out)


# --- field markers ------------------------------------------------------------------------

@dataclass
class _FieldMarker:
    kind: str | None  # "slider", "html", or None for a plain field (type from the annotation)
    default: Any = MISSING
    label: str | None = None
    min_value: float = 0.0
    max_value: float = 0.0


def slider(min_value: float = 0, max_value: float = 100, default: float | None = None,
           *, label: str | None = None) -> Any:
    """A number shown as a slider between ``min_value`` and ``max_value``.

    Its default is ``default`` when given, else ``min_value``.
    """
    for what, v in (("min_value", min_value), ("max_value", max_value)):
        if not _is_number(v):
            raise TypeError(f"slider {what} must be a finite number, not {v!r}")
    if min_value > max_value:
        raise ValueError(f"slider min_value {min_value!r} is greater than max_value {max_value!r}")
    if default is None:
        default = min_value
    return _FieldMarker("slider", default, label, min_value, max_value)


def html(default: str = "", *, label: str | None = None) -> Any:
    """A block of HTML, shown as rendered markup; the app may replace it from an action."""
    return _FieldMarker("html", default, label)


def field(default: Any = MISSING, *, label: str | None = None) -> Any:
    """A plain field with an explicit label; its kind comes from the annotation."""
    return _FieldMarker(None, default, label)


def action(fn: Callable | None = None, *, label: str | None = None) -> Any:
    """Mark a method as an action (a button). Use as ``@action`` or ``@action(label=...)``."""
    def mark(f: Callable) -> Callable:
        if not callable(f):
            raise TypeError("@action must decorate a method")
        setattr(f, _ACTION_ATTR, {"label": label})
        return f
    return mark(fn) if fn is not None else mark


# --- specs --------------------------------------------------------------------------------

@dataclass
class FieldSpec:
    name: str
    label: str
    type: str  # "string", "number", "slider", "html" or "container"
    default: Any = None
    min_value: float = 0.0
    max_value: float = 0.0
    integer: bool = False  # annotated int: integral values from the session become ints
    container: type | None = None

    @property
    def spec(self) -> "AppSpec":
        assert self.container is not None
        return spec_of(self.container)


@dataclass
class ActionSpec:
    name: str
    label: str


@dataclass
class AppSpec:
    name: str
    title: str
    fields: list[FieldSpec] = dc_field(default_factory=list)
    actions: list[ActionSpec] = dc_field(default_factory=list)

    def member(self, name: str) -> FieldSpec | ActionSpec | None:
        for m in (*self.fields, *self.actions):
            if m.name == name:
                return m
        return None


def is_app(obj: Any) -> bool:
    return isinstance(obj, type) and isinstance(obj.__dict__.get(_SPEC_ATTR), AppSpec)


def spec_of(cls: type) -> AppSpec:
    spec = cls.__dict__.get(_SPEC_ATTR)
    if not isinstance(spec, AppSpec):
        raise TypeError(f"{cls.__name__} is not an @app class")
    return spec


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _resolve_annotations(cls: type) -> dict[str, Any]:
    own = cls.__dict__.get("__annotations__", {})
    module = sys.modules.get(cls.__module__)
    globalns = dict(vars(module)) if module else {}
    localns = {cls.__name__: cls}
    hints = {}
    for name, ann in own.items():
        if isinstance(ann, str):
            try:
                ann = eval(ann, globalns, localns)  # noqa: S307 - the app's own annotation
            except Exception as e:  # noqa: BLE001
                raise TypeError(f"{cls.__name__}.{name}: cannot resolve the annotation "
                                f"{ann!r} ({e}); classes used as field types must be "
                                "defined at module level") from e
        hints[name] = ann
    return hints


def _field_spec(cls: type, name: str, ann: Any, marker: _FieldMarker | None,
                default: Any) -> FieldSpec:
    where = f"{cls.__name__}.{name}"
    label = (marker.label if marker else None) or label_from_name(name)
    if marker and marker.kind == "slider":
        if ann not in (float, int):
            raise TypeError(f"{where}: a slider must be annotated float or int, not {_type_name(ann)}")
        if not _is_number(marker.default):
            raise TypeError(f"{where}: slider default must be a finite number, not {marker.default!r}")
        return FieldSpec(name, label, "slider", marker.default, marker.min_value,
                         marker.max_value, integer=ann is int)
    if marker and marker.kind == "html":
        if ann is not str:
            raise TypeError(f"{where}: an html field must be annotated str, not {_type_name(ann)}")
        if not isinstance(marker.default, str):
            raise TypeError(f"{where}: html default must be a str, not {marker.default!r}")
        return FieldSpec(name, label, "html", marker.default)
    if ann is str:
        default = "" if default is MISSING else default
        if not isinstance(default, str):
            raise TypeError(f"{where}: default must be a str, not {default!r}")
        return FieldSpec(name, label, "string", default)
    if ann in (float, int):
        default = 0 if default is MISSING else default
        if not _is_number(default):
            raise TypeError(f"{where}: default must be a finite number, not {default!r}")
        return FieldSpec(name, label, "number", default, integer=ann is int)
    if is_app(ann):
        if default is not MISSING:
            raise TypeError(f"{where}: a container field takes no default")
        return FieldSpec(name, label, "container", container=ann)
    if isinstance(ann, type) and not issubclass(ann, (bool, str, int, float)) and \
            getattr(ann, "__annotations__", None):
        raise TypeError(f"{where}: {ann.__name__} must be decorated with @app to be used as a container")
    raise TypeError(f"{where}: unsupported field type {_type_name(ann)} "
                    "(use str, float, int, slider(), html() or an @app class)")


def _type_name(ann: Any) -> str:
    return ann.__name__ if isinstance(ann, type) else repr(ann)


def _build_spec(cls: type, title: str | None) -> AppSpec:
    # Members of @app base classes come first, as in dataclasses; a redefinition in a
    # subclass keeps the base's position.
    fields: dict[str, FieldSpec] = {}
    actions: dict[str, ActionSpec] = {}
    for base in reversed(cls.__mro__[1:]):
        if is_app(base):
            fields.update((f.name, f) for f in spec_of(base).fields)
            actions.update((a.name, a) for a in spec_of(base).actions)
    hints = _resolve_annotations(cls)
    for name, ann in hints.items():
        if name.startswith("_") or typing.get_origin(ann) is typing.ClassVar or ann is typing.ClassVar:
            continue
        value = cls.__dict__.get(name, MISSING)
        marker = value if isinstance(value, _FieldMarker) else None
        default = marker.default if marker else value
        fields[name] = _field_spec(cls, name, ann, marker, default)
    for name, value in cls.__dict__.items():
        if isinstance(value, _FieldMarker) and name not in hints:
            raise TypeError(f"{cls.__name__}.{name}: a field needs a type annotation")
        info = getattr(value, _ACTION_ATTR, None)
        if info is not None:
            actions[name] = ActionSpec(name, info["label"] or label_from_name(name))
    clash = fields.keys() & actions.keys()
    if clash:
        raise TypeError(f"{cls.__name__}: {', '.join(sorted(clash))} is both a field and an action")
    return AppSpec(cls.__name__, title or label_from_name(cls.__name__),
                   list(fields.values()), list(actions.values()))


def _init_fields(obj: Any, spec: AppSpec) -> None:
    for f in spec.fields:
        if f.type == "container":
            setattr(obj, f.name, f.container())
        else:
            setattr(obj, f.name, copy.copy(f.default))


def _user_init(cls: type) -> Callable | None:
    """The ``__init__`` the app's author wrote for the class or inherited, if any."""
    for klass in cls.__mro__:
        init = klass.__dict__.get("__init__")
        if init is None:
            continue
        if klass is object:
            return None
        return getattr(init, "__quorvane_user_init__", init)
    return None


def app(cls: type | None = None, *, title: str | None = None) -> Any:
    """Declare an app (or a container of fields). Use as ``@app`` or ``@app(title=...)``.

    Annotated attributes become fields, in declaration order, followed by the ``@action``
    methods in declaration order. Names starting with an underscore are left alone. An
    instance starts with every field at its default (containers get a fresh instance of
    their class) before the class's own ``__init__``, if any, runs.
    """
    def decorate(c: type) -> type:
        if not isinstance(c, type):
            raise TypeError("@app must decorate a class")
        spec = _build_spec(c, title)
        for f in spec.fields:
            if isinstance(c.__dict__.get(f.name), _FieldMarker):
                setattr(c, f.name, f.default)
        user_init = _user_init(c)

        def __init__(self, *args: Any, **kwargs: Any) -> None:
            _init_fields(self, spec)
            if user_init is not None:
                user_init(self, *args, **kwargs)

        __init__.__qualname__ = f"{c.__qualname__}.__init__"
        __init__.__quorvane_user_init__ = user_init
        c.__init__ = __init__
        setattr(c, _SPEC_ATTR, spec)
        return c
    return decorate(cls) if cls is not None else decorate


# --- the JSON definition --------------------------------------------------------------------

def _element_json(f: FieldSpec) -> dict[str, Any]:
    el: dict[str, Any] = {"name": f.name, "label": f.label, "type": f.type}
    if f.type == "container":
        el["elements"] = _elements_json(f.spec)
    else:
        el["default"] = f.default
    if f.type == "slider":
        el["slider_min_value"] = f.min_value
        el["slider_max_value"] = f.max_value
    return el


def _elements_json(spec: AppSpec) -> list[dict[str, Any]]:
    out = [_element_json(f) for f in spec.fields]
    out += [{"name": a.name, "label": a.label, "type": "action"} for a in spec.actions]
    return out


def definition_of(cls: type) -> dict[str, Any]:
    """The app definition record of an ``@app`` class, ready for ``json.dumps``."""
    spec = spec_of(cls)
    return {"title": spec.title, "name": spec.name, "elements": _elements_json(spec)}
