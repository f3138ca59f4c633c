#!/usr/bin/env python3
"""The generator refuses bad IDL with the file, the line and the reason."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '../../tools/idlgen.py'))

CASES = [
    ('duplicate number', 'record r {\n  u32 a;\n  u32 b = 1;\n}\n',
     'bad.idl:3: duplicate field number 1 in record r'),
    ('unknown kind', 'record r {\n  u24 a;\n}\n', "bad.idl:2: unknown kind u24"),
    ('unknown seq element', 'record r {\n  seq u16 a;\n}\n', 'bad.idl:2: unknown kind seq u16'),
    ('u8 vector', 'record r {\n  u8[] a;\n}\n', 'bad.idl:2: unknown kind u8[] (a byte string is bytes)'),
    ('recursion', 'record a {\n  b x;\n}\nrecord b {\n  a y;\n}\n',
     'bad.idl:1: record a contains itself (a -> b -> a)'),
    ('overfull unit', 'record r {\n  unit u8 u { bits 4 a; bits 5 b; }\n}\n',
     'bad.idl:2: unit u of r holds 9 bits in 8'),
    ('wide bit field', 'record r {\n  unit u64 u { bits 33 a; }\n}\n',
     'bad.idl:2: bits 33: a bit field has 1 to 32 bits'),
    ('oversized member', 'record big { u8[9] v; }\nunion u storage 8 {\n  1: big;\n}\n',
     'bad.idl:3: member big of union u is 9 bytes, storage 8'),
    ('unknown row', 'record m { u8 v; }\nunion u {\n  1: pending m;\n}\nextend union u {\n  2: m;\n}\n',
     'bad.idl:6: union u has no pending row 2: m'),
    ('unknown union', 'extend union nope {\n  1: m;\n}\n', 'bad.idl:1: unknown union nope'),
    ('unknown element', 'record r {\n  seq nothing a;\n}\n', 'bad.idl:2: unknown record nothing'),
    ('unknown member', 'union u {\n  1: nothing;\n}\n', 'bad.idl:2: unknown record nothing'),
    ('overlapping rows', 'record m { u8 v; }\nunion u {\n  1-4: m;\n  3: m;\n}\n',
     'bad.idl:4: value 3 of union u is also at bad.idl:3'),
    ('declared size', 'record r size 8 {\n  u32 a;\n}\n', 'bad.idl:1: record r: size 4 on i386, declared 8'),
    ('declared map', 'record r map 8 {\n  u32 a;\n}\n', 'bad.idl:1: record r: mask 4 on i386, declared 8'),
    ('duplicate record', 'record r { u8 a; }\nrecord r { u8 b; }\n',
     'bad.idl:2: record r is defined twice (first at bad.idl:1)'),
    ('syntax', 'record r {\n  u32 a\n}\n', "bad.idl:3: expected ';', found '}'"),
]


class BadIdl(unittest.TestCase):
    def test_messages(self):
        with tempfile.TemporaryDirectory() as d:
            for what, text, want in CASES:
                with self.subTest(what):
                    path = os.path.join(d, 'bad.idl')
                    with open(path, 'w') as f:
                        f.write(text)
                    p = subprocess.run([sys.executable, GEN, '--out', os.path.join(d, 'out'), 'bad.idl'],
                                       cwd=d, capture_output=True, text=True)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertEqual(p.stderr.strip(), want)
                    self.assertFalse(os.path.exists(os.path.join(d, 'out')), 'nothing is written')

    def test_good_idl_writes_header_and_unit(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, 'ok.idl'), 'w') as f:
                f.write('record r { u32 a; }\n')
            p = subprocess.run([sys.executable, GEN, '--out', d, 'ok.idl'], cwd=d,
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(os.path.exists(os.path.join(d, 'ok_idl.h')))
            self.assertTrue(os.path.exists(os.path.join(d, 'ok_idl.cc')))


if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0]])
