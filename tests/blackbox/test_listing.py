"""Black-box tests of the front end and the listing (`ulbo t ARCHIVE`).

Standard output is checked byte for byte, with the exit status. Archives are
made by hand where a single block shows the fault, and at test time by real
writers (GNU tar, Python's tarfile), whose expected listing is worked out
here from the archive's own blocks and checked against what tarfile reads.
"""
import calendar
import errno
import io
import math
import os
import shutil
import subprocess
import sys
import tarfile
import threading
import unittest

from ulbo_harness import (HOST, PINNED_TZ, ULBO, USAGE, WRAPPER, ZERO_BLOCK,
                          ArchiveFiles, data, environment, tarfile_archive,
                          time_text, header, message, shown_name, sjis)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
SAMPLE = os.path.join(REPO, "samples", "sample.tar")

T = 668182029  # the harness's default mtime: Tue Mar 05 14:07:09 1991 UTC
HOUR = 3600

def as_arguments(*names):
    """The names a command line can carry to the binary. Wine reads the
    Linux arguments as UTF-8, so other bytes cannot reach ulbo.exe as they
    are; test_windows passes Japanese names as a Windows user types them."""
    if HOST == "posix":
        return names
    return tuple(n for n in names if not isinstance(n, bytes) or n.isascii())


def utc(*fields):
    """Seconds since 1970 of a UTC date and time (year, month, day, h, m, s)."""
    return calendar.timegm(fields + (0,) * (6 - len(fields)))


def line(name, size, mtime=T, offset=0):
    """One entry line; `name` is bytes or a str taken as UTF-8."""
    if isinstance(name, str):
        name = name.encode("utf-8")
    return name + b" %d %s\n" % (size, time_text(mtime, offset).encode())


def base256(value, width=12):
    """A numeric field in the GNU base-256 form."""
    raw = (value % (1 << (8 * width - 1))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


def run_with_stdout(stdout, args, tz=PINNED_TZ):
    """Runs ulbo with its standard output going to `stdout` (a file)."""
    return subprocess.run(WRAPPER + [ULBO] + list(args), env=environment(tz),
                          stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=60)


MISSING = "no-such-archive.tar"


class CommandLine(ArchiveFiles):

    def test_wrong_argument_count_shows_usage_with_status_0(self):
        archive = self.write(header("a") + ZERO_BLOCK * 2)
        for args in ([], ["t"], ["a"], [""], ["t", archive, archive],
                     ["t", MISSING, "b", "c"], ["q", MISSING, "b"]):
            with self.subTest(args=args):
                self.assertRun(args, USAGE, 0)

    def test_unknown_letter_is_refused_before_the_archive_is_opened(self):
        # The archive is missing: opening it first would say so instead.
        for command in ("a", "", "v", "c", "-t", " t", "\tt", "1",
                        "ｔ".encode("cp932"), b"\x95\x5c", "\u00e9"):
            with self.subTest(command=command):
                self.assertRun([command, MISSING],
                               message("command") + USAGE, 1)

    def test_only_the_first_letter_counts(self):
        archive = self.write(header("a", 3) + data(b"abc") + ZERO_BLOCK * 2)
        for command in ("t", "T", "tf", "Tx", "tvf", "t a b"):
            with self.subTest(command=command):
                self.assertRun([command, archive], line("a", 3), 0)


class OpeningTheArchive(ArchiveFiles):

    def test_missing_archive_is_named_as_given_then_usage(self):
        for name in as_arguments(
                MISSING, "NO-SUCH-ARCHIVE.TAR", "no such dir/a b.tar",
                "./x/../y.tar", "c:\\dos\\a.tar", b"\x95\x5c.tar",
                b"odd\xff\xfe\x01bytes", ""):
            with self.subTest(name=name):
                raw = name if isinstance(name, bytes) else name.encode()
                self.assertRun(["t", name], message("open", raw) + USAGE, 1,
                               cwd=self.dir)

    def test_directory_is_not_an_archive(self):
        os.mkdir(os.path.join(os.fsencode(self.dir), b"dir \x95\x5c"))
        for name in as_arguments(".", "./", b"dir \x95\x5c", b"dir \x95\x5c/",
                                 os.fsencode(self.dir)):
            with self.subTest(name=name):
                raw = name if isinstance(name, bytes) else name.encode()
                self.assertRun(["t", name], message("open", raw) + USAGE, 1,
                               cwd=self.dir)

    def test_odd_names_open_unchanged(self):
        archive = header("inside", 1) + data(b"x") + ZERO_BLOCK * 2
        for name in as_arguments(b"with space.tar", b"\x95\x5c\x8e\xa6.tar",
                                 b"UPPER.TAR", b"-t", b"\xff\x01odd"):
            with self.subTest(name=name):
                self.write(archive, name)
                self.assertRun(["t", name], line("inside", 1), 0,
                               cwd=self.dir)


def d_blocks(size):
    """Data of `size` bytes that would be taken for a header if not skipped."""
    return data(b"D" * size)


NEXT = header("next", 5, mtime=T + 60) + data(b"later") + ZERO_BLOCK * 2
NEXT_LINE = line("next", 5, T + 60)
NAME_100 = b"n" * 98 + b"\x95\x5c"

# (what, archive, expected output, status)
HAND_MADE = [
    ("only zero blocks", ZERO_BLOCK * 20, b"", 0),
    ("empty file", b"", b"", 0),
    ("partial block after a header is dropped",
     header("empty") + b"\xff" * 488, line("empty", 0), 0),
    ("partial block after zero blocks is dropped",
     header("a") + ZERO_BLOCK * 2 + b"a" * 100, line("a", 0), 0),
    ("zero blocks are passed over up to the end",
     header("a") + ZERO_BLOCK * 3 + NEXT, line("a", 0) + NEXT_LINE, 0),
    ("name of exactly 100 bytes, no NUL",
     header(NAME_100) + ZERO_BLOCK * 2, line(NAME_100, 0), 0),
    ("name bytes pass through",
     header(b"\x95\x5c\x8e\xa6/\xff\x01 \\x") + ZERO_BLOCK,
     line(b"\x95\x5c\x8e\xa6/\xff\x01 \\x", 0), 0),
    ("size field 00000001750 ended by a space",
     header("a", size_field=b"00000001750 ") + d_blocks(1000) + NEXT,
     line("a", 1000) + NEXT_LINE, 0),
    ("fields filled with digits, no terminator",
     header("a", size_field=b"000000001750", mtime_field=b"%012o" % (T + 1))
     + d_blocks(1000) + NEXT,
     line("a", 1000, T + 1) + NEXT_LINE, 0),
    ("blank fields give 0; nothing carries over from the header before",
     header("a", 1, mtime=T) + d_blocks(1)
     + header("b", size_field=bytes(12), mtime_field=b" " * 12) + NEXT,
     line("a", 1, T) + line("b", 0, 0) + NEXT_LINE, 0),
    ("negative size skips no block",
     header("a", size_field=b"-0000000001\0") + NEXT,
     line("a", -1) + NEXT_LINE, 0),
    ("octal size of 2 GiB, data cut off",
     header("big", 2 ** 31) + d_blocks(512),
     line("big", 2 ** 31) + message("truncated"), 1),
    ("base-256 size of 3 GiB, data cut off",
     header("big", size_field=base256(3 << 30)) + d_blocks(1024),
     line("big", 3 << 30) + message("truncated"), 1),
    ("base-256 size of 1 TiB, data cut off",
     header("big", size_field=base256(1 << 40)),
     line("big", 1 << 40) + message("truncated"), 1),
    ("times after 2038 and before 1970",
     header("y2038", mtime=2 ** 31) + header("y2100", mtime=utc(2100, 1, 1))
     + header("base256", mtime_field=base256(utc(2500, 6, 30, 23, 59, 59)))
     + header("minus", mtime_field=base256(-1))
     + header("octal-minus", mtime_field=b"-00000000001"),
     line("y2038", 0, 2 ** 31) + line("y2100", 0, utc(2100, 1, 1))
     + line("base256", 0, utc(2500, 6, 30, 23, 59, 59))
     + line("minus", 0, -1) + line("octal-minus", 0, -1), 0),
    ("cut off with no data at all",
     header("a", 1000), line("a", 1000) + message("truncated"), 1),
    ("cut off after one of two blocks",
     header("a", 1000) + d_blocks(512),
     line("a", 1000) + message("truncated"), 1),
    ("cut off inside the last block",
     header("a", 700) + b"D" * 700,
     line("a", 700) + message("truncated"), 1),
    ("cut off in the second entry, after its line",
     header("a", 1) + d_blocks(1) + header("b", 600) + d_blocks(512),
     line("a", 1) + line("b", 600) + message("truncated"), 1),
]
for size in (0, 1, 511, 512, 513, 1024, 1025):
    HAND_MADE.append(
        ("size %d skips %d blocks" % (size, -(-size // 512)),
         header("a", size) + d_blocks(size) + NEXT,
         line("a", size) + NEXT_LINE, 0))


class HandMadeArchives(ArchiveFiles):

    def test_cases(self):
        for what, archive, out, status in HAND_MADE:
            with self.subTest(what):
                self.assertListing(archive, out, status)


@unittest.skipUnless(HOST == "posix", "Linux streams and devices")
class HostFailures(ArchiveFiles):

    def test_read_error_is_not_the_end_of_the_archive(self):
        # Reading /proc/self/mem at offset 0 fails with EIO: the stream is
        # not at its end, so this is a read error, not an empty archive.
        fd = os.open("/proc/self/mem", os.O_RDONLY)
        try:
            os.pread(fd, 512, 0)
            self.skipTest("/proc/self/mem can be read here")
        except OSError as e:
            if e.errno != errno.EIO:
                self.skipTest("/proc/self/mem fails with %s here" % e)
        finally:
            os.close(fd)
        self.assertRun(["t", "/proc/self/mem"], message("read"), 1)

    def test_standard_output_that_cannot_be_written_gives_status_1(self):
        many = b"".join(header("entry-%05d-" % i + "x" * 80)
                        for i in range(2000))
        for what, args in (
            ("short listing", ["t", self.write(header("a"), "short.tar")]),
            ("listing larger than any buffer",
             ["t", self.write(many, "many.tar")]),
            ("usage", []),
        ):
            with self.subTest(what):
                with open("/dev/full", "wb") as full:
                    result = run_with_stdout(full, args)
                self.assertEqual(result.returncode, 1)

    def test_reader_that_stops_early_ends_the_run(self):
        # The archive never ends: only a failed write can stop the listing.
        fifo = os.path.join(self.dir, "endless.tar")
        os.mkfifo(fifo)
        chunk = b"".join(header("endless/%03d" % i) for i in range(256))

        def feed():
            try:
                with open(fifo, "wb") as f:
                    while True:
                        f.write(chunk)
            except OSError:
                pass  # ulbo has gone: the pipe is broken

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        ulbo = subprocess.Popen(WRAPPER + [ULBO, "t", fifo],
                                stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL,
                                env=environment())
        head = subprocess.Popen(["head", "-c", "10"], stdin=ulbo.stdout,
                                stdout=subprocess.PIPE)
        ulbo.stdout.close()
        try:
            shown = head.communicate(timeout=30)[0]
            try:
                status = ulbo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("still listing 30 s after its reader went away")
        finally:
            for p in (head, ulbo):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            # A feeder still waiting for a reader is let go.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            feeder.join(timeout=30)
        self.assertEqual(shown, line("endless/000", 0)[:10])
        self.assertNotEqual(status, 0)


class RealWriters(ArchiveFiles):
    """Archives of GNU tar and Python's tarfile, listed in UTC and in JST:
    long names in GNU long names, pax records and the ustar prefix."""

    LONG_DIR = "tree/" + "d" * 60 + "/"
    LONG_FILE = LONG_DIR + "f" * 60 + ".txt"   # 130 bytes: an extended name
    SJIS_NAME = b"tree/\x95\x5c\x8e\xa6.txt"

    # (name, mtime, content or None for a directory)
    MEMBERS = [
        ("tree/", T, None),
        ("tree/empty", T + 1, b""),
        ("tree/one", utc(2001, 2, 5, 9, 3, 4), b"1"),
        ("tree/block", T + 3, b"b" * 512),
        ("tree/readme.txt", T + 4, b"r" * 700),
        ("tree/日本語.txt", utc(2005, 1, 1), "日本語\n".encode("utf-8")),
        (SJIS_NAME, utc(1999, 12, 31, 15), "表示\r\n".encode("cp932")),
        ("tree/late", utc(2100, 1, 1, 12), b"late\n"),
        (LONG_DIR, T + 5, None),
        (LONG_FILE, T + 6, b"long\n"),
    ]

    def assertListsAsWritten(self, archive, count):
        """One line per member, with the name, size and time the writer
        stored, as tarfile reads them (it drops the "/" that ends a
        directory's stored name); extended headers show no line."""
        members = tarfile.open(fileobj=io.BytesIO(archive),
                               encoding="utf-8",
                               errors="surrogateescape").getmembers()
        self.assertEqual(len(members), count)
        for tz, offset in ((PINNED_TZ, 0), ("JST-9", 9 * HOUR)):
            with self.subTest(tz=tz):
                out = b"".join(
                    line(shown_name(m) + (b"/" if m.isdir() else b""),
                         m.size, math.floor(m.mtime), offset)
                    for m in members)
                self.assertListing(archive, out, tz=tz)

    def test_gnu_tar(self):
        tar = shutil.which("tar")
        if tar is None:
            self.skipTest("GNU tar is not installed")
        root = os.fsencode(self.dir)
        for name, mtime, content in self.MEMBERS:
            path = os.path.join(root, os.fsencode(name))
            if content is None:
                os.makedirs(path, exist_ok=True)
            else:
                with open(path, "wb") as f:
                    f.write(content)
        # Directories last, since writing into them changes their times.
        for name, mtime, content in sorted(
                self.MEMBERS, key=lambda m: m[2] is None):
            os.utime(os.path.join(root, os.fsencode(name)), (mtime, mtime))
        for form in ("gnu", "oldgnu", "ustar", "posix", "v7"):
            with self.subTest(form=form):
                names = [os.fsencode(n) for n, _, _ in self.MEMBERS
                         if form != "v7" or n != self.LONG_FILE]
                result = subprocess.run(
                    [tar, "--format=" + form, "--no-recursion", "-cf", "-",
                     "--"] + names,
                    cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertListsAsWritten(result.stdout, len(names))

    def test_python_tarfile(self):
        members = [(n if isinstance(n, str)
                    else n.decode("utf-8", "surrogateescape"), m, c)
                   for n, m, c in self.MEMBERS]
        before_1970 = ("tree/1969", utc(1969, 7, 20, 20, 17, 40), b"moon")
        for form, label in ((tarfile.USTAR_FORMAT, "ustar"),
                            (tarfile.GNU_FORMAT, "gnu"),
                            (tarfile.PAX_FORMAT, "pax")):
            with self.subTest(form=label):
                chosen = members + ([] if form == tarfile.USTAR_FORMAT
                                    else [before_1970])
                self.assertListsAsWritten(tarfile_archive(chosen, form),
                                          len(chosen))


class SampleArchive(ArchiveFiles):
    """The archive the README lists."""

    ENTRIES = [
        ("docs/", 0, utc(1991, 3, 5, 14, 7, 9)),
        ("docs/readme.txt", 826, utc(1991, 3, 5, 14, 12, 9)),
        # A UTF-8 name: on Windows shown in code page 932.
        ("docs/日本語.txt".encode("cp932" if HOST == "windows" else "utf-8"),
         37, utc(2005, 1, 1)),
        (sjis("docs/表示.txt"), 18, utc(2040, 12, 31)),
    ]

    def test_listing(self):
        for tz, offset in ((PINNED_TZ, 0), ("JST-9", 9 * HOUR)):
            with self.subTest(tz=tz):
                out = b"".join(line(name, size, mtime, offset)
                               for name, size, mtime in self.ENTRIES)
                self.assertRun(["t", SAMPLE], out, 0, tz=tz)

    def test_made_again_byte_for_byte(self):
        again = os.path.join(self.dir, "sample.tar")
        subprocess.run([sys.executable,
                        os.path.join(REPO, "tools", "make_sample.py"), again],
                       check=True)
        with open(SAMPLE, "rb") as f, open(again, "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
