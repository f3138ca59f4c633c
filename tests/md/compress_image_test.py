#!/usr/bin/env python3
"""images/compress-image read back by an independent reader (Python's own
zlib): the prefix, the header, the table with 8 zero bytes after it, chunks
in order without gaps, plain 64 KiB chunks where deflating does not help,
the trailer, and the bytes equal to the input."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "images", "compress-image")
CHUNK = 65536


def compress(data, *options):
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "root.iso"), os.path.join(d, "root.iso.cmp")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([TOOL, *options, src, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def read_image(img):
    """The uncompressed bytes, the stored lengths and the trailer."""
    magic, own = struct.unpack_from(">II", img, 0)
    assert magic == 0x55AA0643 and own == 0, (hex(magic), own)
    s = 8
    n, size = struct.unpack_from(">II", img, s)
    table = [struct.unpack_from(">II", img, s + 8 + 8 * i) for i in range(n)]
    end = s + 8 + 8 * n
    assert img[end:end + 8] == bytes(8)
    at = end + 8 - s
    out = b""
    for i, (off, length) in enumerate(table):
        assert off == at, "chunk %d at %d, not %d" % (i, off, at)
        raw = img[s + off:s + off + length]
        want = min(CHUNK, size - i * CHUNK)
        if length == CHUNK:
            piece = raw
        else:
            z = zlib.decompressobj(-15)
            piece = z.decompress(raw, CHUNK + 1)
            assert z.eof and not z.unconsumed_tail, "chunk %d is not one whole stream" % i
        assert len(piece) >= want, "chunk %d holds %d bytes" % (i, len(piece))
        out += piece[:want]
        at += length
    return out, [l for _, l in table], img[s + at:]


class CompressImage(unittest.TestCase):
    def test_round_trip_with_plain_and_short_chunks(self):
        rng = random.Random(5)
        text = b"".join(b"line %d\n" % i for i in range(20000))
        noise = bytes(rng.getrandbits(8) for _ in range(CHUNK))
        data = text[:CHUNK] + noise + text[:CHUNK + 1000]
        img = compress(data)
        out, lengths, trailer = read_image(img)
        self.assertEqual(out, data)
        self.assertEqual(len(lengths), 4)
        self.assertLess(lengths[0], CHUNK)
        self.assertEqual(lengths[1], CHUNK)  # noise is stored as it is
        self.assertNotEqual(lengths[3], CHUNK)  # a short last chunk is always deflated
        self.assertEqual(trailer, b"cd9660,compressed,root,0\n")

    def test_empty_input_and_attributes(self):
        img = compress(b"", "-t", "ufs", "-p", "jroot", "-r", "7.2R1")
        out, lengths, trailer = read_image(img)
        self.assertEqual((out, lengths), (b"", []))
        self.assertEqual(trailer, b"ufs,compressed,jroot,7.2R1\n")

    def test_attributes_with_a_comma_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "in")
            open(src, "wb").close()
            r = subprocess.run([TOOL, "-r", "1,2", src, os.path.join(d, "out")], capture_output=True)
            self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    sys.exit(unittest.main())
