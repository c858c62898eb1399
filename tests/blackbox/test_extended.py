"""Archives of today's writers, made at test time from one tree: GNU tar
(gnu, ustar, posix), Python's tarfile (USTAR, GNU, PAX), bsdtar (its
default, ustar, pax) and `git archive`. Their long names stand in GNU long
names, pax records or the ustar prefix, and every one must come out as
stored.

`ulbo t` must show each member's name, size and time as the writer stored
them, worked out here by tarfile reading the same archive; `ulbo x` must
leave the tree that `tar xf` leaves, with status 0. Hand-made and damaged
headers are the business of test_header_fields and the unit tests."""
import math
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import (ASCII_TREE, DIR, JAPANESE_TREE, WIDE_TREE, T, as_tree,
                          lines, make_tree, run, tarfile_archive, time_text, tree)

POSIX = h.HOST == "posix"
def expected_listing(archive):
    """The lines ulbo must write: each member as tarfile reads it (tarfile
    drops a directory's trailing "/", which the writers store)."""
    out = b""
    with tarfile.open(archive, encoding="utf-8",
                      errors="surrogateescape") as t:
        for m in t.getmembers():
            name = h.shown_name(m)
            if m.isdir():
                name += b"/"
            out += name + b" %d %s\n" % (
                m.size, time_text(math.floor(m.mtime)).encode())
    return out


class RealWriters(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-extended-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.source = os.path.join(self.base, "source")
        os.mkdir(self.source)
        self.count = 0

    def archives(self, members, ustar_ok):
        """(label, archive path) of every writer there is, over `members`;
        the ustar forms only when `ustar_ok` (no component over 100 bytes)."""
        make_tree(self.source, members)
        tops = sorted({name.split("/")[0] for name, _, _ in members})
        made = []

        def target(label):
            return os.path.join(self.base, label + ".tar")

        tar = shutil.which("tar")
        if tar is not None:
            for form in ("gnu", "ustar", "posix"):
                if form == "ustar" and not ustar_ok:
                    continue
                path = target("gnutar-" + form)
                subprocess.run([tar, "--format=" + form, "--sort=name",
                                "-cf", path, "--"] + tops,
                               cwd=self.source, check=True)
                made.append(("GNU tar " + form, path))
        for form, label in ((tarfile.USTAR_FORMAT, "USTAR"),
                            (tarfile.GNU_FORMAT, "GNU"),
                            (tarfile.PAX_FORMAT, "PAX")):
            if form == tarfile.USTAR_FORMAT and not ustar_ok:
                continue
            path = target("tarfile-" + label)
            with tarfile.open(path, "w", format=form, encoding="utf-8") as t:
                for top in tops:
                    t.add(os.path.join(self.source, top), arcname=top)
            made.append(("tarfile " + label, path))
        bsdtar = shutil.which("bsdtar")
        if bsdtar is not None:
            env = dict(os.environ, LC_ALL="C.UTF-8")
            for form in (None, "ustar", "pax"):
                if form == "ustar" and not ustar_ok:
                    continue
                path = target("bsdtar-" + (form or "default"))
                subprocess.run([bsdtar] + (["--format", form] if form else [])
                               + ["-cf", path] + tops,
                               cwd=self.source, check=True, env=env)
                made.append(("bsdtar " + (form or "default"), path))
        git = shutil.which("git")
        if git is not None:
            def g(*args):
                subprocess.run([git, "-c", "user.name=u", "-c",
                                "user.email=u@example.com", "-c",
                                "core.quotepath=off"] + list(args),
                               cwd=self.source, check=True,
                               stdout=subprocess.DEVNULL)
            g("init", "-q")
            g("add", "-A")
            g("commit", "-q", "-m", "tree")
            path = target("git-archive")
            g("archive", "--format=tar", "-o", path, "HEAD")
            shutil.rmtree(os.path.join(self.source, ".git"))
            made.append(("git archive", path))
        return made

    def check(self, label, archive):
        with self.subTest(writer=label):
            listed = run(["t", archive])
            self.assertEqual(listed.stdout, lines(expected_listing(archive)))
            self.assertEqual(listed.returncode, 0)

            by_tar = os.path.join(self.base, "by-tar-%d" % self.count)
            by_ulbo = os.path.join(self.base, "by-ulbo-%d" % self.count)
            self.count += 1
            os.mkdir(by_tar)
            os.mkdir(by_ulbo)
            subprocess.run(["tar", "-xf", archive], cwd=by_tar, check=True)
            restored = run(["x", archive], cwd=by_ulbo)
            self.assertEqual(restored.stdout, listed.stdout)
            self.assertEqual(restored.returncode, 0)
            self.assertEqual(tree(by_ulbo), tree(by_tar))

    def check_all(self, members, ustar_ok, keep=None):
        made = [(label, archive)
                for label, archive in self.archives(members, ustar_ok)
                if keep is None or keep(archive)]
        self.assertTrue(made)
        for label, archive in made:
            self.check(label, archive)

    def test_deep_paths_big_and_empty_files(self):
        self.check_all(ASCII_TREE, ustar_ok=True)

    def test_a_component_of_120_bytes(self):
        self.check_all(ASCII_TREE + WIDE_TREE, ustar_ok=False)

    def test_japanese_names(self):
        # On Windows too every writer's Japanese names, the raw UTF-8 of GNU
        # tar's default and git archive included, come out under their true
        # Unicode names, in the directories `tar xf` puts them in.
        self.check_all(ASCII_TREE + JAPANESE_TREE, ustar_ok=True)


class NamesTheHostCannotTake(unittest.TestCase):
    """Names up to the 1 MiB bound reach the host whole; where it cannot
    take them, a file fails the ordinary way and a directory silently."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-extended-long-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)

    def test_long_names(self):
        level = "c" * 200
        chain = ["/".join([level] * n) + "/" for n in range(1, 22)]
        wide = "w" * 300
        cases = [
            # Directories of 200-byte components down past 4096 bytes.
            ("a path of 4221 bytes", [(d, None) for d in chain]
             + [(chain[-1] + "f", b"deep")]),
            ("a component of 300 bytes",
             [(wide + "/", None), (wide + "/f", b"wide")]),
            # With its NUL, the long name's data is then 1 MiB: the most
            # that counts.
            ("names of 1 MiB less one byte",
             [("h/" * (512 * 1024 - 2) + "hh/", None),
              ("x" * (1024 * 1024 - 1), b"huge")]),
        ]
        for what, members in cases:
            with self.subTest(what):
                archive = os.path.join(self.base, "long.tar")
                with open(archive, "wb") as f:
                    f.write(tarfile_archive([(n, T, c) for n, c in members],
                                            tarfile.GNU_FORMAT))
                expected = b"".join(
                    name.encode() + b" %d %s\n" % (
                        0 if content is None else len(content),
                        time_text(T).encode())
                    for name, content in members)
                failing = members[-1][0].replace("/", "\\").encode()
                work = os.path.join(self.base, "work")
                shutil.rmtree(work, ignore_errors=True)
                os.mkdir(work)
                result = run(["x", archive], cwd=work)
                self.assertEqual(result.stdout,
                                 lines(expected + h.message("create", failing)))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"")


class NameInThePrefixAlone(unittest.TestCase):
    """tarfile's USTAR form splits a directory's name "top/D/" (D of 100 to
    153 bytes, so "D/" fits no name field) into the prefix "top/D" and an
    empty name field. The header is a writer's (magic, checksum) and its
    name is the prefix and "/", although its first byte is 0, which alone
    would make it padding."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-extended-prefix-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.work = os.path.join(self.base, "work")
        os.mkdir(self.work)

    def test_ustar_directory_with_an_empty_name_field(self):
        directory = "top/" + "d" * 120
        content = tarfile_archive([("top", T, None), (directory, T, None),
                                   (directory + "/f", T, b"hi\n")],
                                  tarfile.USTAR_FORMAT)
        archive = os.path.join(self.base, "a.tar")
        with open(archive, "wb") as f:
            f.write(content)
        second = content[512:1024]
        # The case itself: the name lives in the prefix alone.
        self.assertEqual(second[0], 0)
        self.assertEqual(second[345:345 + len(directory)], directory.encode())

        def line(name, size):
            return name.encode() + b" %d %s\n" % (size, time_text(T).encode())
        expected = (line("top/", 0) + line(directory + "/", 0)
                    + line(directory + "/f", 3))
        listed = run(["t", archive])
        self.assertEqual(listed.stdout, lines(expected))
        self.assertEqual(listed.returncode, 0)

        restored = run(["x", archive], cwd=self.work)
        self.assertEqual(restored.stdout, lines(expected))
        self.assertEqual(restored.returncode, 0)
        self.assertEqual(tree(self.work), as_tree(
            {"top": DIR, directory: DIR, directory + "/f": b"hi\n"}))


if __name__ == "__main__":
    unittest.main()
