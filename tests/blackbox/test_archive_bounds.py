"""Where a tar archive ends and what is no tar at all.

Behind the end marker (two zero blocks) only a writer's header goes on, as
in archives put one after another; anything else ends the archive with
status 0, and nothing of it is listed or written. A file whose first block
that is not zero is neither a writer's header nor a header of the old form
is refused with the not-tar message before anything is written.

The archives come from GNU tar where it is the writer in question; the
other kinds of file are made here, each as small as shows the fault."""
import gzip
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import ulbo_harness as h
from ulbo_harness import header, lines, run, sjis, tree

GNU_TAR = shutil.which("tar")


def not_tar(name):
    return lines(sjis("tar形式のファイルではありません：") + name + b"\n")


def cpio_newc(members):
    """A cpio archive in the "newc" form (what `cpio -H newc` and the
    kernel's initramfs use): a header of 13 hexadecimal fields per member."""
    out = b""
    for number, (name, content) in enumerate(members + [("TRAILER!!!", b"")]):
        encoded = name.encode() + b"\0"
        fields = [number + 1, 0o100644, 0, 0, 1, 668182029, len(content),
                  0, 0, 0, 0, len(encoded), 0]
        head = b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += head + bytes(-len(head) % 4) + content + bytes(-len(content) % 4)
    return out + bytes(-len(out) % 512)


def cpio_odc(members):
    """A cpio archive in the portable "odc" form: octal fields."""
    out = b""
    for number, (name, content) in enumerate(members + [("TRAILER!!!", b"")]):
        encoded = name.encode() + b"\0"
        out += (b"070707" + b"%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
            0, number + 1, 0o100644, 0, 0, 1, 0, 668182029, len(encoded),
            len(content)) + encoded + content)
    return out + bytes(-len(out) % 512)


def png(width=48, height=48):
    """A real PNG: signature, IHDR, one zlib IDAT, IEND."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))
    noise = random.Random(5)
    rows = b"".join(b"\0" + bytes(noise.randrange(256) for _ in range(width * 3))
                    for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def jpeg():
    """The start of a JFIF file: SOI, APP0, a quantisation table, then
    entropy-coded bytes."""
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\0" + bytes(range(1, 65))
    body = bytes(random.Random(3).randrange(256) for _ in range(1500))
    return b"\xff\xd8" + app0 + dqt + body + b"\xff\xd9"


def iso9660():
    """An ISO 9660 image's start: 16 sectors of system area (zero), then the
    primary volume descriptor and the set terminator."""
    pvd = bytearray(2048)
    pvd[0:8] = b"\x01CD001\x01\x00"
    pvd[8:40] = b"LINUX".ljust(32)
    pvd[40:72] = b"ULBO_TEST".ljust(32)
    pvd[80:88] = struct.pack("<I", 200) + struct.pack(">I", 200)
    pvd[120:124] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[124:128] = struct.pack("<H", 1) + struct.pack(">H", 1)
    pvd[128:132] = struct.pack("<H", 2048) + struct.pack(">H", 2048)
    terminator = bytearray(2048)
    terminator[0:7] = b"\xffCD001\x01"
    return bytes(16 * 2048) + bytes(pvd) + bytes(terminator) + bytes(2048)


def pe():
    """A Windows executable's start as the linkers write it: the MZ header,
    the DOS stub and its text, then the PE header."""
    image = bytearray(1024)
    image[0:2] = b"MZ"
    image[2:0x3C] = bytes.fromhex("9000030000000400") + bytes(0x3C - 10)
    image[0x3C:0x40] = struct.pack("<I", 0x80)
    stub = (bytes.fromhex("0e1fba0e00b409cd21b8014ccd21") +
            b"This program cannot be run in DOS mode.\r\r\n$")
    image[0x40:0x40 + len(stub)] = stub
    image[0x80:0x88] = b"PE\0\0\x64\x86\x03\0"
    return bytes(image)


def pdf():
    """A small real PDF: a page and its content stream."""
    text = b"BT /F1 12 Tf 72 712 Td (" + b"Hello, tar reader. " * 20 + b") Tj ET"
    return b"".join([
        b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n",
        b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
        b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n",
        b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Contents 4 0 R >>\nendobj\n",
        b"4 0 obj\n<< /Length " + str(len(text)).encode() + b" >>\nstream\n",
        text, b"\nendstream\nendobj\n",
        b"xref\n0 5\n0000000000 65535 f \n0000000015 00000 n \n"
        b"0000000064 00000 n \n0000000121 00000 n \n0000000213 00000 n \n",
        b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n700\n%%EOF\n",
    ])


def compressed_body(seed, size=2048):
    """Bytes as a compressor's output looks: without structure."""
    return bytes(random.Random(seed).randrange(256) for _ in range(size))


def ar_deb(directory):
    """A Debian package as `ar` lays it out: debian-binary, then the two
    compressed tars."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "debian-binary"), "wb") as f:
        f.write(b"2.0\n")
    with open(os.path.join(directory, "control.tar.gz"), "wb") as f:
        f.write(gzip.compress(bytes(10240)))
    with open(os.path.join(directory, "data.tar.xz"), "wb") as f:
        f.write(b"\xfd7zXZ\0" + compressed_body(9, 700))
    path = os.path.join(directory, "pkg.deb")
    subprocess.run(["ar", "rc", path, "debian-binary", "control.tar.gz", "data.tar.xz"],
                   cwd=directory, check=True)
    with open(path, "rb") as f:
        return f.read()


class Case(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ulbo-bounds-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def both(self, archive):
        """`ulbo t` and `ulbo x` (into a directory of its own) of `archive`:
        their results and the tree extraction left."""
        listed = run(["t", archive])
        target = tempfile.mkdtemp(dir=self.work)
        extracted = run(["x", archive], cwd=target)
        return listed, extracted, tree(target)

    def gnu_tar(self, *args, cwd=None):
        subprocess.run([GNU_TAR] + list(args), cwd=cwd or self.work, check=True,
                       stdout=subprocess.DEVNULL)

    def source_tree(self, name, files):
        root = self.path(name)
        for rel, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(content)
            os.utime(os.path.join(root, rel), (668182029, 668182029))
        return root


@unittest.skipUnless(GNU_TAR, "GNU tar makes the archives")
class EndOfArchive(Case):
    FILES = {"a/one.txt": b"one\n", "a/two.txt": b"two" * 300}

    def tar_of(self, name, fmt="gnu"):
        root = self.source_tree("src-" + name, self.FILES)
        out = self.path(name + ".tar")
        self.gnu_tar("--format=" + fmt, "--sort=name", "-cf", out, "-C", root, "a")
        with open(out, "rb") as f:
            return f.read()

    def reference(self, archive_path):
        """What GNU tar lists and restores."""
        listed = subprocess.run([GNU_TAR, "-tf", archive_path], stdout=subprocess.PIPE,
                                check=True).stdout.split()
        target = tempfile.mkdtemp(dir=self.work)
        subprocess.run([GNU_TAR, "-xf", archive_path], cwd=target, check=True)
        return listed, tree(target)

    def test_random_bytes_after_the_end_are_not_read(self):
        tar = self.tar_of("one")
        clean_listing, clean_extract, clean_tree = self.both(self.write("clean.tar", tar))
        self.assertEqual((clean_listing.returncode, clean_extract.returncode), (0, 0))
        names, expected_tree = self.reference(self.path("one.tar"))
        self.assertEqual(clean_tree, expected_tree)
        self.assertEqual(clean_listing.stdout.count(b"\n"), len(names))
        for seed in range(40):
            junk = bytes(random.Random(seed).randrange(256) for _ in range(4096))
            archive = self.write("junk.tar", tar + junk)
            listed, extracted, made = self.both(archive)
            self.assertEqual((listed.returncode, listed.stdout),
                             (0, clean_listing.stdout), seed)
            self.assertEqual((extracted.returncode, extracted.stdout),
                             (0, clean_extract.stdout), seed)
            self.assertEqual(made, expected_tree, seed)

    def test_old_form_header_behind_the_end_ends_it(self):
        # A header no writer made (its checksum wrong) behind the end marker
        # is where the archive ends, though the old reading would take it.
        tar = self.tar_of("one")
        stray = bytearray(header("stray", 3) + h.data(b"abc"))
        stray[148:156] = b"0000001\0"
        listed, extracted, made = self.both(self.write("stray.tar", tar + bytes(stray)))
        self.assertEqual(listed.returncode, 0)
        self.assertNotIn(b"stray", listed.stdout)
        self.assertEqual(extracted.returncode, 0)
        self.assertNotIn(b"stray", made)

    def test_archives_put_one_after_another_read_as_one(self):
        first = self.tar_of("one")
        root = self.source_tree("src-two", {"b/three.txt": b"3\n"})
        self.gnu_tar("-cf", self.path("two.tar"), "-C", root, "b")
        with open(self.path("two.tar"), "rb") as f:
            second = f.read()
        archive = self.write("both.tar", first + second)
        listed, extracted, made = self.both(archive)
        self.assertEqual((listed.returncode, extracted.returncode), (0, 0))
        # GNU tar reads the same bytes as one archive with -i.
        target = tempfile.mkdtemp(dir=self.work)
        subprocess.run([GNU_TAR, "-xif", archive], cwd=target, check=True)
        self.assertEqual(made, tree(target))
        self.assertIn(b"b/three.txt", listed.stdout)


class NoTar(Case):
    """Each kind of file that is no tar: refused by t and x alike, status 1,
    and nothing written."""

    def kinds(self):
        numbers = "".join("%d\n" % i for i in range(1, 1001)).encode()
        lorem = b"Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n" * 40
        with open("/bin/sh", "rb") as f:
            elf = f.read(64 * 1024)
        yield "text", lorem
        yield "numbers", numbers
        yield "gzip of text", gzip.compress(numbers)
        yield "ELF", elf
        yield "PE", pe()
        yield "cpio newc", cpio_newc([("hello.txt", b"hello\n"), ("b", b"x" * 700)])
        yield "cpio odc", cpio_odc([("hello.txt", b"hello\n"), ("b", b"x" * 700)])
        if shutil.which("ar"):
            yield "ar (.deb)", ar_deb(self.path("deb"))
        yield "ISO 9660", iso9660()
        yield "PDF", pdf()
        yield "PNG", png()
        yield "JPEG", jpeg()
        # lrzip, grzip and rzip: their magic and header as the tools write
        # them, then compressed bytes; no tar is inside any of them.
        yield "lrzip", b"LRZI\x00\x06" + struct.pack("<Q", 20480) + bytes(8) + compressed_body(1)
        yield "grzip", b"GRZipII\x00\x02\x04" + struct.pack("<I", 20480) + compressed_body(2)
        yield "rzip", b"RZIP\x02\x04" + struct.pack(">I", 20480) + compressed_body(4)

    def test_each_kind_is_refused_before_anything_is_written(self):
        for kind, content in self.kinds():
            with self.subTest(kind):
                archive = self.write("file", content)
                listed, extracted, made = self.both(archive)
                expected = not_tar(os.fsencode(archive))
                self.assertEqual((listed.returncode, listed.stdout), (1, expected))
                self.assertEqual((extracted.returncode, extracted.stdout), (1, expected))
                self.assertEqual(made, {})

    def test_hand_made_old_headers_still_read(self):
        # No magic and no checksum: the old reading takes them as before.
        block = bytearray(512)
        block[0:5] = b"plain"
        block[124:136] = b"00000000003 "
        block[136:148] = b"04764723015 "
        archive = self.write("old.tar", bytes(block) + h.data(b"abc"))
        listed, extracted, made = self.both(archive)
        self.assertEqual((listed.returncode, extracted.returncode), (0, 0))
        self.assertEqual(listed.stdout, lines(b"plain 3 Tue Mar 05 14:07:09 1991\n"))
        self.assertEqual(made, {b"plain": b"abc"})


if __name__ == "__main__":
    unittest.main()
