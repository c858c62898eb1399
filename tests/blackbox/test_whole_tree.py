"""ulbo x restores what real writers stored, as `tar xf` does (POSIX host):
hard and symbolic links, sparse files with their holes, missing parents,
permission bits under the umask and modification times.

Each archive is made by GNU tar, bsdtar or Python's tarfile from one tree;
`tar xf` of the same archive (without owners, modes under the umask, as a
user's extraction) is the tree ulbo must give."""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import describe, run

POSIX = h.HOST == "posix"
MIB = 1024 * 1024
OLD_TIMES = {"src/script.sh": 978307200, "src/private": 788918400,
             "src/public": 820454400, "data/orig": 915148800,
             "sparse.img": 946684800}


def make_tree(root):
    """The tree every archive is made from."""
    files = {
        "src/script.sh": (b"#!/bin/sh\necho hi\n", 0o755),
        "src/private": (b"secret\n", 0o600),
        "src/public": (b"public\n", 0o644),
        "src/sub/deep/er/file.txt": (b"deep\n", 0o644),
        "data/orig": (b"contents of the linked file\n" * 40, 0o640),
    }
    for name, (content, mode) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
    os.link(os.path.join(root, "data/orig"), os.path.join(root, "data/hard"))
    os.makedirs(os.path.join(root, "links"))
    os.symlink("../data/orig", os.path.join(root, "links/rel"))
    os.symlink("../src", os.path.join(root, "links/dirlink"))
    # 100 MiB with two runs of data, holes around them.
    with open(os.path.join(root, "sparse.img"), "wb") as f:
        f.write(b"A" * 4096)
        f.seek(50 * MIB)
        f.write(b"B" * 8192)
        f.truncate(100 * MIB)
    for name, when in OLD_TIMES.items():
        os.utime(os.path.join(root, name), (when, when))


@unittest.skipUnless(POSIX, "links, holes and modes of the POSIX host")
class WholeTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="ulbo-whole-")
        cls.source = os.path.join(cls.base, "source")
        os.mkdir(cls.source)
        make_tree(cls.source)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def extract_both(self, archive, label):
        """The trees `tar xf` and `ulbo x` make of `archive`."""
        ours = os.path.join(self.base, label + "-ulbo")
        theirs = os.path.join(self.base, label + "-tar")
        for d in (ours, theirs):
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)
        subprocess.run(["tar", "--no-same-owner", "--no-same-permissions",
                        "-xf", archive], cwd=theirs, check=True)
        listed = run(["t", archive])
        result = run(["x", archive], cwd=ours)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, listed.stdout)
        return ours, theirs

    def check(self, archive, label):
        ours, theirs = self.extract_both(archive, label)
        got, got_links = describe(ours)
        want, want_links = describe(theirs)
        # Directories' times are tar's to set, not ulbo's.
        self.assertEqual(got, want)
        self.assertEqual(got_links, want_links)
        image = os.path.join(ours, "sparse.img")
        if os.path.exists(image) and label != "gnu-ustar":  # ustar: no holes
            self.assertLess(os.stat(image).st_blocks * 512, MIB,
                            "the holes were written as zeros")

    def writers(self):
        """(label, argv or callable making the archive at the path)."""
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        everything = ["src", "data", "links", "sparse.img"]
        cases = [
            ("gnu", ["tar", "--format=gnu", "-S"]),
            ("gnu-oldgnu", ["tar", "--format=oldgnu", "-S"]),
            ("gnu-posix-0.0", ["tar", "--format=posix", "-S",
                               "--sparse-version=0.0"]),
            ("gnu-posix-0.1", ["tar", "--format=posix", "-S",
                               "--sparse-version=0.1"]),
            ("gnu-posix-1.0", ["tar", "--format=posix", "-S",
                               "--sparse-version=1.0"]),
            ("gnu-ustar", ["tar", "--format=ustar"]),
        ]
        made = []
        for label, argv in cases:
            made.append((label, argv + ["-cf", "{}", "-C", self.source] +
                         everything))
        if shutil.which("bsdtar"):
            made.append(("bsdtar", ["bsdtar", "-cf", "{}", "-C",
                                    self.source] + everything))
        return made

    def test_real_writers(self):
        for label, argv in self.writers():
            with self.subTest(label):
                archive = os.path.join(self.base, label + ".tar")
                subprocess.run([archive if a == "{}" else a for a in argv],
                               check=True, capture_output=True)
                self.check(archive, label)
        for name, form in (("tarfile-pax", tarfile.PAX_FORMAT),
                           ("tarfile-gnu", tarfile.GNU_FORMAT)):
            with self.subTest(name):
                archive = os.path.join(self.base, name + ".tar")
                with tarfile.open(archive, "w", format=form) as t:
                    for top in ("src", "data", "links"):
                        t.add(os.path.join(self.source, top), arcname=top)
                self.check(archive, name)

    def test_files_alone(self):
        # No directory entries: `tar cf a.tar $(find . -type f)`.
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        names = sorted(os.path.relpath(os.path.join(here, f), self.source)
                       for here, _, files in os.walk(self.source)
                       for f in files if f != "sparse.img")
        archive = os.path.join(self.base, "files.tar")
        subprocess.run(["tar", "--hard-dereference", "-cf", archive, "-C",
                        self.source] + names, check=True)
        self.check(archive, "files")

    def test_symbolic_links_leading_outside_are_made_as_stored(self):
        for target in ("../../outside", "/etc/passwd", "../a/../../x"):
            with self.subTest(target=target):
                buffer = os.path.join(self.base, "out.tar")
                with tarfile.open(buffer, "w", format=tarfile.GNU_FORMAT) as t:
                    inside = tarfile.TarInfo("d/in")
                    inside.type, inside.linkname = tarfile.SYMTYPE, "../f"
                    t.addfile(inside)
                    out = tarfile.TarInfo("d/out")
                    out.type, out.linkname = tarfile.SYMTYPE, target
                    t.addfile(out)
                ours, theirs = self.extract_both(buffer, "outward")
                self.assertEqual(describe(ours), describe(theirs))
                self.assertEqual(describe(ours)[0], {
                    "d": ("dir", None, 0o777 & ~UMASK),
                    "d/in": ("link", "../f"), "d/out": ("link", target)})


UMASK = os.umask(0)
os.umask(UMASK)

if __name__ == "__main__":
    unittest.main()
