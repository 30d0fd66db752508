"""`python -m quorvane read`: the definitions of the examples and the four error records."""

from __future__ import annotations

import os
import unittest

from tests.support import EXAMPLES_DIR, FixtureDir

STARTER = ("\nfrom quorvane import action, app, slider\n\n\n@app\nclass MyApp:\n\tcount: float\n"
           "\tstep: float = slider(min_value=0, max_value=10)\n\n\t@action\n"
           "\tdef increment(self) -> None:\n\t\tself.count += self.step\n\n\nappdef = MyApp\n")


class ExampleDefinitions(FixtureDir):
    def test_counter_example_is_the_starter_byte_for_byte(self):
        with open(os.path.join(EXAMPLES_DIR, "counter", "app.py"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 208)
        self.assertEqual(data, STARTER.encode())

    def test_starter_definition(self):
        answer = self.read_answer(os.path.join(EXAMPLES_DIR, "counter", "app.py"), "MyApp")
        self.assertEqual(answer, {"app": {"title": "My app", "name": "MyApp", "elements": [
            {"name": "count", "label": "Count", "type": "number", "default": 0},
            {"name": "step", "label": "Step", "type": "slider", "default": 0,
             "slider_min_value": 0, "slider_max_value": 10},
            {"name": "increment", "label": "Increment", "type": "action"},
        ]}})

    def test_appdef_alias_reads_the_same_class(self):
        answer = self.read_answer(os.path.join(EXAMPLES_DIR, "counter", "app.py"), "appdef")
        self.assertEqual(answer["app"]["name"], "MyApp")

    def test_showcase_definition(self):
        answer = self.read_answer(os.path.join(EXAMPLES_DIR, "showcase", "app.py"), "Showcase")
        app = answer["app"]
        self.assertEqual((app["name"], app["title"]), ("Showcase", "Parcel quote"))
        shape = [(e["name"], e["type"], e["label"]) for e in app["elements"]]
        self.assertEqual(shape, [
            ("customer", "string", "Customer"),
            ("summary", "html", "Summary"),
            ("discount", "slider", "Discount (%)"),
            ("quantity", "number", "Quantity"),
            ("shipping", "container", "Shipping"),
            ("quote", "action", "Quote"),
            ("reset", "action", "Reset"),
        ])
        by_name = {e["name"]: e for e in app["elements"]}
        self.assertEqual(by_name["discount"]["default"], 10)
        self.assertEqual((by_name["discount"]["slider_min_value"],
                          by_name["discount"]["slider_max_value"]), (0, 50))
        self.assertTrue(by_name["summary"]["default"].startswith("<p>"))
        self.assertEqual(by_name["shipping"]["elements"], [
            {"name": "destination", "label": "Destination", "type": "string", "default": "Lisbon"},
            {"name": "weight_kg", "label": "Weight (kg)", "type": "number", "default": 2.5},
        ])
        for name in ("quote", "reset", "shipping"):
            self.assertNotIn("default", by_name[name])
        for name in ("customer", "summary", "quantity", "quote"):
            self.assertNotIn("elements", by_name[name])


class ModuleNames(FixtureDir):
    def test_app_files_named_like_loaded_modules(self):
        source = "import json\nfrom quorvane import app\n\n@app\nclass A:\n    x: str\n"
        # In the working folder such a file would shadow the module for the interpreter
        # itself, before this package runs; elsewhere the reader must keep them apart.
        os.mkdir(os.path.join(self.dir, "project"))
        for name in ("quorvane.py", "json.py"):
            with self.subTest(name):
                answer = self.read_answer(self.write(os.path.join("project", name), source), "A")
                self.assertEqual(answer["app"]["elements"][0]["type"], "string")


class ErrorRecords(FixtureDir):
    def test_module_importing_a_missing_module(self):
        path = self.write("app.py", """
            import json
            import no_such_dependency_xyz.sub
            from quorvane import app
        """)
        answer = self.read_answer(path, "MyApp")
        self.assertEqual(answer, {"error": {"modulenotfound": {"module": "no_such_dependency_xyz"}}})

    def test_missing_app_module_file(self):
        answer = self.read_answer(os.path.join(self.dir, "absent.py"), "MyApp")
        self.assertEqual(answer["error"]["modulenotfound"]["module"],
                         os.path.join(self.dir, "absent.py"))

    def test_app_not_found_lists_the_app_classes_the_module_defines(self):
        self.write("shared.py", """
            from quorvane import app

            @app
            class Imported:
                x: str
        """)
        path = self.write("app.py", """
            from quorvane import app
            from shared import Imported

            class Plain:
                y: str = "not an app"

            @app
            class First:
                a: float

            @app
            class Second:
                b: str

            appdef = First
        """)
        cases = [("Missing", ["First", "Second"]), ("Plain", ["First", "Second"])]
        for requested, found in cases:
            with self.subTest(requested=requested):
                answer = self.read_answer(path, requested)
                self.assertEqual(answer, {"error": {"appnotfound": {
                    "app": requested, "found_apps": found}}})

    def test_app_not_found_in_a_module_without_apps(self):
        path = self.write("app.py", "x = 1\n")
        answer = self.read_answer(path, "MyApp")
        self.assertEqual(answer["error"]["appnotfound"], {"app": "MyApp", "found_apps": []})

    def test_syntax_errors(self):
        cases = [
            # (source, line, offset, text expected in context, text expected in msg)
            ("from quorvane import app\n\nx = = 1\n", 3, 5, "x = = 1", "invalid syntax"),
            ("def f():\nreturn 1\n", 2, 1, "return 1", "expected an indented block"),
            ("values = [1,\n  2,\n", 1, 10, "values = [1,", "never closed"),
        ]
        for source, line, offset, context, msg in cases:
            with self.subTest(source=source):
                path = self.write("app.py", source)
                record = self.read_answer(path, "MyApp")["error"]["appsyntax"]
                self.assertEqual(record["pos"], {"line": line, "offset": offset})
                self.assertIn(context, record["context"])
                self.assertFalse(record["context"].endswith("\n"))
                self.assertIn(msg, record["msg"])

    def test_syntax_error_in_an_imported_module_is_reported_with_its_traceback(self):
        self.write("helper.py", "def broken(:\n    pass\n")
        path = self.write("app.py", "import helper\n")
        record = self.read_answer(path, "MyApp")["error"]["unknown"]
        self.assertEqual(record["typename"], "SyntaxError")
        self.assertIn("helper.py", record["traceback"])

    def test_exceptions_at_import_time(self):
        cases = [
            ("import os\nraise ValueError('bad config')\n", "ValueError", "bad config"),
            ("import sys\nsys.exit(3)\n", "SystemExit", "SystemExit: 3"),
            ("class BoomError(Exception):\n    pass\nraise BoomError('x')\n", "app.BoomError",
             "BoomError: x"),
            # A mistake in the app class itself surfaces when the class is decorated.
            ("from quorvane import app\n@app\nclass MyApp:\n    flag: bool\n", "TypeError",
             "unsupported field type bool"),
        ]
        for source, typename, text in cases:
            with self.subTest(typename=typename):
                path = self.write("app.py", source)
                record = self.read_answer(path, "MyApp")["error"]["unknown"]
                self.assertEqual(record["typename"], typename)
                self.assertIn(text, record["traceback"])
                self.assertIn("app.py", record["traceback"])
                # Frames of the reader and of the import machinery are not the app's concern.
                self.assertNotIn("importlib", record["traceback"])
                self.assertNotIn("loader.py", record["traceback"])


class StrayOutput(FixtureDir):
    def test_output_of_the_module_while_imported_does_not_reach_the_answer(self):
        path = self.write("app.py", """
            import atexit, os, subprocess, sys, threading, warnings
            from quorvane import app

            print("hello from print")
            sys.stderr.write("to stderr\\n")
            os.write(1, b"raw fd 1\\n")
            os.write(2, b"raw fd 2\\n")
            warnings.warn("a warning")
            subprocess.run([sys.executable, "-c", "print('child')"])
            atexit.register(print, "at exit")
            threading.Thread(target=lambda: [print("thread") for _ in range(1000)]).start()

            @app
            class MyApp:
                name: str = "x"
                print("in the class body")
        """)
        answer = self.read_answer(path, "MyApp")  # checks stdout is one document, stderr empty
        self.assertEqual(answer["app"]["elements"][0]["name"], "name")

    def test_output_before_an_error_is_held_back_too(self):
        path = self.write("app.py", "print('noise')\nraise RuntimeError('late')\n")
        answer = self.read_answer(path, "MyApp")
        self.assertEqual(answer["error"]["unknown"]["typename"], "RuntimeError")


if __name__ == "__main__":
    unittest.main()


class EditsWithinOneSecond(FixtureDir):
    def test_a_same_length_edit_with_the_same_timestamp_is_read_anew(self):
        # As on a developer's machine, where bytecode caches are written.
        saved = os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "PYTHONDONTWRITEBYTECODE", saved)
        template = ("from quorvane import app\n\n@app\nclass A:\n"
                    "    x: float = 0\n    label_{}: str = ''\n")
        path = self.write("quick.py", template.format("aaaa"))
        stamp = os.stat(path).st_mtime_ns
        self.assertEqual(self.read_answer(path, "A")["app"]["elements"][1]["name"], "label_aaaa")
        with open(path, "w") as f:
            f.write(template.format("bbbb"))
        os.utime(path, ns=(stamp, stamp))  # same size, same time: what a cache keys on
        self.assertEqual(self.read_answer(path, "A")["app"]["elements"][1]["name"], "label_bbbb")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(path), "__pycache__")))
