"""The authoring API: labels, element kinds, defaults, containers and declaration errors."""

import json
import unittest

from quorvane import action, app, definition_of, field, html, label_from_name, slider


class Labels(unittest.TestCase):
    def test_label_from_name(self):
        cases = {
            "count": "Count",
            "max_value": "Max value",
            "maxValue": "Max value",
            "MyApp": "My app",
            "HTMLBlock": "HTML block",
            "parseURLNow": "Parse URL now",
            "step2": "Step 2",
            "_private_name": "Private name",
            "x": "X",
        }
        for name, label in cases.items():
            with self.subTest(name=name):
                self.assertEqual(label_from_name(name), label)


@app
class Address:
    street: str = "Main St"
    number: int = 7


@app
class Profile:
    address: Address
    nickname: str = field("bob", label="Nick")


@app(title="Everything")
class Everything:
    text: str
    amount: float
    whole: int = 3
    level: float = slider(min_value=-5, max_value=5, label="Level (dB)")
    chosen: int = slider(min_value=0, max_value=10, default=4)
    notes: str = html("<i>hi</i>")
    profile: Profile
    _internal: str = "not an element"

    @action
    def save(self) -> None:
        pass

    @action(label="Start over")
    def reset_all(self) -> None:
        pass

    def helper(self) -> None:
        pass


class Definitions(unittest.TestCase):
    def test_every_kind_with_labels_defaults_and_nesting(self):
        d = definition_of(Everything)
        self.assertEqual((d["name"], d["title"]), ("Everything", "Everything"))
        self.assertEqual(d["elements"], [
            {"name": "text", "label": "Text", "type": "string", "default": ""},
            {"name": "amount", "label": "Amount", "type": "number", "default": 0},
            {"name": "whole", "label": "Whole", "type": "number", "default": 3},
            {"name": "level", "label": "Level (dB)", "type": "slider", "default": -5,
             "slider_min_value": -5, "slider_max_value": 5},
            {"name": "chosen", "label": "Chosen", "type": "slider", "default": 4,
             "slider_min_value": 0, "slider_max_value": 10},
            {"name": "notes", "label": "Notes", "type": "html", "default": "<i>hi</i>"},
            {"name": "profile", "label": "Profile", "type": "container", "elements": [
                {"name": "address", "label": "Address", "type": "container", "elements": [
                    {"name": "street", "label": "Street", "type": "string", "default": "Main St"},
                    {"name": "number", "label": "Number", "type": "number", "default": 7},
                ]},
                {"name": "nickname", "label": "Nick", "type": "string", "default": "bob"},
            ]},
            {"name": "save", "label": "Save", "type": "action"},
            {"name": "reset_all", "label": "Start over", "type": "action"},
        ])
        json.dumps(d, allow_nan=False)

    def test_title_defaults_to_the_class_name_as_a_label(self):
        self.assertEqual(definition_of(Profile)["title"], "Profile")

    def test_string_annotations_resolve(self):
        namespace: dict = {}
        exec("from __future__ import annotations\n"
             "from quorvane import app, slider\n"
             "@app\nclass Later:\n    a: str\n    b: float = slider(max_value=3)\n", namespace)
        types = [e["type"] for e in definition_of(namespace["Later"])["elements"]]
        self.assertEqual(types, ["string", "slider"])


class Instances(unittest.TestCase):
    def test_instances_start_at_the_defaults_with_fresh_containers(self):
        a, b = Everything(), Everything()
        self.assertEqual((a.text, a.amount, a.whole, a.level, a.chosen, a.notes),
                         ("", 0, 3, -5, 4, "<i>hi</i>"))
        self.assertEqual((a.profile.address.street, a.profile.nickname), ("Main St", "bob"))
        a.profile.address.street = "Elm"
        self.assertEqual(b.profile.address.street, "Main St")
        self.assertEqual(Everything.level, -5)  # the marker is replaced by its default

    def test_own_init_runs_after_the_defaults(self):
        @app
        class WithInit:
            a: float = 1
            b: float = 2

            def __init__(self, scale: float = 10):
                self.b = self.a * scale

        self.assertEqual((WithInit().a, WithInit().b, WithInit(3).b), (1, 10, 3))


class Inheritance(unittest.TestCase):
    def test_subclass_extends_and_overrides_its_app_base(self):
        @app
        class Base:
            a: str = "base"
            b: float = 1

            def __init__(self):
                self.b = 2

            @action
            def go(self):
                pass

        @app(title="Child app")
        class Child(Base):
            c: int = 3
            a: str = "child"

            @action(label="Go again")
            def go(self):
                pass

            @action
            def stop(self):
                pass

        d = definition_of(Child)
        self.assertEqual([(e["name"], e["type"], e.get("default"), e["label"])
                          for e in d["elements"]],
                         [("a", "string", "child", "A"), ("b", "number", 1, "B"),
                          ("c", "number", 3, "C"), ("go", "action", None, "Go again"),
                          ("stop", "action", None, "Stop")])
        child = Child()
        self.assertEqual((child.a, child.b, child.c), ("child", 2, 3))  # the base's __init__ ran
        self.assertEqual([e["name"] for e in definition_of(Base)["elements"]], ["a", "b", "go"])
        with self.assertRaisesRegex(TypeError, "a is both a field and an action"):
            @app
            class Clash(Base):
                @action
                def a(self):
                    pass


class DeclarationErrors(unittest.TestCase):
    def test_mistakes_are_reported_when_the_class_is_decorated(self):
        class NotAnApp:
            x: str

        cases = [
            ("flag: bool", None, "unsupported field type bool"),
            ("items: list", None, "unsupported field type list"),
            ("sub: NotAnApp", None, "must be decorated with @app"),
            ("s: str = slider(max_value=3)", None, "slider must be annotated float or int"),
            ("h: float = html('x')", None, "html field must be annotated str"),
            ("n: float = 'x'", None, "default must be a finite number"),
            ("n: float = float('nan')", None, "default must be a finite number"),
            ("t: str = 5", None, "default must be a str"),
            ("v = slider(max_value=3)", None, "needs a type annotation"),
        ]
        for line, _unused, message in cases:
            with self.subTest(line=line):
                source = f"@app\nclass Bad:\n    {line}\n"
                with self.assertRaises(TypeError) as ctx:
                    exec(source, {"app": app, "slider": slider, "html": html,
                                  "action": action, "NotAnApp": NotAnApp})
                self.assertIn(message, str(ctx.exception))

    def test_slider_bounds_are_checked(self):
        with self.assertRaises(ValueError):
            slider(min_value=5, max_value=1)
        with self.assertRaises(TypeError):
            slider(min_value="0", max_value=1)


if __name__ == "__main__":
    unittest.main()
