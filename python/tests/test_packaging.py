"""The in-tree build backend: wheel contents, and an offline install into a fresh venv."""

import base64
import csv
import hashlib
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

from tests.support import EXAMPLES_DIR, PYTHON_DIR


def load_backend():
    spec = importlib.util.spec_from_file_location(
        "quorvane_build", os.path.join(PYTHON_DIR, "build_backend", "quorvane_build.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Wheel(unittest.TestCase):
    def test_wheel_holds_every_module_with_a_matching_record(self):
        backend = load_backend()
        with tempfile.TemporaryDirectory() as out:
            name = backend.build_wheel(out)
            self.assertEqual(name, "quorvane-0.1.0-py3-none-any.whl")
            with zipfile.ZipFile(os.path.join(out, name)) as zf:
                names = set(zf.namelist())
                expected = {f"quorvane/{f}" for f in os.listdir(os.path.join(PYTHON_DIR, "quorvane"))
                            if f.endswith(".py")}
                self.assertEqual({n for n in names if n.startswith("quorvane/")}, expected)
                self.assertIn("quorvane/__main__.py", names)
                record = zf.read("quorvane-0.1.0.dist-info/RECORD").decode()
                rows = list(csv.reader(io.StringIO(record)))
                self.assertEqual({r[0] for r in rows}, names)
                for path, digest, size in rows:
                    if not digest:
                        continue
                    data = zf.read(path)
                    expect = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
                    self.assertEqual((digest, int(size)), ("sha256=" + expect.decode(), len(data)))
                metadata = zf.read("quorvane-0.1.0.dist-info/METADATA").decode()
                self.assertIn("Name: quorvane\nVersion: 0.1.0\n", metadata)

    def test_editable_wheel_points_at_this_folder(self):
        backend = load_backend()
        with tempfile.TemporaryDirectory() as out:
            with zipfile.ZipFile(os.path.join(out, backend.build_editable(out))) as zf:
                self.assertEqual(zf.read("_quorvane_editable.pth").decode().strip(), PYTHON_DIR)


class OfflineInstall(unittest.TestCase):
    def test_pip_install_into_a_fresh_venv_without_an_index(self):
        with tempfile.TemporaryDirectory() as tmp:
            venv = os.path.join(tmp, "venv")
            made = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True)
            if made.returncode != 0:
                self.skipTest("this interpreter cannot create a venv with pip")
            python = os.path.join(venv, "bin", "python")
            # An unreachable index: the install must not need one.
            install = subprocess.run(
                [python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                 "--index-url", "http://127.0.0.1:9/none", PYTHON_DIR],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(install.returncode, 0, install.stderr)
            read = subprocess.run(
                [python, "-m", "quorvane", "read",
                 os.path.join(EXAMPLES_DIR, "counter", "app.py"), "MyApp"],
                capture_output=True, text=True, cwd=tmp, timeout=60)
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertIn('"name": "MyApp"', read.stdout)


if __name__ == "__main__":
    unittest.main()
