"""Black-box tests of compressed archives decoded by several threads.

Each form is made at test time by the real tool, in many independent parts
(xz blocks, zstd frames, ...), so that the parts go to threads of their
own. Whole, the result must be that of the uncompressed archive; cut short
or damaged, it must be exactly what one thread makes of it (a run whose
affinity is one core decodes on one thread): the same lines, the error at
the same place, the same files written before it.
"""
import os
import random
import resource
import shutil
import subprocess
import tempfile
import unittest
import zlib

import ulbo_harness as h
from ulbo_harness import lines, message, run, tree

POSIX = h.HOST == "posix"

# Debian's lzip is plzip once plzip is installed; lzip's own is kept so.
LZIP = "lzip.lzip" if shutil.which("lzip.lzip") else "lzip"

# Form: (suffix, argv reading the archive on stdin and writing the stream).
FORMS = {
    "xz blocks": ("xz", ["xz", "-T4", "--block-size=65536", "-c"]),
    "pzstd frames": ("zst", ["pzstd", "-q", "-p", "4", "-c"]),
    "bgzip members": ("gz", ["bgzip", "-c"]),
    "plzip members": ("lz", ["plzip", "-q", "-n", "4", "-B", "64KiB", "-c"]),
    "lzip -b members": ("lz", [LZIP, "-q", "-b", "100000", "-c"]),
    "lz4 blocks": ("lz4", ["lz4", "-q", "-B4", "-c"]),
    # Linked blocks: one thread.
    "lz4 linked blocks": ("lz4", ["lz4", "-q", "-B4", "-BD", "-c"]),
    # The content's size is written only when read from a file.
    "lz4 block sums, sized": ("lz4", ["lz4", "-q", "-B4", "-BX", "--content-size", "-c",
                                      "{plain}"]),
    # bzip2: 100 kB blocks, 900 kB blocks, lbzip2's blocks, and pbzip2's
    # streams (one block each) one after another.
    "bzip2 -1 blocks": ("bz2", ["bzip2", "-1", "-c"]),
    "bzip2 -9 blocks": ("bz2", ["bzip2", "-9", "-c"]),
    "lbzip2 blocks": ("bz2", ["lbzip2", "-n", "4", "-c"]),
    "pbzip2 streams": ("bz2", ["pbzip2", "-p4", "-b1", "-c"]),
}


def pieces(argv, data, size):
    return [subprocess.run(argv, input=data[at:at + size], check=True,
                           stdout=subprocess.PIPE).stdout
            for at in range(0, len(data), size)]


# lzip files one after another (as `cat a.lz b.lz` makes them), zero bytes
# between two of them.
def lzip_chain(data):
    parts = pieces([LZIP, "-c"], data, 250000)
    parts.insert(3, bytes(5))
    return b"".join(parts)


# lz4 frames of 64 KiB blocks one after another, with zero bytes and a
# skippable frame between some.
def lz4_chain(data):
    parts = []
    for i, part in enumerate(pieces(["lz4", "-q", "-B4", "-c"], data, 300000)):
        parts.append(part)
        if i % 3 == 1:
            parts.append(bytes(7))
        if i % 4 == 2:
            parts.append(b"\x5a\x2a\x4d\x18\x03\x00\x00\x00abc")
    return b"".join(parts)

BLOCK_MAGIC = 0x314159265359
END_MAGIC = 0x177245385090


def magic_bytes(words, seed, size):
    """Bytes whose set, in a block of their own, makes the block's table of
    bytes used (16 bits per sixteen byte values used, the first value the
    highest bit) spell `words`: sixteen values a word, from the values
    0x30 up."""
    alphabet = [16 * (3 + i) + j for i, w in enumerate(words) for j in range(16)
                if w >> (15 - j) & 1]
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        c = rng.choice(alphabet)
        if out[-3:] != bytes([c]) * 3:  # no run of four: no count bytes
            out.append(c)
    return bytes(out)


def magic_offsets(data, magic):
    """Every bit offset of the 48-bit `magic` in `data`."""
    n = int.from_bytes(data, "big")
    found = []
    for k in range(8):
        shifted = (n << k).to_bytes(len(data) + 1, "big")
        pattern = magic.to_bytes(6, "big")
        i = shifted.find(pattern)
        while i >= 0:
            found.append(8 * i - 8 + k)
            i = shifted.find(pattern, i + 1)
    return sorted(found)

# Frames of zstd one after another (as `cat a.zst b.zst` makes them), with
# zero bytes and a skippable frame between some.
def zstd_chain(data):
    parts = []
    for i, at in enumerate(range(0, len(data), 150000)):
        parts.append(subprocess.run(["zstd", "-q", "-c"], input=data[at:at + 150000],
                                    check=True, stdout=subprocess.PIPE).stdout)
        if i % 3 == 1:
            parts.append(bytes(7))
        if i % 4 == 2:
            parts.append(b"\x5a\x2a\x4d\x18\x03\x00\x00\x00abc")
    return b"".join(parts)


def xxh32(data):
    """lz4's frame header checksum is taken of it."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    m = 0xffffffff
    rot = lambda x, r: ((x << r) | (x >> (32 - r))) & m
    at = 0
    if len(data) >= 16:
        v = [(p1 + p2) & m, p2, 0, (-p1) & m]
        while at + 16 <= len(data):
            for i in range(4):
                word = int.from_bytes(data[at + 4 * i:at + 4 * i + 4], "little")
                v[i] = (rot((v[i] + word * p2) & m, 13) * p1) & m
            at += 16
        h = (rot(v[0], 1) + rot(v[1], 7) + rot(v[2], 12) + rot(v[3], 18)) & m
    else:
        h = p5
    h = (h + len(data)) & m
    while at + 4 <= len(data):
        h = (rot((h + int.from_bytes(data[at:at + 4], "little") * p3) & m, 17) * p4) & m
        at += 4
    while at < len(data):
        h = (rot((h + data[at] * p5) & m, 11) * p1) & m
        at += 1
    h ^= h >> 15
    h = (h * p2) & m
    h ^= h >> 13
    h = (h * p3) & m
    return h ^ (h >> 16)


def one_cpu():
    return min(os.sched_getaffinity(0))


def on_one_core():
    os.sched_setaffinity(0, {one_cpu()})


def words_file(rng, size):
    """Text that compresses as source code does, different in each file."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_")
                   for _ in range(rng.randint(2, 9))) for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.choice([b" ", b"(", b");\n", b"\n    "])
    return bytes(out[:size])


@unittest.skipUnless(POSIX and hasattr(os, "sched_setaffinity") and
                     len(os.sched_getaffinity(0)) > 1,
                     "several cores, and a way to run on one")
class ParallelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="ulbo-par-")
        src = os.path.join(cls.base, "src", "proj")
        rng = random.Random(24)
        for i in range(120):
            d = os.path.join(src, "d%02d" % (i % 7))
            os.makedirs(d, exist_ok=True)
            size = rng.choice([0, 1, 511, 512, 513, 3000, 20000, 70000])
            with open(os.path.join(d, "f%03d.c" % i), "wb") as f:
                f.write(words_file(rng, size))
        with open(os.path.join(src, "big.bin"), "wb") as f:
            # Incompressible, longer than a part: stored parts, and a file
            # across many of them.
            f.write(rng.randbytes(700 * 1024))
        cls.plain = os.path.join(cls.base, "plain.tar")
        subprocess.run(["tar", "--format=gnu", "--mtime=@1000000000", "-cf",
                        cls.plain, "-C", os.path.join(cls.base, "src"), "proj"],
                       check=True)
        with open(cls.plain, "rb") as f:
            cls.plain_bytes = f.read()
        cls.listing = run(["t", cls.plain])
        assert cls.listing.returncode == 0, cls.listing
        cls.plain_tree = cls.extract(cls.plain)[2]
        cls.made = {}
        for form, (suffix, argv) in FORMS.items():
            if shutil.which(argv[0]):
                argv = [cls.plain if a == "{plain}" else a for a in argv]
                data = subprocess.run(argv, input=cls.plain_bytes, check=True,
                                      stdout=subprocess.PIPE).stdout
                cls.made[form] = (suffix, data)
        if shutil.which("zstd"):
            cls.made["zstd chain"] = ("zst", zstd_chain(cls.plain_bytes))
        if shutil.which(LZIP):
            cls.made["lzip chain"] = ("lz", lzip_chain(cls.plain_bytes))
        if shutil.which("lz4"):
            cls.made["lz4 chain"] = ("lz4", lz4_chain(cls.plain_bytes))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    @classmethod
    def extract(cls, archive, **kwargs):
        out = tempfile.mkdtemp(dir=cls.base)
        result = run(["x", archive], cwd=out, **kwargs)
        got = tree(out)
        shutil.rmtree(out)
        return result.returncode, result.stdout, got

    def write(self, name, data):
        path = os.path.join(self.base, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def forms(self):
        if not self.made:
            self.skipTest("none of the tools is installed")
        for form, (suffix, data) in self.made.items():
            with self.subTest(form=form):
                yield form, suffix, data

    def test_whole_files_and_pipes(self):
        for form, suffix, data in self.forms():
            path = self.write("whole." + suffix, data)
            self.assertEqual(run(["t", path]).stdout, self.listing.stdout)
            piped = subprocess.run(
                h.WRAPPER + [h.ULBO, "t", "/dev/stdin"], input=data,
                stdout=subprocess.PIPE, env=h.environment(), check=False)
            self.assertEqual((piped.returncode, piped.stdout),
                             (0, self.listing.stdout))
            self.assertEqual(self.extract(path),
                             (0, self.listing.stdout, self.plain_tree))

    def test_cut_as_one_thread(self):
        for form, suffix, data in self.forms():
            for n in [13, 600, len(data) // 5, len(data) // 2, len(data) - 40,
                      len(data) - 1]:
                with self.subTest(cut=n):
                    path = self.write("cut." + suffix, data[:n])
                    one = run(["t", path], preexec_fn=on_one_core)
                    self.assertEqual(run(["t", path]).stdout, one.stdout)
                    self.assertEqual(self.extract(path),
                                     self.extract(path, preexec_fn=on_one_core))
                    if n != 13:  # may end between parts
                        self.assertEqual(one.returncode, 1)

    def test_damaged_never_a_wrong_byte(self):
        # As one thread, or else (how much of a damaged part comes out
        # before the damage is found depends on how its input came: zstd's
        # streaming decoder, given the part whole, finds it sooner than
        # given it piece by piece, as from a pipe) the error, and nothing
        # wrong before it.
        rng = random.Random(7)
        for form, suffix, data in self.forms():
            for at in [len(data) // 7, len(data) // 3, len(data) * 3 // 4]:
                bad = bytearray(data)
                bad[at] ^= 1 << rng.randrange(8)
                with self.subTest(damaged=at):
                    self.assert_damaged_as_one_thread(self.write("bad." + suffix, bytes(bad)),
                                                      exact=suffix == "bz2")

    def assert_damaged_as_one_thread(self, path, exact=False):
        plain_lines = self.listing.stdout.splitlines(keepends=True)
        read_error = lines(message("read"))
        status, out, got = self.extract(path)
        alone = self.extract(path, preexec_fn=on_one_core)
        self.assertEqual(status, 1)
        if exact:  # bzip2: a failed block goes on as one thread
            self.assertEqual((status, out, got), alone)
        if (status, out, got) == alone:
            return  # gzip's data comes out before its check
        self.assertTrue(out.endswith(read_error))
        shown = out[:-len(read_error)].splitlines(keepends=True)
        self.assertEqual(shown, plain_lines[:len(shown)])
        # Every file is whole but the one the damage cut short and those
        # one thread leaves so as well.
        def wrong(found):
            return {k for k, v in found.items() if v != self.plain_tree.get(k)}
        last = shown[-1].rstrip(b"\r\n").rsplit(b" ", 6)[0] if shown else b""
        self.assertLessEqual(wrong(got) - wrong(alone[2]) - {last}, set())

    def test_lzip_trailers_that_lie(self):
        # A member's trailer is where its end is found: one whose sizes or
        # CRC lie, or that chains to a member's end elsewhere, reads as one
        # thread reads it (the damage where it tells it, or the rest whole).
        if "plzip members" not in self.made:
            self.skipTest("no plzip")
        data = self.made["plzip members"][1]
        ends = [len(data)]
        while ends[-1] > 0:
            ends.append(ends[-1] - int.from_bytes(data[ends[-1] - 8:ends[-1]], "little"))
        starts = sorted(ends)  # each member's start, the file's end last
        self.assertEqual(starts[0], 0)
        self.assertGreater(len(starts), 8)
        a, b, c = starts[2], starts[3], starts[4]
        cases = {
            "member size": (b - 8, (b - a + 1).to_bytes(8, "little")),
            "two members' size": (c - 8, (c - a).to_bytes(8, "little")),
            "data size": (b - 16, bytes([data[b - 16] ^ 1])),
            "crc": (b - 20, bytes([data[b - 20] ^ 1])),
            "last member's size": (len(data) - 8, bytes([data[-8] ^ 1])),
        }
        for case, (at, value) in cases.items():
            with self.subTest(case=case):
                bad = data[:at] + value + data[at + len(value):]
                path = self.write("lies.lz", bad)
                self.assertEqual(self.extract(path),
                                 self.extract(path, preexec_fn=on_one_core))
                one = run(["t", path], preexec_fn=on_one_core)
                self.assertEqual(one.returncode, 1)
                self.assertEqual(run(["t", path]).stdout, one.stdout)

    def test_lz4_checks_inside_a_frame(self):
        # Past a frame's first block the one-thread filter cannot take over:
        # a block or content checksum that fails, a block longer than the
        # frame allows, a content size that differs, are told by the
        # threads, after every byte before them and none wrong.
        if "lz4 block sums, sized" not in self.made:
            self.skipTest("no lz4")
        data = self.made["lz4 block sums, sized"][1]
        self.assertEqual(data[4] & 0x3c, 0x3c)  # independent, sums, size
        blocks = []
        at = 15
        while int.from_bytes(data[at:at + 4], "little") != 0:
            size = int.from_bytes(data[at:at + 4], "little") & 0x7fffffff
            blocks.append(at)
            at += 4 + size + 4
        self.assertGreater(len(blocks), 8)
        middle = blocks[len(blocks) // 2]
        size = int.from_bytes(data[middle:middle + 4], "little") & 0x7fffffff
        cases = {
            "block sum": middle + 4 + size,
            "content sum": len(data) - 1,
            "block size": middle + 2,
        }
        for case, at in cases.items():
            with self.subTest(case=case):
                bad = bytearray(data)
                bad[at] ^= 0x10
                path = self.write("bad.lz4", bytes(bad))
                self.assert_damaged_as_one_thread(path)
                if case == "content sum":
                    # Found after the last block: one thread, too, gives
                    # every block before it, not all but its last call's.
                    self.assertEqual(self.extract(path),
                                     self.extract(path, preexec_fn=on_one_core))
        def with_size(size):
            header = bytearray(data[:15])
            header[6:14] = size.to_bytes(8, "little")
            header[14] = (xxh32(bytes(header[4:14])) >> 8) & 0xff
            return bytes(header) + data[15:]
        with self.subTest(case="content size"):
            size = int.from_bytes(data[6:14], "little")
            self.assert_damaged_as_one_thread(self.write("bad.lz4", with_size(size ^ 1)))
        with self.subTest(case="content size 0, not checked"):
            result = run(["t", self.write("zero.lz4", with_size(0))])
            self.assertEqual((result.returncode, result.stdout), (0, self.listing.stdout))

    def test_few_threads_allowed(self):
        # A limit on processes that leaves room for no thread, or for fewer
        # than the decoder asks: decoded by as many threads as can start
        # (was: liblzma failed to start one mid-stream, and the archive
        # read as damaged after its first block).
        os.chmod(self.base, 0o755)
        root = os.geteuid() == 0
        for form, suffix, data in self.forms():
            path = self.write("limited." + suffix, data)
            os.chmod(path, 0o644)
            for most in (1, 3, 5):
                def limited():
                    if root:  # the limit counts the user's; root escapes it
                        os.setgid(65534)
                        os.setuid(65534)
                    resource.setrlimit(resource.RLIMIT_NPROC, (most, most))
                with self.subTest(processes=most):
                    result = run(["t", path], preexec_fn=limited)
                    self.assertEqual((result.returncode, result.stdout),
                                     (0, self.listing.stdout))

    def test_bzip2_magic_inside_a_block(self):
        # Files whose bytes, a block of their own, put a block's magic and
        # an end of stream's magic into the block's table of bytes used: a
        # magic that is data. Whole, the archive reads as the plain one;
        # cut or damaged anywhere, as one thread reads it.
        for tool in ("bzip2", "pbzip2"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        magic_words = [BLOCK_MAGIC >> s & 0xffff for s in (32, 16, 0)]
        end_words = [END_MAGIC >> s & 0xffff for s in (32, 16, 0)]
        src = os.path.join(self.base, "magic", "m")
        os.makedirs(src)
        for name, data in (("a.txt", b"start\n" * 3000),
                           ("block.bin", magic_bytes(magic_words, 1, 350000)),
                           ("end.bin", magic_bytes(end_words, 2, 350000)),
                           ("z.txt", b"end\n" * 5000)):
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        plain = os.path.join(self.base, "magic.tar")
        subprocess.run(["tar", "--format=gnu", "--mtime=@1000000000", "-cf", plain,
                        "-C", os.path.dirname(src), "m"], check=True)
        with open(plain, "rb") as f:
            plain_bytes = f.read()
        listing = run(["t", plain]).stdout
        plain_tree = self.extract(plain)[2]
        rng = random.Random(11)
        for argv in (["bzip2", "-1", "-c"], ["pbzip2", "-1", "-b1", "-p4", "-c"]):
            data = subprocess.run(argv, input=plain_bytes, check=True,
                                  stdout=subprocess.PIPE).stdout
            with self.subTest(tool=argv[0]):
                # Planted: a block's magic, and again a table's length on.
                blocks = magic_offsets(data, BLOCK_MAGIC)
                self.assertTrue(any(0 < b - a < 200 for a, b in zip(blocks, blocks[1:])))
                self.assertTrue(magic_offsets(data, END_MAGIC)[0] < 8 * len(data) - 200)
                path = self.write("magic.tar.bz2", data)
                self.assertEqual(run(["t", path]).stdout, listing)
                piped = subprocess.run(h.WRAPPER + [h.ULBO, "t", "/dev/stdin"], input=data,
                                       stdout=subprocess.PIPE, env=h.environment())
                self.assertEqual((piped.returncode, piped.stdout), (0, listing))
                self.assertEqual(self.extract(path), (0, listing, plain_tree))
                for n in range(12):
                    at = rng.randrange(len(data))
                    bad = bytearray(data[:at] if n % 2 else data)
                    if n % 2 == 0:
                        bad[at] ^= 1 << rng.randrange(8)
                    with self.subTest(cut=at) if n % 2 else self.subTest(damaged=at):
                        path = self.write("magic-bad.tar.bz2", bytes(bad))
                        result = run(["t", path])
                        one = run(["t", path], preexec_fn=on_one_core)
                        self.assertEqual((result.returncode, result.stdout),
                                         (one.returncode, one.stdout))
                        self.assertEqual(self.extract(path),
                                         self.extract(path, preexec_fn=on_one_core))

    def test_xz_dictionary_within_the_limit_read(self):
        # A block that records its sizes (decoded by a thread of its own)
        # whose dictionary is 512 MiB, within half of this machine's memory:
        # read as one thread reads it, the dictionary's pages never touched.
        xz = bytearray(subprocess.run(
            ["xz", "-c", "-0", "-T2"], input=self.plain_bytes[:4096],
            check=True, stdout=subprocess.PIPE).stdout)
        size = (xz[12] + 1) * 4
        self.assertEqual(xz[13] & 0xc0, 0xc0)  # both sizes recorded
        at = xz.index(b"\x21\x01", 14, 12 + size) + 2
        xz[at] = 34
        xz[12 + size - 4:12 + size] = zlib.crc32(
            bytes(xz[12:12 + size - 4])).to_bytes(4, "little")
        result = run(["t", self.write("big.xz", bytes(xz))])
        plain = run(["t", self.write("big.tar", self.plain_bytes[:4096])])
        self.assertEqual((result.returncode, result.stdout),
                         (plain.returncode, plain.stdout))

if __name__ == "__main__":
    unittest.main()
