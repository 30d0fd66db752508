"""`read --imports`: the files of the developer's own code the app imported, and nothing else."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import unittest

from tests.support import FixtureDir, package_env

APP = "from quorvane import app\n\n@app\nclass MyApp:\n    x: float = 1\n"


class ImportedFiles(FixtureDir):
    def answer(self, app_source: str) -> dict:
        app = self.write("app.py", app_source)
        proc = subprocess.run(
            [sys.executable, "-m", "quorvane", "read", "--imports", app, "MyApp"],
            capture_output=True, cwd=self.dir, stdin=subprocess.DEVNULL, timeout=60,
            # Bytecode is written, as on a developer's machine, so that a stale cache can show.
            env={k: v for k, v in package_env().items() if k != "PYTHONDONTWRITEBYTECODE"})
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        return json.loads(proc.stdout)

    def test_own_modules_below_the_app_folder_only(self):
        os.makedirs(os.path.join(self.dir, "pkg", "sub"))
        os.makedirs(os.path.join(self.dir, "venv", "lib", "python3", "site-packages"))
        self.write("helper.py", "import json, email.utils\nVALUE = 1\n")
        self.write("pkg/__init__.py", "")
        self.write("pkg/sub/__init__.py", "from . import deep\n")
        self.write("pkg/sub/deep.py", "")
        self.write("venv/lib/python3/site-packages/installed.py", "")
        answer = self.answer(
            "import sys, os\nsys.path.append(os.path.join(os.path.dirname(__file__), 'venv', "
            "'lib', 'python3', 'site-packages'))\nimport helper, installed, pkg.sub\n" + APP)
        self.assertIn("app", answer)
        self.assertEqual(answer["imports"], sorted(os.path.join(self.dir, p) for p in [
            "helper.py", "pkg/__init__.py", "pkg/sub/__init__.py", "pkg/sub/deep.py"]))

    def test_a_failed_import_lists_what_was_imported_before_it(self):
        self.write("helper.py", "")
        answer = self.answer("import helper\nimport missing_module_qv\n" + APP)
        self.assertEqual(answer["error"], {"modulenotfound": {"module": "missing_module_qv"}})
        self.assertEqual(answer["imports"], [os.path.join(self.dir, "helper.py")])

    def test_a_module_that_fails_to_load_is_listed_so_that_its_fix_reloads(self):
        self.write("broken.py", "def f(:\n")
        self.write("raises.py", "raise RuntimeError('at import')\n")
        for module in ("broken", "raises"):
            answer = self.answer(f"import {module}\n" + APP)
            self.assertIn("error", answer)
            self.assertEqual(answer["imports"], [os.path.join(self.dir, module + ".py")])

    def test_a_helper_saved_twice_in_a_second_at_the_same_size_is_read_anew(self):
        first = os.stat(self.write("helper.py", "LABEL = 'A'\n"))
        source = "from helper import LABEL\nfrom quorvane import app, field\n\n@app\n" \
                 "class MyApp:\n    x: str = field('', label=LABEL)\n"
        self.assertEqual(self.answer(source)["app"]["elements"][0]["label"], "A")
        path = self.write("helper.py", "LABEL = 'B'\n")
        os.utime(path, ns=(first.st_atime_ns, first.st_mtime_ns))  # as if in the same second
        self.assertEqual(self.answer(source)["app"]["elements"][0]["label"], "B")


if __name__ == "__main__":
    unittest.main()
