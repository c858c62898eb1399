"""Sparse files of real writers (GNU tar in each of its sparse forms,
bsdtar): the listing shows the real name and size; a sparse map made to lie
is a read error.

The writers need GNU tar and bsdtar (tools/setup.sh installs both); a test
whose writer is missing is skipped with the reason.
"""
import os
import shutil
import subprocess
import unittest

import ulbo_harness as h
from ulbo_harness import WriterCase, have, lines, message, run

OLD = 668182029            # 1991-03-05 14:07:09 UTC
MIB = 1024 * 1024
SPARSE_SIZE = 100 * MIB


def sparse_source(root):
    """A file of 100 MiB with two data runs, as a disk image has."""
    path = os.path.join(root, "disk.img")
    with open(path, "wb") as f:
        f.truncate(SPARSE_SIZE)
        f.seek(4096)
        f.write(b"A" * 8192)
        f.seek(50 * MIB)
        f.write(b"B" * 5000)
    os.utime(path, (OLD, OLD))
    return path


SPARSE_FORMS = [
    ("GNU tar old GNU", ["tar", "-S", "--format=gnu"]),
    ("GNU tar pax 0.0", ["tar", "-S", "--format=posix", "--sparse-version=0.0"]),
    ("GNU tar pax 0.1", ["tar", "-S", "--format=posix", "--sparse-version=0.1"]),
    ("GNU tar pax 1.0", ["tar", "-S", "--format=posix", "--sparse-version=1.0"]),
    ("bsdtar", ["bsdtar"]),
]


class SparseFiles(WriterCase):
    def archive(self, command):
        if not have(command[0]):
            self.skipTest(command[0] + " is not installed")
        source = self.fresh("sparse-source")
        sparse_source(source)
        path = os.path.join(self.base, "sparse.tar")
        subprocess.run(command + ["-cf", path, "disk.img"], cwd=source, check=True,
                       stdin=subprocess.DEVNULL)
        return path

    def test_listing_shows_the_real_name_and_size(self):
        for label, command in SPARSE_FORMS:
            with self.subTest(writer=label):
                archive = self.archive(command)
                result = run(["t", archive])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, lines(b"disk.img %d %s\n" % (
                    SPARSE_SIZE, h.time_text(OLD).encode())))
                shutil.rmtree(os.path.join(self.base, "sparse-source"))

    def test_a_map_that_lies_is_a_read_error(self):
        # bsdtar's 1.0 map with the second run's size raised past the data.
        archive = self.archive(["bsdtar"])
        with open(archive, "rb") as f:
            content = bytearray(f.read())
        at = content.index(b"52428800\n8192\n")
        content[at:at + 14] = b"52428800\n9999\n"
        with open(archive, "wb") as f:
            f.write(content)
        got = self.fresh("by ulbo")
        result = self.ulbo_x(archive, got)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(lines(message("read"))), result.stdout)
        self.assertEqual(os.listdir(got), [])


if __name__ == "__main__":
    unittest.main()
