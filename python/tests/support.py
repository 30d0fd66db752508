"""Helpers shared by the tests: running the package as a program, writing fixture modules."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(PYTHON_DIR)
EXAMPLES_DIR = os.path.join(REPO_DIR, "examples")


def package_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_DIR + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run_reader(module_path: str, class_name: str, cwd: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "quorvane", "read", module_path, class_name],
        capture_output=True, env=package_env(), cwd=cwd, stdin=subprocess.DEVNULL, timeout=60)


class FixtureDir(unittest.TestCase):
    """A test case with a fresh folder for fixture modules."""

    def setUp(self) -> None:
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def write(self, name: str, source: str) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(source))
        return path

    def read_answer(self, module_path: str, class_name: str) -> dict:
        """Run the reader and insist on its contract: status 0, one JSON document, no stderr."""
        proc = run_reader(module_path, class_name, cwd=self.dir)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(proc.stderr, b"")
        return json.loads(proc.stdout)  # fails on anything before or after the document
