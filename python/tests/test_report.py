"""Report lines from the app process: their shape, and their bound."""

import json
import unittest

from quorvane import report


def decode(line: bytes) -> dict:
    text = line.decode("utf-8")
    assert text.startswith(report.MARKER) and text.endswith("\n") and text.count("\n") == 1, text
    return json.loads(text[len(report.MARKER):])


class Encode(unittest.TestCase):
    def test_a_report_is_one_marked_json_line(self):
        error = {"type": "ValueError", "message": "bad\nvalue ü", "traceback": "Traceback\n  x\nValueError"}
        for record in (report.action_record("3", None), report.action_record("3", error)):
            with self.subTest(error=record["error"] is not None):
                self.assertEqual(decode(report.encode(record)), record)

    def test_long_texts_are_shortened_to_fit_one_line(self):
        traceback = "Traceback (most recent call last):\n" + "  frame\n" * 50_000 + "RecursionError: deep"
        error = {"type": "E" * 1000, "message": "m" * 100_000, "traceback": traceback}
        line = report.encode(report.action_record("3", error))
        self.assertLessEqual(len(line), report.MAX_LINE_BYTES)
        got = decode(line)["error"]
        self.assertLessEqual(len(got["type"]), report.MAX_TYPE_CHARS)
        self.assertLessEqual(len(got["message"]), report.MAX_MESSAGE_CHARS)
        self.assertTrue(got["message"].startswith("mmm"))
        # The end of a traceback names the exception; that part is kept.
        self.assertTrue(got["traceback"].endswith("RecursionError: deep"))
        self.assertGreater(len(got["traceback"]), 1000)


if __name__ == "__main__":
    unittest.main()
