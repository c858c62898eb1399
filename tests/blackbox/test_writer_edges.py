"""Edges of what today's writers make: each archive made by the writer
itself (Python's tarfile) and checked against what that writer stored."""
import io
import os
import shutil
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import DIR, as_tree, lines, message, run, time_text, tree

T = 668182029  # Tue Mar 05 14:07:09 1991 UTC


def line(name, size):
    return name.encode() + b" %d %s\n" % (size, time_text(T).encode())


class WriterArchiveCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-writers-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)
        self.archive = os.path.join(self.base, "a.tar")

    def write(self, members, form):
        with tarfile.open(self.archive, "w", format=form) as t:
            for info, content in members:
                info.mtime = T
                if content is not None:
                    info.size = len(content)
                t.addfile(info, None if content is None
                          else io.BytesIO(content))


class DirectoryNamedByItsPrefixAlone(WriterArchiveCase):
    """tarfile's USTAR form splits a directory's name "top/D/" (D of 100 to
    153 bytes, so "D/" fits no name field) into the prefix "top/D" and an
    empty name field. The header is a writer's (magic, checksum) and its
    name is the prefix and "/", although its first byte is 0, which alone
    would make it padding."""

    def test_ustar_directory_with_an_empty_name_field(self):
        directory = "top/" + "d" * 120
        top = tarfile.TarInfo("top")
        top.type = tarfile.DIRTYPE
        inner = tarfile.TarInfo(directory)
        inner.type = tarfile.DIRTYPE
        self.write([(top, None), (inner, None),
                    (tarfile.TarInfo(directory + "/f"), b"hi\n")],
                   tarfile.USTAR_FORMAT)
        with open(self.archive, "rb") as f:
            f.seek(512)
            second = f.read(512)
        # The fault's precondition: the name lives in the prefix alone.
        self.assertEqual(second[0], 0)
        self.assertEqual(second[345:345 + len(directory)], directory.encode())

        expected = (line("top/", 0) + line(directory + "/", 0)
                    + line(directory + "/f", 3))
        listed = run(["t", self.archive])
        self.assertEqual(listed.stdout, lines(expected))
        self.assertEqual(listed.returncode, 0)

        restored = run(["x", self.archive], cwd=self.work)
        self.assertEqual(restored.stdout, lines(expected))
        self.assertEqual(restored.returncode, 0)
        self.assertEqual(tree(self.work), as_tree(
            {"top": DIR, directory: DIR, directory + "/f": b"hi\n"}))
