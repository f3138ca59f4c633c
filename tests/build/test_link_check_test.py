#!/usr/bin/env python3
"""The check before a shared test link: it passes programs that keep to
themselves and names each program that would change another's link."""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv.pop(1)


def compile_object(d, name, code):
    src, obj = os.path.join(d, name + ".c"), os.path.join(d, name + ".o")
    with open(src, "w") as f:
        f.write(code)
    subprocess.run(["cc", "-c", "-o", obj, src], check=True)
    return obj


class TestLinkCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.kernel = compile_object(d, "kernel", "__attribute__((weak)) int stand_in(void) { return 0; }\n"
                                                  "int kernel_call(void) { return stand_in(); }\n")
        self.weak = os.path.join(d, "weak.txt")
        subprocess.run([sys.executable, TOOL, "--nm", "nm", "--list-weak", self.weak, self.kernel], check=True)
        self.plain_a = compile_object(d, "plain_a", "int test_a(void) { return 1; }\n")
        self.plain_b = compile_object(d, "plain_b", "int test_b(void) { return 2; }\n")

    def tearDown(self):
        self.dir.cleanup()

    def check(self, *programs, shared=()):
        args = [sys.executable, TOOL, "--nm", "nm", "--weak", self.weak, "--binary", "bin", "--shared", *shared]
        for name, objects in programs:
            args += ["--program", name, *objects]
        return subprocess.run(args, capture_output=True, text=True)

    def test_weak_list_names_the_kernels_weak_definitions(self):
        with open(self.weak) as f:
            self.assertEqual(f.read().split(), ["stand_in"])

    def test_programs_that_keep_to_themselves_pass(self):
        r = self.check(("a", [self.plain_a]), ("b", [self.plain_b]))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_each_conflict_is_named(self):
        d = self.dir.name
        cases = [
            ("kernel stand-in", compile_object(d, "over", "int stand_in(void) { return 7; }\n"), [],
             "a replaces the weak definition of stand_in"),
            ("support stand-in", compile_object(d, "over2", "int hook(void) { return 7; }\n"),
             [compile_object(d, "support", "__attribute__((weak)) int hook(void) { return 0; }\n")],
             "a replaces the weak definition of hook"),
            ("same symbol", compile_object(d, "dup", "int test_b(void) { return 3; }\n"), [],
             "a and b both define test_b"),
            ("linker set", compile_object(d, "set", "static int x; __attribute__((used, section(\"set_sysinit_set\")))"
                                                    " static void *entry = &x;\n"), [],
             "a adds to the linker set sysinit_set"),
        ]
        for what, obj, shared, message in cases:
            with self.subTest(what):
                r = self.check(("a", [obj]), ("b", [self.plain_b]), shared=shared)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertIn("HALVERN_ALONE", r.stderr)

    def test_a_program_alone_is_not_checked(self):
        over = compile_object(self.dir.name, "over", "int stand_in(void) { return 7; }\n")
        self.assertEqual(self.check(("a", [over])).returncode, 0)

    def test_another_programs_weak_definition_is_replaced(self):
        d = self.dir.name
        weak_b = compile_object(d, "weak_b", "__attribute__((weak)) int shared_hook(void) { return 0; }\n")
        strong_a = compile_object(d, "strong_a", "int shared_hook(void) { return 1; }\n")
        r = self.check(("a", [strong_a]), ("b", [weak_b]))
        self.assertEqual(r.returncode, 1)
        self.assertIn("a replaces b's weak definition of shared_hook", r.stderr)


if __name__ == "__main__":
    unittest.main()
