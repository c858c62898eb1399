"""Hostile archives through `ulbo t` and `ulbo x`: numbers in every
encoding, sizes that lie, names of exactly 100 bytes, blocks of 0xFF,
headers and data cut off at every length, unsafe names, and the faults the
fuzz targets found. Each case gives the exact output and status of both
commands and the tree that extraction leaves; nothing outside the target
directory may change.

The expected texts are worked out here from the archive rules, not taken
from a run of ulbo."""
import os
import shutil
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import (DIR, as_tree, data, header, lines, message,
                          run, snapshot, tree)

POSIX = h.HOST == "posix"
MTIME = 668182029  # the harness's default: Tue Mar 05 14:07:09 1991 UTC
END = bytes(1024)
INT64_MAX = (1 << 63) - 1
INT64_MIN = -(1 << 63)

WEEKDAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def when(seconds):
    """The UTC time text for any 64-bit time: proleptic Gregorian calendar,
    astronomical years, worked out on days since 1970 (a Thursday)."""
    days, rest = divmod(seconds, 86400)
    z = days + 719468  # days since 0000-03-01
    era, doe = divmod(z, 146097)
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = era * 400 + yoe + (1 if month <= 2 else 0)
    return "%s %s %02d %02d:%02d:%02d %d" % (
        WEEKDAYS[(days + 4) % 7], MONTHS[month - 1], day,
        rest // 3600, rest // 60 % 60, rest % 60, year)


def line(name, size, mtime=MTIME):
    if isinstance(name, str):
        name = name.encode()
    return name + b" %d %s\n" % (size, when(mtime).encode())


def base256(value, width=12):
    raw = (value % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


TRUNCATED = message("truncated")


def unsafe(shown):
    return message("unsafe", shown)


class Case:
    """One archive: what `t` writes and its status; what `x` writes, its
    status and the tree below the target directory ({name: DIR or bytes})."""

    def __init__(self, label, archive, listing, listing_status,
                 extraction=None, extraction_status=None, tree=None,
                 posix_only=False):
        self.label = label
        self.archive = archive
        self.listing = listing
        self.listing_status = listing_status
        self.extraction = listing if extraction is None else extraction
        self.extraction_status = (listing_status if extraction_status is None
                                  else extraction_status)
        self.tree = tree or {}
        self.posix_only = posix_only


# Every data block starts with a NUL, so whatever number of them an entry
# is taken to own, the rest are passed over as zero blocks.
PAYLOAD = b"\0" + b"q" * 511 + b"\0" + b"r" * 487
AVAILABLE = data(PAYLOAD) + END  # the bytes after the header: four blocks


def size_case(field, size):
    archive = header("n", size_field=field.ljust(12, b"\0")) + AVAILABLE
    if size <= len(AVAILABLE):
        content = AVAILABLE[:max(size, 0)]
        return Case("size field %r" % field, archive, line("n", size), 0,
                    tree={"n": content})
    # Every block there is goes to the file before the archive runs out.
    return Case("size field %r" % field, archive,
                line("n", size) + TRUNCATED, 1, tree={"n": AVAILABLE})


SIZE_FIELDS = [
    (b"00000001750 ", 1000),
    (b"00000001750\0", 1000),
    (b"000000001750", 1000),            # fills the field, no terminator
    (b"     1750   ", 1000),
    (b"\t\n\v\f\r 17\0\0\0\0", 15),       # every kind of white space
    (b"+17\0", 15),
    (b"-17\0", -15),
    (b"- 17\0", 0),                     # a sign must touch its digit
    (b"+\0", 0),
    (b"9\0", 0),
    (b"17 9\0", 15),
    (b"1750\x001750\0\0\0", 1000),       # the first NUL ends the text
    (bytes(12), 0),
    (b" " * 12, 0),
    (b"7" * 12, 8 ** 12 - 1),
    (b"77777777777\0", 8 ** 11 - 1),
    (base256(1000), 1000),
    (base256(-1000), -1000),
    (base256(INT64_MAX), INT64_MAX),
    (b"\x80" + bytes(11), 0),
    # Beyond 64 bits: saturates, wherever the excess bits stand.
    (base256(1 << 63), INT64_MAX),
    (base256(1 << 64), INT64_MAX),
    (b"\xbf" + b"\xff" * 11, INT64_MAX),
    (b"\xc0" + bytes(11), INT64_MIN),
    (b"\xff" * 12, -1),
]


def mtime_case(field, mtime):
    archive = header("t", mtime_field=field.ljust(12, b"\0")) + END
    return Case("mtime field %r" % field, archive, line("t", 0, mtime), 0,
                tree={"t": b""})


MTIME_FIELDS = [
    (bytes(12), 0),
    (b"-1\0", -1),
    (b"\xff" * 12, -1),
    (b"20000000000\0", 1 << 31),
    (b"77777777777\0", 8 ** 11 - 1),
    (b"7" * 12, 8 ** 12 - 1),
    (base256(-(1 << 33)), -(1 << 33)),
    (base256(-62135596801), -62135596801),  # the last second of year 0
    (base256(INT64_MAX), INT64_MAX),
    (base256(INT64_MIN), INT64_MIN),
    (base256(INT64_MIN - 1), INT64_MIN),
    (base256(-(1 << 64)), INT64_MIN),
]

CUT = header("cut", 700) + data(b"c" * 700) + END


def cut_case(length):
    archive = CUT[:length]
    if length < 512:  # a partial header block ends the walk silently
        return Case("cut at %d" % length, archive, b"", 0)
    if length < 1024:  # the first data block is short
        return Case("cut at %d" % length, archive, line("cut", 700) + TRUNCATED,
                    1, tree={"cut": b""})
    if length < 1536:
        return Case("cut at %d" % length, archive, line("cut", 700) + TRUNCATED,
                    1, tree={"cut": b"c" * 512})
    return Case("cut at %d" % length, archive, line("cut", 700), 0,
                tree={"cut": b"c" * 700})


def file_entry(name, content=b"hello"):
    return header(name, len(content)) + data(content)


HELLO = b"hello"
EPOCH_LINE = line("hello", 0, 0)  # a "hello" data block read as a header

CASES = (
    [size_case(f, s) for f, s in SIZE_FIELDS]
    + [mtime_case(f, t) for f, t in MTIME_FIELDS]
    + [cut_case(n) for n in (0, 1, 99, 100, 101, 124, 136, 148, 156, 257,
                             511, 512, 513, 1023, 1024, 1025, 1535, 1536,
                             1537, 2047, 2048)]
    + [
        Case("size larger than the data", header("big", 2000) +
             data(b"x" * 700), line("big", 2000) + TRUNCATED, 1,
             tree={"big": data(b"x" * 700)}),
        Case("negative size owns no data",
             header("neg", size_field=b"-00000001000") + file_entry("inner", b"abc")
             + END, line("neg", -512) + line("inner", 3), 0,
             tree={"neg": b"", "inner": b"abc"}),
        # x reads no data for a directory, so its 'data' is a header there.
        Case("directory with a size", header("dir/", 512) + header("smuggled")
             + END, line("dir/", 512), 0,
             line("dir/", 512) + line("smuggled", 0), 0,
             tree={"dir": DIR, "smuggled": b""}),
        Case("name of exactly 100 bytes", file_entry(b"n" * 100, b"abc") + END,
             line(b"n" * 100, 3), 0, tree={b"n" * 100: b"abc"}),
        Case("directory name of exactly 100 bytes",
             header(b"d" * 99 + b"/") + END, line(b"d" * 99 + b"/", 0), 0,
             tree={b"d" * 99: DIR}),
        Case("name with a NUL inside", file_entry(b"ab\0cd", b"1") + END,
             line("ab", 1), 0, tree={"ab": b"1"}),
        # Name 100 bytes of 0xFF; size and mtime base-256 -1.
        Case("a block of 0xFF", b"\xff" * 512,
             line(b"\xff" * 100, -1, -1), 0, tree={b"\xff" * 100: b""},
             posix_only=True),
        Case("blocks of 0xFF", b"\xff" * 2048 + END,
             line(b"\xff" * 100, -1, -1) * 4, 0, tree={b"\xff" * 100: b""},
             posix_only=True),
        Case("only zero blocks", END * 3, b"", 0),
        Case("zero blocks before a header", END + file_entry("late") + END,
             line("late", 5), 0, tree={"late": HELLO}),
        # Unsafe names: t shows them as stored, x refuses or re-roots them.
        Case("../x", file_entry("../x"), line("../x", 5), 0,
             line("../x", 5) + unsafe(b"..\\x"), 1),
        Case("a/../../x", file_entry("a/../../x"), line("a/../../x", 5), 0,
             line("a/../../x", 5) + unsafe(b"a\\..\\..\\x"), 1),
        Case("..", file_entry(".."), line("..", 5), 0,
             line("..", 5) + unsafe(b".."), 1),
        Case("../", header("../") + END, line("../", 0), 0,
             line("../", 0) + unsafe(b".."), 1),
        Case("a/..", file_entry("a/.."), line("a/..", 5), 0,
             line("a/..", 5) + unsafe(b"a\\.."), 1),
        Case("./../x", file_entry("./../x"), line("./../x", 5), 0,
             line("./../x", 5) + unsafe(b".\\..\\x"), 1),
        Case("/../x", file_entry("/../x"), line("/../x", 5), 0,
             line("/../x", 5) + unsafe(b"..\\x"), 1),
        Case("entries before a refused one stay",
             file_entry("ok", b"1") + file_entry("../x") + file_entry("after"),
             line("ok", 1) + line("../x", 5) + line("after", 5), 0,
             line("ok", 1) + line("../x", 5) + unsafe(b"..\\x"), 1,
             tree={"ok": b"1"}),
        Case("/abs", file_entry("/abs") + END, line("/abs", 5), 0,
             tree={"abs": HELLO}),
        Case("///x", file_entry("///x") + END, line("///x", 5), 0,
             tree={"x": HELLO}),
        Case("/abs/x makes abs", file_entry("/abs/x") + END,
             line("/abs/x", 5), 0, tree={"abs": DIR, "abs/x": HELLO}),
        # Nothing but separators makes nothing; as a directory it owns no
        # data, so x reads the data block as the next header.
        Case("/", file_entry("/") + END, line("/", 5), 0,
             line("/", 5) + EPOCH_LINE, 0, tree={"hello": b""}),
        Case("//", header("//") + END, line("//", 0), 0),
        Case("..foo", file_entry("..foo") + END, line("..foo", 5), 0,
             tree={"..foo": HELLO}),
        # Windows would store it as "foo", so its build refuses the name.
        Case("foo.. is a name here", file_entry("foo..") + END,
             line("foo..", 5), 0, tree={"foo..": HELLO}, posix_only=True),
        Case("backslash is no separator here", file_entry("..\\x") + END,
             line("..\\x", 5), 0, tree={"..\\x": HELLO}, posix_only=True),
        Case("drive prefix is a name here", file_entry("C:x") + END,
             line("C:x", 5), 0, tree={"C:x": HELLO}, posix_only=True),
    ]
)


class HostileArchives(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-hostile-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.work = os.path.join(self.base, "outer", "work")
        os.makedirs(self.work)
        with open(os.path.join(self.base, "outer", "sentinel"), "wb") as f:
            f.write(b"must never change\n")
        self.archive = os.path.join(self.base, "a.tar")

    def run_case(self, case):
        with open(self.archive, "wb") as f:
            f.write(case.archive)
        before = snapshot(self.base, self.work)
        listed = run(["t", self.archive])
        self.assertEqual(listed.stdout, lines(case.listing))
        self.assertEqual(listed.returncode, case.listing_status)

        extracted = run(["x", self.archive], cwd=self.work)
        self.assertEqual(snapshot(self.base, self.work), before,
                         "something outside the target directory changed")
        self.assertEqual(extracted.stdout, lines(case.extraction))
        self.assertEqual(extracted.returncode, case.extraction_status)
        self.assertEqual(tree(self.work), as_tree(case.tree))
        self.assertEqual(listed.stderr + extracted.stderr, b"")

    def test_cases(self):
        for case in CASES:
            if case.posix_only and not POSIX:
                continue
            with self.subTest(case.label):
                shutil.rmtree(self.work)
                os.mkdir(self.work)
                self.run_case(case)

    def test_header_cut_at_every_length(self):
        # A partial block where a header should be ends the walk silently.
        for length in range(1, 512):
            with self.subTest(length=length):
                with open(self.archive, "wb") as f:
                    f.write(file_entry("whole") + CUT[:length])
                result = run(["t", self.archive])
                self.assertEqual(result.stdout, lines(line("whole", 5)))
                self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
