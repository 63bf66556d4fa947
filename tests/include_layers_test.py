#!/usr/bin/env python3
"""Tests the layering check on tiny trees in a temporary folder: a new circle
fails, an allowed circle that is gone fails, a tolerated one passes."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_layers  # noqa: E402


def write_tree(root, files):
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            for included in includes:
                file.write(f'#include "{included}"\n')


def run_check(files, allowed=(), allowed_folders=()):
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            failed = include_layers.check(root, list(allowed), list(allowed_folders))
        return failed, output.getvalue()


# wick_core/a/x includes wick_core/b/y, and wick_core/b/z includes
# wick_core/a/w: no module circle, but the folders a/ and b/ form one.
FOLDER_CIRCLE = {
    "wick_core/a/x.hpp": ["wick_core/b/y.hpp"],
    "wick_core/a/w.hpp": [],
    "wick_core/b/y.hpp": [],
    "wick_core/b/z.hpp": ["wick_core/a/w.hpp"],
}
FOLDERS = ["wick_core/a", "wick_core/b"]

# The same folders pointing one way only.
DOWNWARDS = {
    "wick_core/a/x.hpp": ["wick_core/b/y.hpp"],
    "wick_core/b/y.hpp": [],
}

MODULE_CIRCLE = {
    "wick_core/a/x.hpp": ["wick_core/a/w.hpp"],
    "wick_core/a/w.hpp": ["wick_core/a/x.hpp"],
}


class FolderCircles(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (name, files, allowed folder circles, fails, text in the report)
            ("a new folder circle", FOLDER_CIRCLE, [], True, "1 circle(s) between folders"),
            ("a tolerated folder circle", FOLDER_CIRCLE, [FOLDERS], False, "Tolerated circle"),
            ("an allowed circle that is gone", DOWNWARDS, [FOLDERS], True, "ALLOWED_FOLDERS names circles"),
            ("an allowed circle that grew", {**FOLDER_CIRCLE,
                                             "wick_core/b/y.hpp": ["wick_core/c/v.hpp"],
                                             "wick_core/c/v.hpp": ["wick_core/a/w.hpp"]},
             [FOLDERS], True, "1 circle(s) between folders"),
            ("no circle", DOWNWARDS, [], False, "2 modules, 1 edges"),
        ]
        for name, files, allowed_folders, fails, text in cases:
            with self.subTest(name):
                failed, output = run_check(files, allowed_folders=allowed_folders)
                self.assertEqual(failed, fails, output)
                self.assertIn(text, output)

    def test_module_circles_still_fail(self):
        failed, output = run_check(MODULE_CIRCLE)
        self.assertTrue(failed, output)
        self.assertIn("1 circle(s) between modules", output)
        failed, output = run_check(MODULE_CIRCLE, allowed=[["wick_core/a/w", "wick_core/a/x"]])
        self.assertFalse(failed, output)


if __name__ == "__main__":
    unittest.main()
