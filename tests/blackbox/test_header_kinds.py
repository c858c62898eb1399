"""Kinds of header beyond files and directories, as the other tar tools read
them: V7 archives' links (no magic, a checksum that matches), hard links
whose header carries a size but no data, and a writer's headers that are
no entry of their own (a volume label, Solaris ACLs) or that ulbo does not
restore (devices, FIFOs), and GNU dumpdirs."""
import os
import shutil
import subprocess
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import DIR, as_tree, header, lines, run, tree

GNU_TAR = shutil.which("tar")
MTIME = 668182029
WHEN = b" Tue Mar 05 14:07:09 1991\n"
END = bytes(1024)


def line(name, size):
    return (name.encode() if isinstance(name, str) else name) + b" %d" % size + WHEN


def with_sum(block):
    """`block` with its checksum made right."""
    block = bytearray(block)
    block[148:156] = b"        "
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def v7_header(name, size=0, typeflag=b"0", link_name=b""):
    """A header as V7 (and `tar --format=v7`) writes it: no magic."""
    block = bytearray(header(name, size, typeflag=typeflag, link_name=link_name))
    block[257:265] = bytes(8)
    return with_sum(block)


def ustar_header(name, size, typeflag):
    return header(name, size, typeflag=typeflag)


class Case(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ulbo-kinds-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def both(self, archive_bytes):
        path = os.path.join(self.work, "a.tar")
        with open(path, "wb") as f:
            f.write(archive_bytes)
        listed = run(["t", path])
        target = tempfile.mkdtemp(dir=self.work)
        extracted = run(["x", path], cwd=target)
        return listed, extracted, tree(target), path


class OldHeaders(Case):
    def test_v7_links_are_links(self):
        archive = (v7_header("f", 5) + h.data(b"hello") +
                   v7_header("hard", typeflag=b"1", link_name=b"f") +
                   v7_header("soft", typeflag=b"2", link_name=b"f") + END)
        listed, extracted, made, _ = self.both(archive)
        self.assertEqual((listed.returncode, listed.stdout),
                         (0, lines(line("f", 5) + line("hard", 0) + line("soft", 0))))
        self.assertEqual(extracted.returncode, 0)
        self.assertEqual(made[b"hard"], b"hello")
        if h.HOST == "posix":
            self.assertEqual(made[b"soft"], ("link", b"f"))

    def test_hard_link_with_its_targets_size_carries_no_data(self):
        # As old writers made them (libarchive's test_compat_tar_hardlink_1):
        # the link's header gives the target's size, and the next header
        # follows at once.
        for make in (v7_header, lambda *a, **k: header(*a, **k)):
            archive = (make("f", 600) + h.data(b"x" * 600) +
                       make("link", 600, typeflag=b"1", link_name=b"f") +
                       make("after", 2) + h.data(b"ok") + END)
            listed, extracted, made, _ = self.both(archive)
            # Its line shows no size, as GNU tar's and bsdtar's do.
            self.assertEqual((listed.returncode, listed.stdout),
                             (0, lines(line("f", 600) + line("link", 0) +
                                       line("after", 2))))
            self.assertEqual(extracted.returncode, 0)
            self.assertEqual(made, as_tree({"f": b"x" * 600, "link": b"x" * 600,
                                            "after": b"ok"}))

    @unittest.skipUnless(GNU_TAR, "GNU tar writes the V7 archive")
    def test_gnu_tar_v7_archive_restores_as_tar_does(self):
        source = os.path.join(self.work, "src")
        os.makedirs(os.path.join(source, "d"))
        with open(os.path.join(source, "d", "file"), "wb") as f:
            f.write(b"data\n" * 200)
        os.link(os.path.join(source, "d", "file"), os.path.join(source, "d", "hard"))
        os.symlink("file", os.path.join(source, "d", "soft"))
        archive = os.path.join(self.work, "v7.tar")
        subprocess.run([GNU_TAR, "--format=v7", "--sort=name", "-cf", archive, "-C",
                        source, "d"], check=True)
        with open(archive, "rb") as f:
            listed, extracted, made, _ = self.both(f.read())
        reference = tempfile.mkdtemp(dir=self.work)
        subprocess.run([GNU_TAR, "-xf", archive], cwd=reference, check=True)
        self.assertEqual((listed.returncode, extracted.returncode), (0, 0))
        self.assertEqual(listed.stdout.count(b"\n"), 4)
        if h.HOST == "posix":
            self.assertEqual(made, tree(reference))
        else:
            self.assertEqual(made[b"d/hard"], made[b"d/file"])


class NoEntries(Case):
    @unittest.skipUnless(GNU_TAR, "GNU tar writes the volume label")
    def test_volume_label_is_neither_listed_nor_written(self):
        source = os.path.join(self.work, "src")
        os.makedirs(source)
        with open(os.path.join(source, "one"), "wb") as f:
            f.write(b"1")
        archive = os.path.join(self.work, "labelled.tar")
        subprocess.run([GNU_TAR, "-V", "BACKUP 2027", "-cf", archive, "-C", source, "one"],
                       check=True)
        with open(archive, "rb") as f:
            listed, extracted, made, _ = self.both(f.read())
        self.assertEqual(listed.returncode, 0)
        self.assertNotIn(b"BACKUP", listed.stdout)
        self.assertEqual(listed.stdout.count(b"\n"), 1)
        self.assertEqual((extracted.returncode, made), (0, as_tree({"one": b"1"})))

    def test_solaris_acls_and_devices_make_no_files(self):
        # Solaris tar puts an 'A' header, named like its file (a directory's
        # with its "/"), with the ACL as text before the file, as in
        # libarchive's test_compat_solaris_tar_acl; its data must not be read
        # as headers or written.
        acl = b"1000014\0user::rwx,group::r-x,mask:r-x,other:r-x,\0"
        acl += b"3000005\0default:user::rwx,default:group::r-x\0"
        archive = (ustar_header("dir/", len(acl), b"A") + h.data(acl) +
                   header("dir/") +
                   ustar_header("dir/f", len(acl), b"A") + h.data(acl) +
                   header("dir/f", 3) + h.data(b"abc") +
                   header("dir/fifo", typeflag=b"6") +
                   header("dir/tty", typeflag=b"3") +
                   header("dir/../outside", typeflag=b"6") + END)
        listed, extracted, made, _ = self.both(archive)
        expected = lines(line("dir/", 0) + line("dir/f", 3) + line("dir/fifo", 0) +
                         line("dir/tty", 0) + line("dir/../outside", 0))
        self.assertEqual((listed.returncode, listed.stdout), (0, expected))
        self.assertEqual((extracted.returncode, extracted.stdout), (0, expected))
        self.assertEqual(made, as_tree({"dir": DIR, "dir/f": b"abc"}))

    def test_dumpdir_makes_its_directory_and_passes_over_its_data(self):
        listing = b"Yf\0Nold\0\0"
        archive = (ustar_header("d/", len(listing), b"D") + h.data(listing) +
                   header("d/f", 1) + h.data(b"1") + END)
        listed, extracted, made, _ = self.both(archive)
        expected = lines(line("d/", len(listing)) + line("d/f", 1))
        self.assertEqual((listed.stdout, extracted.stdout), (expected, expected))
        self.assertEqual(made, as_tree({"d": DIR, "d/f": b"1"}))


if __name__ == "__main__":
    unittest.main()
