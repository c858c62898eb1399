"""Black-box tests of compressed archives, other kinds of archive, and the
listing that seeks over data.

Each compressed form is made at test time by its real compressor from one
archive of the writers' tree (Japanese names included); whatever ulbo makes
of it must be exactly what it makes of the uncompressed archive.
"""
import os
import random
import shutil
import subprocess
import tempfile
import unittest
import zipfile
import zlib

import ulbo_harness as h
from ulbo_harness import (ASCII_TREE, COMPRESSORS, JAPANESE_TREE, T, lines, make_tree,
                          message, run, sjis, tree)

POSIX = h.HOST == "posix"

# Forms that carry no checksum: a changed byte may decode to other bytes
# unseen. .Z has no end marker either: a stream cut short is a shorter
# archive, told only by the archive itself.
UNCHECKED = {"lzma", "lz4-legacy", "compress"}
UNENDED = {"compress"}


def not_tar(name):
    return lines(sjis("tar形式のファイルではありません：") + name + b"\n")


def compress(tool, data):
    return subprocess.run(COMPRESSORS[tool], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


class CompressedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="ulbo-z-")
        src = os.path.join(cls.base, "src")
        rng = random.Random(14)
        members = ASCII_TREE + JAPANESE_TREE + [
            # More than a buffer of the reading thread, and of the host.
            ("proj/large.bin", T + 40,
             rng.randbytes(1500 * 1024)),
        ]
        make_tree(src, members)
        cls.plain = os.path.join(cls.base, "plain.tar")
        subprocess.run(["tar", "--format=gnu", "-cf", cls.plain, "-C", src,
                        "proj"], check=True)
        with open(cls.plain, "rb") as f:
            cls.plain_bytes = f.read()
        cls.listing = run(["t", cls.plain])
        assert cls.listing.returncode == 0, cls.listing
        cls.plain_tree = cls.extract(cls.plain)
        cls.tools = [t for t in COMPRESSORS if shutil.which(COMPRESSORS[t][0])]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def extract(cls, archive):
        """(status, stdout, tree) of `ulbo x ARCHIVE` in a new directory."""
        out = tempfile.mkdtemp(dir=cls.base)
        result = run(["x", archive], cwd=out)
        return result.returncode, result.stdout, tree(out)

    def write(self, name, data):
        path = os.path.join(self.base, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check_same(self, path):
        """t and x of `path` are those of the uncompressed archive."""
        listing = run(["t", path])
        self.assertEqual((listing.returncode, listing.stdout),
                         (0, self.listing.stdout))
        self.assertEqual(self.extract(path), self.plain_tree)

    def test_each_compressor(self):
        self.assertTrue(self.tools)
        for tool in self.tools:
            with self.subTest(tool=tool):
                self.check_same(self.write("a." + tool,
                                           compress(tool, self.plain_bytes)))

    @unittest.skipUnless(POSIX, "a GNU tar extraction to compare with")
    def test_tree_equals_gnu_tars(self):
        path = self.write("gnu.tar.gz", compress("gzip", self.plain_bytes))
        out = tempfile.mkdtemp(dir=self.base)
        subprocess.run(["tar", "xf", path], cwd=out, check=True)
        self.assertEqual(self.extract(path)[2], tree(out))
        # The newer forms against GNU tar's tree of the archive itself.
        for tool in ("lzma", "lz4-legacy", "lzop", "compress"):
            with self.subTest(tool=tool):
                packed = self.write("gnu." + tool, compress(tool, self.plain_bytes))
                self.assertEqual(self.extract(packed)[2], tree(out))

    def test_trailing_bytes_end_only_an_ended_archive(self):
        # An archive of one.txt, then its end blocks, as its own stream.
        one = h.header("one.txt", 4) + h.data(b"one\n")
        two = h.header("two.txt", 4) + h.data(b"two\n")
        end = bytes(1024)
        one_line = run(["t", self.write("one.tar", one + end)]).stdout
        self.assertTrue(one_line.startswith(b"one.txt 4 "), one_line)
        read_error = lines(message("read"))
        gz = lambda data: compress("gzip", data)
        zst = lambda data: compress("zstd", data)
        flagged = bytearray(gz(one + end))
        flagged[3] |= 0xe0
        cases = [
            # A zstd frame after a gzip member, inside the archive: not
            # dropped.
            ("gzip-zstd", gz(one) + zst(two + end), 1, one_line + read_error),
            ("junk-inside", gz(one) + b"junk after the member\n", 1,
             one_line + read_error),
            ("junk-after-end", gz(one + end) + b"junk after the member\n", 0,
             one_line),
            ("zstd-after-end", gz(one + end) + zst(two + end), 0, one_line),
            ("reserved-flags", bytes(flagged), 1, read_error),
            ("zstd-lz4-mixed", zst(one) + compress("lz4", two + end), 0,
             one_line + run(["t", self.write("two.tar", two + end)]).stdout),
        ]
        for name, data, status, out in cases:
            for command in ("t", "x"):
                with self.subTest(name=name, command=command):
                    work = tempfile.mkdtemp(dir=self.base)
                    result = run([command, self.write(name, data)], cwd=work)
                    self.assertEqual((result.returncode, result.stdout), (status, out))

    def test_skippable_frames_before_each_frame_form(self):
        skippable = b"\x53\x2a\x4d\x18" + (5).to_bytes(4, "little") + b"hello"
        for tool in ("zstd", "lz4", "lz4-legacy"):
            with self.subTest(tool=tool):
                self.check_same(self.write(
                    "skip." + tool,
                    skippable + skippable + compress(tool, self.plain_bytes)))

    def test_compress_without_block_mode(self):
        # compress writes block mode only (its -C output does not read back
        # with its own uncompress): streams without it, and with every code
        # width, from an LZW coder here, checked against gzip -dc first.
        data = self.plain_bytes[:300 * 1024] + bytes(1024)
        # (9 bits is no width to test: compress's own -b9 output, and what
        # gzip -dc reads as such, disagree.)
        for bits in (10, 12, 16):
            for block in (False, True):
                with self.subTest(bits=bits, block=block):
                    stream = lzw(data, bits, block)
                    self.assertEqual(subprocess.run(
                        ["gzip", "-dc"], input=stream, check=True,
                        stdout=subprocess.PIPE).stdout, data)
                    plain = run(["t", self.write("part.tar", data)])
                    packed = run(["t", self.write("part.tar.Z", stream)])
                    self.assertEqual((packed.returncode, packed.stdout),
                                     (plain.returncode, plain.stdout))

    @unittest.skipUnless(POSIX and shutil.which("git"), "git, on Linux")
    def test_git_archive(self):
        repo = os.path.join(self.base, "repo")
        shutil.copytree(os.path.join(self.base, "src"), repo)
        git = ["git", "-C", repo, "-c", "user.name=u", "-c", "user.email=u@x"]
        subprocess.run(git + ["init", "-q"], check=True)
        subprocess.run(git + ["add", "."], check=True)
        subprocess.run(git + ["commit", "-qm", "x"], check=True)
        for form in ("tar", "tar.gz"):
            subprocess.run(git + ["archive", "--format=" + form, "-o",
                                  os.path.join(self.base, "git." + form),
                                  "HEAD"], check=True)
        plain = run(["t", os.path.join(self.base, "git.tar")])
        self.assertEqual(plain.returncode, 0)
        packed = run(["t", os.path.join(self.base, "git.tar.gz")])
        self.assertEqual((packed.returncode, packed.stdout),
                         (0, plain.stdout))

    @unittest.skipUnless(POSIX, "a pipe to /dev/stdin")
    def test_from_a_pipe(self):
        for tool in self.tools:
            with self.subTest(tool=tool):
                result = subprocess.run(
                    [h.ULBO, "t", "/dev/stdin"],
                    input=compress(tool, self.plain_bytes),
                    stdout=subprocess.PIPE, timeout=60)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, self.listing.stdout))

    def test_members_zeros_and_trailing_bytes(self):
        # The archive cut in two at a point inside a block, each part a
        # member of its own: one stream. Zero bytes after the last member,
        # and bytes that start no member, end it.
        cut = 777 * 1024 + 123
        for tool in self.tools:
            if tool in UNENDED:
                continue  # .Z is one stream to the end of the input
            first = compress(tool, self.plain_bytes[:cut])
            second = compress(tool, self.plain_bytes[cut:])
            for tail in (b"", bytes(1000), b"garbage after the archive\n"):
                with self.subTest(tool=tool, tail=tail[:4]):
                    self.check_same(self.write("m." + tool,
                                               first + second + tail))

    def test_ends_at_the_threads_slot_boundaries(self):
        # The reading threads take the input after its first block in slots
        # of 192 KiB (256 KiB where threads decode), and the decoder fills
        # slots of 256 KiB (512 KiB): a stream that ends exactly at a
        # boundary of either (or a byte either side), with an archive that
        # fills its last decoded slot, ends as any other. (Multiples of
        # 1.5 MiB are boundaries of every slot size these have had.)
        unit = 1536 * 1024
        archive = self.plain_bytes + bytes(-len(self.plain_bytes) % (2 * unit))
        for tool in ("gzip", "zstd"):
            if tool not in self.tools:
                continue
            packed = compress(tool, archive)
            past = (len(packed) - 512) // unit + 1
            for end in (512 + past * unit, 512 + (past + 1) * unit):
                for step in (-1, 0, 1):
                    with self.subTest(tool=tool, size=end + step):
                        zeros = bytes(end + step - len(packed))
                        self.check_same(self.write("edge." + tool, packed + zeros))

    def test_archive_that_ends_long_before_its_stream(self):
        # Megabytes of the stream after the archive's end: the run ends at
        # the end, with the reading and decoding threads asleep on full
        # rings, and neither hangs nor reads on.
        rng = random.Random(3)
        tail = rng.randbytes(12 * 1024 * 1024)
        for tool in ("gzip", "zstd", "lz4"):
            if tool not in self.tools:
                continue
            with self.subTest(tool=tool):
                path = self.write("early." + tool, compress(tool, self.plain_bytes + tail))
                listing = run(["t", path], timeout=20)
                self.assertEqual((listing.returncode, listing.stdout),
                                 (0, self.listing.stdout))
                self.assertEqual(self.extract(path), self.plain_tree)

    def check_damage(self, path, command="t"):
        """The run ends with the read error, after a prefix of the lines."""
        result = run([command, path], cwd=tempfile.mkdtemp(dir=self.base))
        self.assertEqual(result.returncode, 1)
        read_error = lines(message("read"))
        self.assertTrue(result.stdout.endswith(read_error), result.stdout)
        shown = result.stdout[:-len(read_error)]
        self.assertTrue(self.listing.stdout.startswith(shown), shown)
        return shown

    def test_damage(self):
        for tool in self.tools:
            stream = compress(tool, self.plain_bytes)
            flipped = bytearray(stream)
            flipped[len(stream) * 2 // 3] ^= 0x10
            if tool in UNCHECKED:
                continue
            with self.subTest(tool=tool, damage="flipped byte"):
                # What came out before a check failed is shown as it came.
                result = run(["t", self.write("flip." + tool, bytes(flipped))])
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stdout.endswith(lines(message("read"))))
            with self.subTest(tool=tool, damage="cut"):
                self.check_damage(
                    self.write("cut." + tool, stream[:len(stream) - 40]))
        # Without checks or an end marker, damage shows only where the
        # archive itself shows it: a code no entry has yet, a cut inside
        # an entry's data.
        stream = compress("compress", self.plain_bytes)
        bad = bytearray(stream)
        bad[3:8] = b"\xff" * 5  # a first code that names no byte
        for name, data, key in (("cut.Z", stream[:len(stream) // 2], "truncated"),
                                ("bad.Z", bytes(bad), "read")):
            with self.subTest(tool="compress", damage=name):
                result = run(["t", self.write(name, data)])
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stdout.endswith(lines(message(key))),
                                result.stdout[-80:])
                shown = result.stdout[:-len(lines(message(key)))]
                self.assertTrue(self.listing.stdout.startswith(shown))

    def test_damage_keeps_the_files_before(self):
        stream = compress("gzip", self.plain_bytes)
        path = self.write("cut-x.gz", stream[:len(stream) * 3 // 4])
        shown = self.check_damage(path)
        self.assertGreater(shown.count(b"\n"), 3)
        out = tempfile.mkdtemp(dir=self.base)
        result = run(["x", path], cwd=out)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(lines(message("read"))))
        got = tree(out)
        whole = {k: v for k, v in got.items() if v == self.plain_tree[2].get(k)}
        # Every file but the one cut short is whole.
        self.assertGreaterEqual(len(whole), len(got) - 1)
        self.assertGreater(len(got), 3)

    def test_big_windows_read_as_used(self):
        # A 2 GiB zstd window (--long=31 from a pipe) and 1.5 GiB xz and
        # .lzma dictionaries, set in real streams' headers: read where half
        # the machine's memory holds them, the memory taken only as used.
        try:
            with open("/proc/meminfo") as f:
                physical = int(f.readline().split()[1]) * 1024
        except OSError:
            self.skipTest("no /proc/meminfo to say the machine's memory")
        if physical // 2 < 3 << 30:
            self.skipTest("under 6 GiB of memory")
        data = self.plain_bytes
        zst = subprocess.run(["zstd", "-q", "--long=31", "-c"], input=data,
                             check=True, stdout=subprocess.PIPE).stdout
        self.assertEqual(zst[4] & 0x20, 0)  # no single segment: a window
        self.assertEqual(zst[5], (31 - 10) << 3)
        xz = bytearray(subprocess.run(["xz", "-c", "-0"], input=data,
                                      check=True, stdout=subprocess.PIPE).stdout)
        size = (xz[12] + 1) * 4
        self.assertEqual(xz[14:16], b"\x21\x01")  # the LZMA2 filter's flags
        xz[16] = 37  # 1.5 GiB
        xz[12 + size - 4:12 + size] = zlib.crc32(
            bytes(xz[12:12 + size - 4])).to_bytes(4, "little")
        alone = bytearray(compress("lzma", data))
        alone[1:5] = (3 << 29).to_bytes(4, "little")
        for name, stream in (("big.zst", zst), ("big.xz", bytes(xz)),
                             ("big.lzma", bytes(alone))):
            with self.subTest(name=name):
                path = self.write(name, stream)
                result = run(["t", path])
                self.assertEqual((result.returncode, result.stdout),
                                 (0, self.listing.stdout))
                # Resident memory as with the form's usual window: the
                # archive is under 2 MiB. (AddressSanitizer's shadow of an
                # allocation is written whole: not under it.)
                if POSIX and "ASAN_OPTIONS" not in os.environ:
                    usual = self.write("usual." + name, compress(
                        {"big.zst": "zstd", "big.xz": "xz", "big.lzma": "lzma"}[name], data))
                    self.assertLess(resident_kib(path), resident_kib(usual) + 16 * 1024)

    def test_other_kinds_refused(self):
        zipped = os.path.join(self.base, "real.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            z.writestr("a.txt", "hello")
        kinds = {
            "real.zip": None,
            "empty.zip": b"PK\x05\x06" + bytes(18),
            "a.7z": b"7z\xbc\xaf\x27\x1c\x00\x04" + bytes(30),
            "a.rar": b"Rar!\x1a\x07\x00" + bytes(30),
            "a5.rar": b"Rar!\x1a\x07\x01\x00" + bytes(30),
            "a.lzh": b"\x25\x2d-lh5-" + bytes(40),
            "b.lzh": b"\x25\x2d-lz4-" + bytes(40),
            "a.cab": b"MSCF" + bytes(40),
        }
        for name, data in kinds.items():
            path = zipped if data is None else self.write(name, data)
            for command in ("t", "x"):
                with self.subTest(name=name, command=command):
                    out = tempfile.mkdtemp(dir=self.base)
                    result = run([command, path], cwd=out)
                    self.assertEqual((result.returncode, result.stdout),
                                     (1, not_tar(os.fsencode(path))))
                    self.assertEqual(os.listdir(out), [])

    def test_tar_header_that_starts_like_a_signature(self):
        # A first entry named like a signature, with its checksum right, is
        # a tar header; the same block with a wrong checksum is refused.
        good = h.header("MSCF-notes.txt", 3) + h.data(b"abc") + bytes(1024)
        result = run(["t", self.write("mscf.tar", good)])
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"MSCF-notes.txt 3 "))
        bad = bytearray(good)
        bad[148:156] = b"0000000\0"
        path = self.write("mscf-bad.tar", bytes(bad))
        result = run(["t", path])
        self.assertEqual((result.returncode, result.stdout),
                         (1, not_tar(os.fsencode(path))))


def resident_kib(path):
    """The largest resident memory of `ulbo t PATH`, in KiB."""
    child = subprocess.Popen([h.ULBO, "t", path], stdout=subprocess.DEVNULL,
                             env=h.environment())
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, path
    return usage.ru_maxrss


def lzw(data, bits, block):
    """`data` as compress's LZW: codes least significant bit first, in
    groups of eight codes that a change of width (or a clear) pads out."""
    out = bytearray(b"\x1f\x9d" + bytes([bits | (0x80 if block else 0)]))
    acc = count = in_group = 0
    width = 9

    def put(code):
        nonlocal acc, count, in_group
        acc |= code << count
        count += width
        while count >= 8:
            out.append(acc & 0xff)
            acc >>= 8
            count -= 8
        in_group = (in_group + 1) % 8

    def pad():
        nonlocal in_group
        while in_group:
            put(0)

    table = {bytes([i]): i for i in range(256)}
    next_code = 257 if block else 256
    limit = 1 << bits
    word = b""
    emitted = 0
    for byte in data:
        grown = word + bytes([byte])
        if grown in table:
            word = grown
            continue
        put(table[word])
        emitted += 1
        if next_code < limit:
            table[grown] = next_code
            next_code += 1
        elif block and emitted % 5000 == 0:
            # A full table, cleared now and then as compress does when the
            # ratio falls.
            put(256)
            pad()
            width = 9
            table = {bytes([i]): i for i in range(256)}
            next_code = 257
        word = bytes([byte])
        # The decoder, one code behind, widens when its next entry would
        # not fit: the coder widens a code earlier.
        if next_code > (1 << width) and width < bits:
            pad()
            width += 1
    if word:
        put(table[word])
    if count:
        out.append(acc & 0xff)
    return bytes(out)


class SeekingListingTest(unittest.TestCase):
    """`t` of an uncompressed regular file moves past the data; it must say
    exactly what reading the same bytes from a pipe says."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="ulbo-seek-")
        rng = random.Random(6)
        parts = []
        for i in range(12):
            size = [0, 100, 511, 512, 513, 9000, 70000, 300000,
                    1 << 20, 3 << 20, 20000, 5][i]
            parts.append(h.header("f%02d" % i, size) + h.data(rng.randbytes(size)))
            if i == 4:
                parts.append(h.header("dir/"))
        cls.archive = b"".join(parts) + bytes(1024)
        cls.headers = len(parts)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @unittest.skipUnless(POSIX, "a pipe to /dev/stdin")
    def test_same_as_reading_at_every_cut(self):
        path = os.path.join(self.base, "a.tar")
        ends = sorted({len(self.archive)} | {
            n for cut in range(0, len(self.archive), 97 * 1024 + 1)
            for n in (cut, cut + 1, cut + 511, cut + 512)})
        for end in ends:
            data = self.archive[:end]
            with open(path, "wb") as f:
                f.write(data)
            with self.subTest(end=end):
                sought = run(["t", path])
                read = subprocess.run([h.ULBO, "t", "/dev/stdin"], input=data,
                                      stdout=subprocess.PIPE, timeout=60)
                self.assertEqual((sought.returncode, sought.stdout),
                                 (read.returncode, read.stdout))

    @unittest.skipUnless(POSIX and shutil.which("strace"), "strace, on Linux")
    def test_reads_only_the_headers(self):
        # Members large enough to be sought over (small ones cost less read
        # than sought), a directory among them.
        rng = random.Random(7)
        parts = [h.header("dir/")] + [
            h.header("big%d" % i, size) + h.data(rng.randbytes(size))
            for i, size in enumerate((9000, 70000, 1 << 20, 3 << 20, 20000))]
        archive = b"".join(parts) + bytes(1024)
        path = os.path.join(self.base, "headers.tar")
        with open(path, "wb") as f:
            f.write(archive)
        trace = os.path.join(self.base, "trace")
        subprocess.run(["strace", "-f", "-o", trace, "-e",
                        "trace=openat,read,pread64", h.ULBO, "t", path],
                       check=True, stdout=subprocess.DEVNULL)
        fd = None
        read = 0
        with open(trace) as f:
            for entry in f:
                if "openat(" in entry and path in entry:
                    fd = entry.rsplit("= ", 1)[1].strip()
                elif fd and any(("%s(%s," % (call, fd)) in entry
                                for call in ("read", "pread64")):
                    read += int(entry.rsplit("= ", 1)[1])
        self.assertIsNotNone(fd)
        # The first block once to tell the kind, then each header and the
        # end, at most as much again where one read runs on past a header.
        self.assertLessEqual(read, 512 + 2 * 512 * (len(parts) + 2))


if __name__ == "__main__":
    unittest.main()
