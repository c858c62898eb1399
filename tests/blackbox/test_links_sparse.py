"""Real writers' archives (GNU tar, bsdtar, Python's tarfile) beside those
of test_whole_tree: a tree whose last member is a symbolic link leading
outside, restored as `tar xf` restores it, that link included; the
listing of each sparse form with the real name and size; a real writer's
sparse map made to lie.

The writers need GNU tar and bsdtar (tools/setup.sh installs both); a test
whose writer is missing is skipped with the reason.
"""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import lines, message, run
from ulbo_harness import describe

POSIX = h.HOST == "posix"
OLD = 668182029            # 1991-03-05 14:07:09 UTC
OLDER = 315532800          # 1980-01-01
MIB = 1024 * 1024
SPARSE_SIZE = 100 * MIB
UMASK = 0o022


def have(tool):
    return shutil.which(tool) is not None


def with_umask():
    os.umask(UMASK)


def make_tree(root):
    """The tree every writer archives; returns the names in archive order
    (directories before what they hold, the link that leads outside last)."""
    def write(name, content, mode, mtime):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.utime(path, (mtime, mtime))

    os.makedirs(os.path.join(root, "src", "deep", "er"))
    write("configure", b"#!/bin/sh\necho configured\n", 0o755, OLD)
    write("src/private", b"mine\n", 0o600, OLDER)
    write("src/readme", b"read me\n", 0o644, OLD)
    write("src/tool", b"\x7fELF-ish\n", 0o755, OLDER)
    write("src/deep/er/data", b"d" * 3000, 0o644, OLD)
    os.link(os.path.join(root, "src/readme"), os.path.join(root, "src/readme.again"))
    os.link(os.path.join(root, "src/deep/er/data"), os.path.join(root, "data-link"))
    os.symlink("readme", os.path.join(root, "src/alias"))
    os.symlink("../src/deep/er/data", os.path.join(root, "src/deep/up-and-down"))
    os.symlink("src/deep", os.path.join(root, "deep-dir"))
    os.symlink("../outside/secret", os.path.join(root, "zz-out"))
    for d in ("src/deep/er", "src/deep", "src"):
        os.utime(os.path.join(root, d), (OLD, OLD))
    return ["configure", "data-link", "deep-dir", "src/", "src/alias",
            "src/deep/", "src/deep/er/", "src/deep/er/data",
            "src/deep/up-and-down", "src/private", "src/readme",
            "src/readme.again", "src/tool", "zz-out"]


class WriterCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-links-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "secret"), "wb") as f:
            f.write(b"untouched\n")

    def fresh(self, name):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        return path

    def tar_x(self, archive, where, *options):
        subprocess.run(["tar", "xf", archive, "--no-same-permissions",
                        "--no-same-owner", *options], cwd=where, check=True,
                       preexec_fn=with_umask, stdin=subprocess.DEVNULL)

    def ulbo_x(self, archive, where):
        return run(["x", archive], cwd=where, preexec_fn=with_umask, timeout=300)


@unittest.skipUnless(POSIX, "links, modes and holes on a POSIX file system")
class TreeOfOrdinaryFiles(WriterCase):
    def writers(self, source, names):
        """(label, archive path) of each writer at hand, members in `names`
        order."""
        out = []
        listing = os.path.join(self.base, "names")
        with open(listing, "w") as f:
            f.write("\n".join(n.rstrip("/") for n in names) + "\n")
        for fmt in ("gnu", "posix", "ustar"):
            path = os.path.join(self.base, "gnutar-%s.tar" % fmt)
            subprocess.run(["tar", "--format=" + fmt, "--no-recursion", "-T",
                            listing, "-cf", path], cwd=source, check=True,
                           stdin=subprocess.DEVNULL)
            out.append(("GNU tar " + fmt, path))
        if have("bsdtar"):
            path = os.path.join(self.base, "bsdtar.tar")
            subprocess.run(["bsdtar", "-n", "-T", listing, "-cf", path],
                           cwd=source, check=True, stdin=subprocess.DEVNULL)
            out.append(("bsdtar", path))
        for form, label in ((tarfile.GNU_FORMAT, "gnu"), (tarfile.PAX_FORMAT, "pax")):
            path = os.path.join(self.base, "tarfile-%s.tar" % label)
            with tarfile.open(path, "w", format=form) as t:
                for n in names:
                    t.add(os.path.join(source, n.rstrip("/")), arcname=n.rstrip("/"),
                          recursive=False)
            out.append(("tarfile " + label, path))
        return out

    def test_the_tree_as_tar_restores_it_a_link_leading_outside_included(self):
        source = self.fresh("source")
        names = make_tree(source)
        for label, archive in self.writers(source, names):
            with self.subTest(writer=label):
                expected = self.fresh(label + " by tar")
                self.tar_x(archive, expected)
                got = self.fresh(label + " by ulbo")
                result = self.ulbo_x(archive, got)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(describe(got), describe(expected))
                self.assertEqual(describe(got)[0]["zz-out"],
                                 ("link", "../outside/secret"))
                self.assertEqual(describe(got)[1],
                                 [["data-link", "src/deep/er/data"],
                                  ["src/readme", "src/readme.again"]])
                with open(os.path.join(self.outside, "secret"), "rb") as f:
                    self.assertEqual(f.read(), b"untouched\n")
                # The script runs.
                ran = subprocess.run([os.path.join(got, "configure")],
                                     capture_output=True)
                self.assertEqual(ran.stdout, b"configured\n")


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
