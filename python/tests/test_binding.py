"""Session values into the instance, and fields changed by actions into ElementInputs."""

import unittest

from quorvane import action, app, html, slider
from quorvane.binding import SessionBinding


@app
class Box:
    label_text: str = "box"
    size: int = 1

    @action
    def grow(self):
        self.size += 1


@app
class Demo:
    title: str = "t"
    amount: float = 1.5
    count: int = 0
    level: float = slider(min_value=0, max_value=10, default=2)
    page: str = html("<p>x</p>")
    box: Box

    @action
    def bump(self):
        self.count += 1
        self.amount *= 2
        self.box.label_text = "bumped"
        self.page = f"<p>{self.count}</p>"

    @action
    def nothing(self):
        pass

    @action
    def half_then_fail(self):
        self.title = "changed"
        raise RuntimeError("broken action")

    @action
    def wrong_types(self):
        self.amount = "lots"
        self.count = True
        self.level = float("inf")
        self.title = 42


def el(id, name, typename, parent=None, **values):
    return {"__typename": typename, "id": id, "name": name, "label": name.title(),
            "graphContext": {"parent": {"id": parent} if parent else None}, **values}


def session_elements():
    return [
        el("0", "title", "TextField", textValue="hello"),
        el("1", "amount", "NumberField", numberValue=3.25),
        el("2", "count", "NumberField", numberValue=4.0),
        el("3", "level", "SliderElement", sliderValue=7.5, minValue=0, maxValue=10),
        el("4", "page", "HTMLElement", html="<b>hi</b>"),
        el("5", "box", "Container"),
        el("6", "bump", "Button"),
        el("7", "nothing", "Button"),
        el("8", "half_then_fail", "Button"),
        el("9", "wrong_types", "Button"),
        el("10", "label_text", "TextField", parent="5", textValue="inner"),
        el("11", "size", "NumberField", parent="5", numberValue=9.0),
        el("12", "grow", "Button", parent="5"),
        None,  # an element the API could not map
    ]


def event(kind, element, key="element"):
    return {"toolSessionEvent": {"__typename": kind, key: element}}


class Loading(unittest.TestCase):
    def setUp(self):
        self.app = Demo()
        self.logs = []
        self.binding = SessionBinding(self.app, self.logs.append)

    def test_session_values_replace_the_defaults(self):
        self.assertEqual(self.binding.load(session_elements()), 13)
        a = self.app
        self.assertEqual((a.title, a.amount, a.level, a.page), ("hello", 3.25, 7.5, "<b>hi</b>"))
        self.assertEqual((a.count, type(a.count)), (4, int))  # int fields get ints back
        self.assertEqual((a.box.label_text, a.box.size), ("inner", 9))

    def test_elements_that_do_not_match_the_app_are_ignored(self):
        elements = [
            el("0", "title", "NumberField", numberValue=1),  # type differs from the field
            el("1", "gone", "TextField", textValue="x"),  # no such field
            el("2", "label_text", "TextField", textValue="x"),  # only inside the container
            el("3", "size", "NumberField", parent="99", numberValue=5),  # unknown parent
            el("4", "amount", "NumberField", numberValue=None),  # value missing
        ]
        self.assertEqual(self.binding.load(elements), 1)
        self.assertEqual((self.app.title, self.app.amount, self.app.box.size), ("t", 1.5, 1))


class Events(unittest.TestCase):
    def setUp(self):
        self.app = Demo()
        self.logs = []
        self.binding = SessionBinding(self.app, self.logs.append)
        self.binding.load(session_elements())

    def test_updates_from_other_clients(self):
        cases = [
            (el("1", "amount", "NumberField", numberValue=-2), lambda a: a.amount, -2.0),
            (el("3", "level", "SliderElement", sliderValue=1), lambda a: a.level, 1.0),
            (el("4", "page", "HTMLElement", html="<i>new</i>"), lambda a: a.page, "<i>new</i>"),
            (el("10", "label_text", "TextField", parent="5", textValue="n"),
             lambda a: a.box.label_text, "n"),
            (el("2", "count", "NumberField", numberValue=2.5), lambda a: a.count, 2.5),
        ]
        for element, get, expected in cases:
            with self.subTest(element["name"]):
                self.assertIsNone(self.binding.apply_event(event("ToolSessionElementUpdated", element)))
                self.assertEqual(get(self.app), expected)
        self.assertIn("amount set to -2.0", self.logs)

    def test_action_trigger_returns_the_action_id(self):
        data = event("ToolSessionActionTriggered", {"id": "6", "name": "bump"}, key="action")
        self.assertEqual(self.binding.apply_event(data), "6")

    def test_added_and_removed_elements(self):
        self.binding.load([e for e in session_elements() if e and e["id"] not in ("5", "10", "11", "12")])
        self.binding.apply_event(event("ToolSessionElementAdded", el("20", "box", "Container")))
        self.binding.apply_event(event("ToolSessionElementAdded",
                                       el("21", "size", "NumberField", parent="20", numberValue=42)))
        self.assertEqual(self.app.box.size, 42)
        self.binding.apply_event(event("ToolSessionElementRemoved",
                                       el("21", "size", "NumberField", parent="20", numberValue=42)))
        self.app.box.size = 43
        self.assertEqual(self.binding.snapshot().get("21"), None)
        self.assertNotIn("21", self.binding.bound)

    def test_events_without_an_element_are_ignored(self):
        self.assertIsNone(self.binding.apply_event(event("ToolSessionElementUpdated", None)))
        self.assertIsNone(self.binding.apply_event({"toolSessionEvent": None}))


class Actions(unittest.TestCase):
    def setUp(self):
        self.app = Demo()
        self.logs = []
        self.binding = SessionBinding(self.app, self.logs.append)
        self.binding.load(session_elements())

    def test_every_changed_field_becomes_one_element_input(self):
        inputs = self.binding.run_action("6").inputs
        self.assertEqual(inputs, [
            {"elementID": "1", "numberValue": 6.5},
            {"elementID": "2", "numberValue": 5.0},
            {"elementID": "4", "htmlValue": "<p>5</p>"},
            {"elementID": "10", "textValue": "bumped"},
        ])

    def test_action_inside_a_container(self):
        self.assertEqual(self.binding.run_action("12").inputs, [{"elementID": "11", "numberValue": 10.0}])

    def test_action_changing_nothing_sends_nothing(self):
        run = self.binding.run_action("7")
        self.assertEqual((run.inputs, run.error), ([], None))

    def test_a_failing_action_still_sends_what_it_changed_and_names_its_error(self):
        run = self.binding.run_action("8")
        self.assertEqual(run.inputs, [{"elementID": "0", "textValue": "changed"}])
        self.assertEqual((run.error["type"], run.error["message"]), ("RuntimeError", "broken action"))
        # The traceback starts at the app's own code, not inside this package.
        self.assertTrue(run.error["traceback"].startswith("Traceback (most recent call last):\n"))
        self.assertIn("in half_then_fail", run.error["traceback"])
        self.assertNotIn("in run_action", run.error["traceback"])
        self.assertTrue(run.error["traceback"].endswith("RuntimeError: broken action"))
        self.assertTrue(any("broken action" in line for line in self.logs))

    def test_values_of_the_wrong_type(self):
        # Numbers that are not finite numbers are not sent; texts are sent as their str().
        self.assertEqual(self.binding.run_action("9").inputs, [{"elementID": "0", "textValue": "42"}])
        self.assertEqual(sum("is not a finite number" in line for line in self.logs), 3)

    def test_unknown_or_non_action_ids(self):
        for element_id in ("99", "1", "5"):
            with self.subTest(element_id):
                self.assertIsNone(self.binding.run_action(element_id))

    def test_session_updates_are_the_baseline_for_the_next_action(self):
        self.binding.apply_event(event("ToolSessionElementUpdated",
                                       el("2", "count", "NumberField", numberValue=100)))
        inputs = self.binding.run_action("6").inputs
        self.assertIn({"elementID": "2", "numberValue": 101.0}, inputs)


if __name__ == "__main__":
    unittest.main()
