"""What only the Windows build does, run through Wine: text-mode standard
output, "\\" and drive prefixes in names, every 0x5C byte counted as a
separator when a name is checked for '..', Shift_JIS names under code page
932, pax names read as UTF-8, names Windows cannot hold, links on disk and a racing swap of a
directory for one, the archive and the listing's file never written over, an
existing file replaced only by a complete one, what is restored (parents,
times, read-only, hard and symbolic links, holes), TZ without a host
conversion, each compressed form read from a pipe, and the listing that
seeks over data.

Code page 932 comes from the locale Wine runs in (LC_ALL=ja_JP.UTF-8); Wine
keeps the names it is given as UTF-8 on the Linux side, so the tree on disk
is compared in readable text.

What Wine cannot show: its share modes do not bind Linux processes, so a
directory held by ulbo can still be renamed from here (on Windows it
cannot); and Wine shows a symbolic link to a file as that file, on the
handle and in the listing, so only its final path tells it apart. A link
`l` in `work` to a file named `work\\l` beside `work` has the very final
path a file `l` in `work` would have, and is written through under Wine; no
Windows name holds a "\\", so this cannot arise on Windows, and it is not
tested here. A dangling link shows under Wine as a name that is taken and
yet holds no file (it opens as STATUS_NO_SUCH_FILE), not as the reparse
point Windows shows: the replacement of a dangling link is tested through
that view, and the moving aside of one that stands as a directory (a
junction) cannot be reached here. Nor can a junction be made: Wine 8 has no
FSCTL_SET_REPARSE_POINT (ERROR_NOT_SUPPORTED), and makes no symbolic link
either (CreateSymbolicLinkW reports success and makes nothing), so a link to
a directory is tested as one not made, leaving nothing behind. Wine replaces
a read-only file by a rename where Windows refuses, so the clearing of the
attribute shows only in the outcome."""
import ctypes
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

import ulbo_harness as h
from ulbo_harness import COMPRESSORS
from ulbo_harness import DIR, USAGE, data, header, message, run, sjis
from ulbo_harness import bsdtar_archive, eucjp_archive

JAPANESE = {"LC_ALL": "ja_JP.UTF-8"}
# Code page 1252: 0x95 0x5C is a bullet and a backslash there.
WESTERN = {"LC_ALL": "C.UTF-8"}
MTIME = 668182029
WHEN = b"Tue Mar 05 14:07:09 1991"


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def line(name, size, when=WHEN):
    if isinstance(name, str):
        name = name.encode()
    return crlf(b"%s %d %s\n" % (name, size, when))


def entry(name, content=b""):
    """One file entry; a name ending in "/" is a directory entry."""
    return header(name, len(content), MTIME) + (data(content) if content else b"")


def pax_record(key, value):
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d" % length + body


def pax_entry(path, content=None, binary=False):
    """An entry whose name is the pax `path` record `path` (bytes; with
    hdrcharset=BINARY when `binary`); None for a directory."""
    records = pax_record(b"path", path)
    if binary:
        records += pax_record(b"hdrcharset", b"BINARY")
    placeholder = entry(b"stand-in/") if content is None else entry(
        b"stand-in", content)
    return (header(b"PaxHeader/stand-in", len(records), MTIME, typeflag=b"x")
            + data(records) + placeholder)


def tree(root):
    """The harness's tree with readable names: Wine keeps names as UTF-8."""
    return {os.fsdecode(k): v for k, v in h.tree(root).items()}


def japanese_locale_missing():
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE,
                            text=True).stdout.split()
    return not {"ja_JP.utf8", "ja_JP.UTF-8"} & set(listed)


@unittest.skipUnless(h.HOST == "windows", "Windows build only")
class WindowsCase(unittest.TestCase):
    """A fresh base directory holding `work`, where ulbo runs, and
    `outside` with one file, which must never change."""

    @classmethod
    def setUpClass(cls):
        if japanese_locale_missing():
            raise RuntimeError("the ja_JP.UTF-8 locale is missing; make it "
                               "with: localedef -i ja_JP -f UTF-8 ja_JP.UTF-8")

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-win-")
        self.work = os.path.join(self.base, "work")
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.work)
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "keep"), "wb") as f:
            f.write(b"keep")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.base])
        self.count = 0
        self.siblings = []

    def sibling(self, name):
        """Another directory beside `work` holding one file, which must
        never change either."""
        os.makedirs(os.path.join(self.base, name))
        with open(os.path.join(self.base, name, "keep"), "wb") as f:
            f.write(b"keep")
        self.siblings.append(name)

    def archive(self, content):
        self.count += 1
        path = os.path.join(self.base, "a%d.tar" % self.count)
        with open(path, "wb") as f:
            f.write(content + bytes(1024))
        return path

    def extract(self, content, env=JAPANESE):
        return run(["x", self.archive(content)], cwd=self.work, env_extra=env)

    def empty_work(self):
        subprocess.run(["rm", "-rf", self.work], check=True)
        os.mkdir(self.work)

    def assert_outside_unchanged(self):
        self.assertEqual(sorted(os.listdir(self.base)),
                         sorted(["work", "outside"] + self.siblings +
                                ["a%d.tar" % (i + 1) for i in range(self.count)]))
        for name in ["outside"] + self.siblings:
            self.assertEqual(tree(os.path.join(self.base, name)), {"keep": b"keep"})

    def assert_run(self, result, stdout, status, work_tree):
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.returncode, status)
        self.assertEqual(tree(self.work), work_tree)
        self.assert_outside_unchanged()


class TextModeOutput(WindowsCase):
    def test_usage_lines_end_in_cr_lf(self):
        result = run([], env_extra=JAPANESE)
        self.assertEqual(result.stdout, USAGE.replace(b"\n", b"\r\n"))
        self.assertEqual(result.returncode, 0)

    def test_name_bytes_pass_untouched(self):
        # 0x1A ends a text file on DOS when read, never when written; 0x5C
        # and 0x0D stay as they are; only a line feed gains its CR.
        names = [b"a\x1ab", sjis("表示") + b"\x5cc", b"cr\rx", b"lf\nx"]
        result = run(["t", self.archive(b"".join(entry(n, b"1") for n in names))],
                     env_extra=JAPANESE)
        self.assertEqual(result.stdout, b"".join(line(n, 1) for n in names))
        self.assertEqual(result.returncode, 0)


class Separators(WindowsCase):
    def test_prefixes_are_dropped_and_backslash_separates(self):
        cases = [
            (b"C:/x", {"x": b"1"}),
            (b"C:x", {"x": b"1"}),
            (b"c:\\x", {"x": b"1"}),
            (b"\\x", {"x": b"1"}),
            (b"\\\\server\\x", {"server": DIR, "server/x": b"1"}),
            (b"/C:\\x", {"x": b"1"}),
            (b"C:/D:x", {"x": b"1"}),
            (b"d\\x", {"d": DIR, "d/x": b"1"}),
            (b"d/e\\x", {"d": DIR, "d/e": DIR, "d/e/x": b"1"}),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.empty_work()
                for directory in ("d", "d/e", "server"):
                    if directory in expected:
                        os.mkdir(os.path.join(self.work, directory))
                result = self.extract(entry(name, b"1"))
                self.assert_run(result, line(name, 1), 0, expected)

    def test_backslash_directory_entry(self):
        result = self.extract(entry(b"d/") + entry(b"d\\e/") +
                              entry(b"d\\e\\f", b"f"))
        self.assert_run(result, line(b"d/", 0) + line(b"d\\e/", 0) +
                        line(b"d\\e\\f", 1), 0,
                        {"d": DIR, "d/e": DIR, "d/e/f": b"f"})

    def test_dot_dot_with_either_separator_is_refused(self):
        # (stored name, name in the message). Every 0x5C byte separates here,
        # even the second byte of 表 (0x95 0x5C): under code page 1252 the
        # same bytes do climb out.
        cases = [
            (b"..\\x", b"..\\x"),
            (b"d\\..\\..\\x", b"d\\..\\..\\x"),
            (b"d/..\\x", b"d\\..\\x"),
            (b"C:..\\x", b"..\\x"),
            (b"C:\\..", b".."),
            (b"\\..\\x", b"..\\x"),
            (sjis("表") + b"..\\x", sjis("表") + b"..\\x"),
            (sjis("表") + b"../x", sjis("表") + b"..\\x"),
        ]
        for env in (JAPANESE, WESTERN):
            for name, shown in cases:
                with self.subTest(name=name, env=env["LC_ALL"]):
                    self.empty_work()
                    os.mkdir(os.path.join(self.work, "d"))
                    result = self.extract(entry(b"first", b"1") +
                                          entry(name, b"x"), env=env)
                    self.assert_run(result, line(b"first", 1) + line(name, 1) +
                                    crlf(message("unsafe", shown)), 1,
                                    {"first": b"1", "d": DIR})


class ShiftJisNames(WindowsCase):
    def test_names_with_0x5c_land_as_one_name(self):
        # 表 is 0x95 0x5C and ソ is 0x83 0x5C: neither may split its name.
        # 予/表/ is made as the missing parents of its file.
        names = [("表/", b""), ("表/示.txt", b"abc"), ("ソフト/", b""),
                 ("ソフト/表", b"0x5c last"), ("能力", b"n"), ("予/表/能", b"p")]
        result = self.extract(b"".join(entry(sjis(n), c) for n, c in names))
        self.assert_run(result, b"".join(line(sjis(n), len(c)) for n, c in names),
                        0, {"表": DIR, "表/示.txt": b"abc", "ソフト": DIR,
                            "ソフト/表": b"0x5c last", "能力": b"n", "予": DIR,
                            "予/表": DIR, "予/表/能": b"p"})

    def test_a_lone_lead_byte_keeps_to_its_component(self):
        # 0x83 and 0x81 start a character of two bytes, but "/" is no second
        # byte: the "/" still separates, and 0x81 at the end stays in its
        # name. Alone, each is code page 932's default character, U+30FB.
        names = [(b"d\x83/", b""), (b"d\x83/x", b"1"), (b"e\x81", b"2")]
        result = self.extract(b"".join(entry(n, c) for n, c in names))
        self.assert_run(result, b"".join(line(n, len(c)) for n, c in names), 0,
                        {"d\u30fb": DIR, "d\u30fb/x": b"1", "e\u30fb": b"2"})

    def test_message_shows_dos_separators_around_the_0x5c_byte(self):
        # The parent is a file, so the entry cannot be created.
        result = self.extract(entry(sjis("無い"), b"f") + entry(sjis("無い/表"), b"x"))
        self.assert_run(result, line(sjis("無い"), 1) + line(sjis("無い/表"), 1) +
                        crlf(message("create", sjis("無い\\表"))), 1, {"無い": b"f"})

    def test_archive_named_in_japanese(self):
        # Wine hands the Linux (UTF-8) argument to the program in code page
        # 932, as Japanese Windows would pass what the user typed.
        path = os.path.join(self.base, "表示.tar")
        with open(path, "wb") as f:
            f.write(entry(b"inside", b"1") + bytes(1024))
        result = run(["t", "表示.tar"], cwd=self.base, env_extra=JAPANESE)
        self.assertEqual(result.stdout, line(b"inside", 1))
        self.assertEqual(result.returncode, 0)
        os.mkdir(os.path.join(self.base, "表"))
        for name in ("無い.tar", "表", "表/"):
            with self.subTest(name=name):
                result = run(["t", name], cwd=self.base, env_extra=JAPANESE)
                self.assertEqual(result.stdout,
                                 crlf(message("open", sjis(name)) + USAGE))
                self.assertEqual(result.returncode, 1)

    def test_archive_named_in_characters_932_lacks(self):
        # Opened by the name as typed: no stand-in of code page 932 ("?",
        # or "e" for "é") picks another file. A message shows such a name
        # as UTF-8, as it shows entry names 932 lacks.
        for name in ("한글.tar", "café.tar", "cafe.tar", "?.tar"):
            with open(os.path.join(self.base, name), "wb") as f:
                f.write(entry(name.encode(), b"1") + bytes(1024))
        for name in ("한글.tar", "café.tar", "表😀.tar", "한.tar", "cafè.tar"):
            with self.subTest(name=name):
                result = run(["t", name], cwd=self.base, env_extra=JAPANESE)
                if os.path.exists(os.path.join(self.base, name)):
                    self.assertEqual(result.stdout, line(name, 1))
                    self.assertEqual(result.returncode, 0)
                else:
                    self.assertEqual(result.stdout,
                                     crlf(message("open", name.encode()) + USAGE))
                    self.assertEqual(result.returncode, 1)


class PaxNames(WindowsCase):
    def test_utf8_names_get_their_true_names(self):
        # (entries as (pax path, content or None, hdrcharset=BINARY), what
        # the lines and messages show, status, tree). The file gets the true
        # Unicode name; the line shows it in code page 932 where each
        # character has a form there, else as its UTF-8 bytes. 表's second
        # byte in 932 is 0x5C, but its UTF-8 holds none: one name, and "\"
        # in the message only where "/" stood.
        u = str.encode
        longest = "表/" * 16384 + "f"  # 32,769 UTF-16 units
        cases = [
            ("Japanese", [(u("表/"), None, False), (u("表/示.txt"), b"abc", False)],
             line(sjis("表/"), 0) + line(sjis("表/示.txt"), 3), 0,
             {"表": DIR, "表/示.txt": b"abc"}),
            # The parent is a file: missing parents are made, not this one.
            ("Japanese, failing", [(u("無い"), b"f", False), (u("無い/表"), b"x", False)],
             line(sjis("無い"), 1) + line(sjis("無い/表"), 1) +
             crlf(message("create", sjis("無い\\表"))), 1, {"無い": b"f"}),
            ("characters 932 lacks", [(u("café/"), None, False),
                                      (u("café/表😀.txt"), b"e", False)],
             line(u("café/"), 0) + line(u("café/表😀.txt"), 1), 0,
             {"café": DIR, "café/表😀.txt": b"e"}),
            ("characters 932 lacks, failing", [(u("無い"), b"f", False),
                                               (u("無い/表é"), b"x", False)],
             line(sjis("無い"), 1) + line(u("無い/表é"), 1) +
             crlf(message("create", u("無い\\表é"))), 1, {"無い": b"f"}),
            # Shift_JIS bytes are no UTF-8, whatever the record says: they
            # are read by their bytes, as any other name...
            ("invalid UTF-8", [(sjis("日本/"), None, False),
                               (sjis("日本/表.txt"), b"abc", False)],
             line(sjis("日本/"), 0) + line(sjis("日本/表.txt"), 3), 0,
             {"日本": DIR, "日本/表.txt": b"abc"}),
            # ...and so where the header says they are no UTF-8.
            ("hdrcharset=BINARY", [(sjis("日本/"), None, True),
                                   (sjis("日本/表.txt"), b"abc", True)],
             line(sjis("日本/"), 0) + line(sjis("日本/表.txt"), 3), 0,
             {"日本": DIR, "日本/表.txt": b"abc"}),
            ("past 32,767 characters", [(u("表/"), None, False),
                                        (u(longest), b"f", False)],
             line(sjis("表/"), 0) + line(sjis(longest), 1) + crlf(message(
                 "create", sjis(longest.replace("/", "\\")))), 1, {"表": DIR}),
        ]
        for what, entries, shown, status, expected in cases:
            with self.subTest(what):
                self.empty_work()
                result = self.extract(b"".join(pax_entry(*e) for e in entries))
                self.assert_run(result, shown, status, expected)


class NamesOfEachEncoding(WindowsCase):
    def test_each_encoding_gets_its_true_name(self):
        # The same archives as on the POSIX host. A pipe gets a Shift_JIS
        # name as stored, a UTF-8 or EUC-JP one in code page 932 where each
        # character has a form there (é has none: its UTF-8 bytes).
        cp932 = lambda names: h.tarfile_archive(
            [(n, MTIME, b"x") for n in names], tarfile.GNU_FORMAT, encoding="cp932")
        cases = [
            ("EUC-JP", eucjp_archive(MTIME),
             line(sjis("漢字/"), 0) + line(sjis("漢字/カタカナ.txt"), 1) +
             line(sjis("表.txt"), 1),
             {"漢字": DIR, "漢字/カタカナ.txt": b"k", "表.txt": b"h"}),
            ("half-width kana", cp932(["ﾕｷ.txt", "ﾃｽﾄ.TXT"]),
             line(sjis("ﾕｷ.txt"), 1) + line(sjis("ﾃｽﾄ.TXT"), 1),
             {"ﾕｷ.txt": b"x", "ﾃｽﾄ.TXT": b"x"}),
            ("bsdtar in a C locale", bsdtar_archive(),
             line(sjis("日本語フォルダ/"), 0) + line(sjis("日本語フォルダ/ﾃｽﾄ.txt"), 1) +
             line("café.txt".encode(), 1),
             {"日本語フォルダ": DIR, "日本語フォルダ/ﾃｽﾄ.txt": b"t", "café.txt": b"c"}),
        ]
        for what, content, shown, expected in cases:
            with self.subTest(what):
                if content is None:
                    self.skipTest("bsdtar is missing")
                self.empty_work()
                self.assert_run(self.extract(content), shown, 0, expected)


class NamesWindowsCannotHold(WindowsCase):
    # (stored, restored as). Each character Windows forbids becomes "_"; a
    # device name gets "_" after its device part, a name ending in a dot
    # or a space "_" at its end; per component. The lines show the stored
    # name.
    MAPPED = [
        (b"logs/app-2024-01-01T12:00:00.log", "logs/app-2024-01-01T12_00_00.log"),
        (b"Icon\r", "Icon_"),
        (b"a<b>c\"d|e?f*g", "a_b_c_d_e_f_g"),
        (b"ff:stream", "ff_stream"),
        (b":x", "_x"),
        (b"foo.", "foo._"),
        (b"foo ", "foo _"),
        (b"...", "..._"),
        (b".. ", ".. _"),
        (b"d./x.", "d._/x._"),
        (b"aux.c", "aux_.c"),
        (b"con.h", "con_.h"),
        (b"CON", "CON_"),
        (b"d/nul.txt", "d/nul_.txt"),
        (b"Com1.log", "Com1_.log"),
        (b"lpt9", "lpt9_"),
        (b"conout$", "conout$_"),
        (b"prn.x/f", "prn_.x/f"),
        (b"dd::$INDEX_ALLOCATION/f", "dd__$INDEX_ALLOCATION/f"),
        (b"\x95\x5c:.txt", "表_.txt"),  # a Shift_JIS name too
    ]

    def test_names_are_mapped_and_listed_as_stored(self):
        archive = b"".join(entry(name, b"x") for name, _ in self.MAPPED)
        expected = {}
        for _, restored in self.MAPPED:
            parts = restored.split("/")
            for i in range(1, len(parts)):
                expected["/".join(parts[:i])] = DIR
            expected[restored] = b"x"
        self.assert_run(self.extract(archive),
                        b"".join(line(name, 1) for name, _ in self.MAPPED), 0,
                        expected)

    def test_directories_are_mapped(self):
        result = self.extract(entry(b"aux/") + entry(b"aux/f", b"f") +
                              entry(b"dir./") + entry(b"dir./g", b"g"))
        self.assert_run(result, line(b"aux/", 0) + line(b"aux/f", 1) +
                        line(b"dir./", 0) + line(b"dir./g", 1), 0,
                        {"aux_": DIR, "aux_/f": b"f", "dir._": DIR,
                         "dir._/g": b"g"})

    def test_names_mapped_alike_replace_each_other(self):
        # (A single letter before a colon is a drive prefix, dropped.)
        result = self.extract(entry(b"ab:c", b"first") + entry(b"ab?c", b"second") +
                              entry(b"foo.", b"dot") + entry(b"foo._", b"mark"))
        self.assert_run(result, line(b"ab:c", 5) + line(b"ab?c", 6) +
                        line(b"foo.", 3) + line(b"foo._", 4), 0,
                        {"ab_c": b"second", "foo._": b"mark"})

    def test_a_mapped_name_is_confined_as_any(self):
        # ".." stays what it is, and a message names the stored name.
        for name in (b"../a:b", b"d/../../con"):
            with self.subTest(name=name):
                self.empty_work()
                result = self.extract(entry(name, b"x"))
                self.assert_run(result, line(name, 1) + crlf(message(
                    "unsafe", name.replace(b"/", b"\\"))), 1, {})

    def test_dot_components_that_windows_keeps(self):
        result = self.extract(entry(b"./a", b"a") + entry(b"d/") +
                              entry(b"d/./b", b"b") + entry(b".x", b"x") +
                              entry(b"x.y.z", b"y"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work), {"a": b"a", "d": DIR, "d/b": b"b",
                                           ".x": b"x", "x.y.z": b"y"})


class LinksOnDisk(WindowsCase):
    """Links made on the Linux side, as Wine shows them: no link is
    followed on the way to a new file, wherever it leads."""

    def link(self, target, name):
        os.symlink(target, os.path.join(self.work, name))

    def test_links_are_not_written_through(self):
        # Beside `work` also `WORK` (the same path in another letter case,
        # which Linux keeps apart) and `work\\x` and `work\\d`, whose paths
        # read as lying inside `work` once "\\" separates.
        for name in ("WORK", "work\\x", "work\\d"):
            self.sibling(name)
        cases = [
            ("outdir", "../outside", b"outdir/keep"),
            ("outdir", "../outside", b"outdir/new"),
            ("outfile", "../outside/keep", b"outfile"),
            # Not dangling, but no way at all: refused, as on Linux.
            ("loop", "loop", b"loop"),
            ("notdir", "../outside/keep/x", b"notdir"),
            ("absolute", None, b"absolute/new"),
            ("indir", "d", b"indir/new"),
            ("upper", "../WORK/keep", b"upper"),
            ("upper", "../WORK", b"upper/keep"),
            ("upper", "../WORK", b"upper/new"),
            ("slash", "../work\\x/keep", b"slash"),
            ("slash", "../work\\d", b"slash/keep"),
        ]
        for link, target, name in cases:
            with self.subTest(target=target, name=name):
                self.empty_work()
                os.mkdir(os.path.join(self.work, "d"))
                self.link(target or self.outside, link)
                before = tree(self.work)
                result = self.extract(entry(name, b"changed"))
                self.assert_run(result, line(name, 7) + crlf(message(
                    "create", name.replace(b"/", b"\\"))), 1, before)

    def test_a_dangling_link_is_replaced_not_followed(self):
        # Wherever the link would lead, the name gets the new file and
        # nothing is made where it points.
        for target in ("../outside/new", "../outside/gone/new",
                       os.path.join(self.base, "outside", "new"), "nothere"):
            with self.subTest(target=target):
                self.empty_work()
                self.link(target, "dangling")
                result = self.extract(entry(b"dangling", b"changed"))
                self.assert_run(result, line(b"dangling", 7), 0,
                                {"dangling": b"changed"})

    def test_directory_through_a_link_is_not_made(self):
        # `d` leading to `work\\d` beside `work` has the very final path that
        # a directory `d` in `work` would have.
        self.sibling("work\\d")
        for link, target in (("outdir", "../outside"), ("d", "../work\\d")):
            with self.subTest(target=target):
                self.empty_work()
                self.link(target, link)
                before = tree(self.work)
                made = link.encode() + b"/made/"
                inside = link.encode() + b"/f"
                result = self.extract(entry(made) + entry(inside, b"f"))
                self.assert_run(result, line(made, 0) + line(inside, 1) + crlf(
                    message("create", inside.replace(b"/", b"\\"))), 1, before)

    def test_hard_link_to_a_file_outside_is_replaced_not_written(self):
        # The name gets a new file; the name outside keeps the old one.
        os.link(os.path.join(self.outside, "keep"), os.path.join(self.work, "hard"))
        result = self.extract(entry(b"hard", b"changed"))
        self.assert_run(result, line(b"hard", 7), 0, {"hard": b"changed"})

    def test_fifo_does_not_stop_the_run(self):
        os.mkfifo(os.path.join(self.work, "fifo"))
        result = self.extract(entry(b"fifo", b"x"))
        self.assertEqual(result.stdout, line(b"fifo", 1) +
                         crlf(message("create", b"fifo")))
        self.assertEqual(result.returncode, 1)

    def test_fifo_with_a_reader_outside_gets_nothing(self):
        # Its second name is outside, where a reader is open, so opening it
        # for writing would succeed: only disk files are written.
        fifo = os.path.join(self.base, "fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.unlink, fifo)
        self.addCleanup(os.close, reader)
        os.link(fifo, os.path.join(self.work, "fifo"))
        result = self.extract(entry(b"fifo", b"data"))
        self.assertEqual(result.stdout, line(b"fifo", 4) +
                         crlf(message("create", b"fifo")))
        self.assertEqual(result.returncode, 1)
        try:
            received = os.read(reader, 4096)
        except BlockingIOError:
            received = b""
        self.assertEqual(received, b"")

    def test_existing_file_is_cut_and_rewritten(self):
        with open(os.path.join(self.work, "old"), "wb") as f:
            f.write(b"a much longer old content")
        result = self.extract(entry(b"old", b"new"))
        self.assert_run(result, line(b"old", 3), 0, {"old": b"new"})

    def test_x_again_over_read_only_files_and_links(self):
        # Its own output: read-only files (one with a second name) replaced
        # and read-only again from the entry; a link to a file that stood
        # here before the run, to a file and to a link of this one.
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for name, kind, link, mode, content in (
                    ("ro", tarfile.REGTYPE, "", 0o444, b"r1"),
                    ("d/ro", tarfile.REGTYPE, "", 0o444, b"r2"),
                    ("rw", tarfile.REGTYPE, "", 0o644, b"w"),
                    ("hard", tarfile.LNKTYPE, "ro", 0o444, b""),
                    ("sym", tarfile.SYMTYPE, "d/ro", 0o777, b""),
                    ("pre-hard", tarfile.LNKTYPE, "pre", 0o644, b""),
                    ("pre-sym", tarfile.SYMTYPE, "pre", 0o777, b"")):
                info = tarfile.TarInfo(name)
                info.type, info.linkname, info.mode = kind, link, mode
                info.mtime, info.size = MTIME, len(content)
                t.addfile(info, io.BytesIO(content))
        archive = self.archive(out.getvalue())
        with open(os.path.join(self.work, "pre"), "wb") as f:
            f.write(b"pre")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                result = run(["x", archive], cwd=self.work, env_extra=JAPANESE)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(tree(self.work), {
                    "ro": b"r1", "d": DIR, "d/ro": b"r2", "rw": b"w", "hard": b"r1",
                    "sym": b"r2", "pre": b"pre", "pre-hard": b"pre", "pre-sym": b"pre"})
                for name, writable in (("ro", False), ("d/ro", False), ("rw", True),
                                       ("sym", False)):
                    mode = os.stat(os.path.join(self.work, name)).st_mode
                    self.assertEqual(mode & 0o222 != 0, writable, name)
                self.assertEqual(os.stat(os.path.join(self.work, "pre-hard")).st_ino,
                                 os.stat(os.path.join(self.work, "pre")).st_ino)
                self.assertEqual(replaced_names(self.work), [])
                self.assert_outside_unchanged()

    def test_a_file_held_by_another_program_gives_the_create_message(self):
        # Held without delete sharing, the file cannot be replaced: refused
        # before anything is made, and the old file stays.
        holder = windows_program(self, HOLDER)
        path = os.path.join(self.work, "held")
        with open(path, "wb") as f:
            f.write(b"old")
        held = subprocess.Popen(h.WRAPPER + [holder, "held"], cwd=self.work,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=h.environment())
        try:
            self.assertEqual(held.stdout.readline(), b"held\r\n")
            result = self.extract(entry(b"first", b"1") + entry(b"held", b"new"))
        finally:
            held.stdin.close()
            held.wait()
            held.stdout.close()
        self.assertEqual(result.stdout, line(b"first", 1) + line(b"held", 3) +
                         crlf(message("create", b"held")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(tree(self.work), {"first": b"1", "held": b"old"})


# Holds the file it is given open, without delete sharing, until its
# standard input closes.
HOLDER = r"""
#include <windows.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 1;
    printf("held\n");
    fflush(stdout);
    char c;
    DWORD n;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, NULL);
    CloseHandle(file);
    return 0;
}
"""


def windows_program(test, source):
    """`source` (C) built as a Windows program in a directory of its own;
    the test is skipped where no MinGW C compiler is found."""
    compiler = next((shutil.which(c) for c in ("x86_64-w64-mingw32-gcc",
                                                "x86_64-w64-mingw32-gcc-posix")
                     if shutil.which(c)), None)
    if compiler is None:
        raise unittest.SkipTest("no MinGW C compiler")
    directory = tempfile.mkdtemp(prefix="ulbo-program-")
    test.addCleanup(shutil.rmtree, directory)
    with open(os.path.join(directory, "program.c"), "w") as f:
        f.write(source)
    program = os.path.join(directory, "program.exe")
    subprocess.run([compiler, "-municode", "-o", program,
                    os.path.join(directory, "program.c")], check=True)
    return program


# Swaps two names atomically, for ever: a directory and a link to outside.
SWAPPER = r"""
import ctypes, os, sys
rename = ctypes.CDLL(None, use_errno=True).renameat2
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
while True:
    rename(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
"""


def renameat2_missing():
    try:
        ctypes.CDLL(None).renameat2
    except AttributeError:
        return True
    return False


class RacingSwap(WindowsCase):
    def extract_while_swapping(self, a, b, entries):
        """Extracts while another process swaps `a` and `b` in `work` all
        the while; the run ends with a status of its own and nothing outside
        changes."""
        swapper = subprocess.Popen(
            [sys.executable, "-c", SWAPPER, os.path.join(self.work, a),
             os.path.join(self.work, b)])
        try:
            result = self.extract(entries)
        finally:
            swapper.kill()
            swapper.wait()
        self.assertIn(result.returncode, (0, 1))
        self.assert_outside_unchanged()

    @unittest.skipIf(renameat2_missing(), "the C library has no renameat2")
    def test_swapping_a_directory_for_a_link_creates_nothing_outside(self):
        # Another process swaps `d` with a link to outside all the while;
        # every entry lands in the directory (wherever the swap has moved it
        # inside `work`) or is refused.
        entries = b"".join(entry(b"d/s%d/" % i) for i in range(200))
        entries += b"".join(entry(b"d/f%d" % i, b"f") for i in range(20))
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.empty_work()
                os.mkdir(os.path.join(self.work, "d"))
                os.symlink("../outside", os.path.join(self.work, "e"))
                self.extract_while_swapping("d", "e", entries)

    @unittest.skipIf(renameat2_missing(), "the C library has no renameat2")
    def test_swapping_an_existing_file_for_a_link_writes_nothing_outside(self):
        # `f` exists in `work`; another process swaps it all the while with
        # `g`, a link to outside/keep. Every entry is `f`: each either
        # rewrites the file in `work` or is refused, and outside/keep keeps
        # its bytes. Opening the name for writing would meet the link (Wine
        # follows a link to a file even when asked not to), and the checks
        # after the open read the name at other moments than the open did.
        entries = b"".join(entry(b"f", b"PWN!") for _ in range(200))
        for _ in range(100):
            self.empty_work()
            with open(os.path.join(self.work, "f"), "wb") as f:
                f.write(b"inside")
            os.symlink("../outside/keep", os.path.join(self.work, "g"))
            self.extract_while_swapping("f", "g", entries)


class TheArchiveItself(WindowsCase):
    def test_an_entry_named_as_the_archive_does_not_cut_it(self):
        content = (entry(b"first", b"1") + entry(b"a.tar", b"changed") +
                   entry(b"last", b"z") + bytes(1024))
        for name in ("a.tar", "A.TAR"):
            with self.subTest(archive=name):
                self.empty_work()
                path = os.path.join(self.work, name)
                with open(path, "wb") as f:
                    f.write(content)
                result = run(["x", name], cwd=self.work, env_extra=JAPANESE)
                self.assertEqual(result.stdout, line(b"first", 1) + line(b"a.tar", 7) +
                                 crlf(message("create", b"a.tar")))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(tree(self.work), {"first": b"1", name: content})


class StandardOutputsFile(WindowsCase):
    def test_an_entry_named_as_the_listing_is_refused_and_it_stays_whole(self):
        log = os.path.join(self.work, "log")
        env = dict(os.environ, **JAPANESE)
        env.pop("TZ", None)
        with open(log, "wb") as out:
            status = subprocess.run(
                h.WRAPPER + [h.ULBO, "x", self.archive(
                    entry(b"first", b"1") + entry(b"log", b"x") + entry(b"last", b"z"))],
                cwd=self.work, env=env, stdout=out, stdin=subprocess.DEVNULL,
                stderr=subprocess.PIPE, timeout=60).returncode
        self.assertEqual(status, 1)
        listing = line(b"first", 1) + line(b"log", 1) + crlf(message("create", b"log"))
        self.assertEqual(tree(self.work), {"first": b"1", "log": listing})
        self.assert_outside_unchanged()


def replaced_names(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith(".ulbo-"))


class Replacement(WindowsCase):
    """An existing file is replaced only by a complete one."""

    OLD = b"PRECIOUS-OLD-CONTENT"

    def old_file(self, name="f", mode=0o600):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(self.OLD)
        os.chmod(path, mode)
        return path

    def test_a_cut_off_archive_keeps_the_old_file_and_leaves_nothing(self):
        # 600,000 bytes of data cut at 70,000: the old file stays exactly as
        # it was, and the half-made new one is gone.
        self.old_file()
        whole = entry(b"g", b"new") + header(b"f", 600000, MTIME) + data(b"n" * 600000)
        result = self.extract(whole[:70000])
        self.assertEqual(result.stdout, line(b"g", 3) + line(b"f", 600000) +
                         crlf(message("truncated")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(tree(self.work), {"f": self.OLD, "g": b"new"})
        self.assertEqual(os.stat(os.path.join(self.work, "f")).st_mode & 0o777, 0o600)
        self.assert_outside_unchanged()

    def test_a_cut_off_archive_keeps_a_dangling_link(self):
        os.symlink("../outside/new", os.path.join(self.work, "f"))
        whole = header(b"f", 600000, MTIME) + data(b"n" * 600000)
        result = self.extract(whole[:70000])
        self.assert_run(result, line(b"f", 600000) + crlf(message("truncated")), 1,
                        {"f": ("link", b"../outside/new")})

    def test_a_killed_run_leaves_no_temporary_file(self):
        # The replacement is half written when the run is killed (as by
        # taskkill /F): the old file stays and nothing else is left.
        self.old_file()
        pipe = os.path.join(self.base, "pipe")
        os.mkfifo(pipe)
        ulbo = subprocess.Popen(h.WRAPPER + [h.ULBO, "x", pipe], cwd=self.work,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=h.environment())
        with open(pipe, "wb") as f:
            f.write(header(b"f", 600000, MTIME) + b"n" * 70000)
            f.flush()
            for _ in range(600):
                if replaced_names(self.work):
                    break
                time.sleep(0.05)
            self.assertEqual(len(replaced_names(self.work)), 1)
            ulbo.kill()
            ulbo.wait()
            ulbo.stdout.close()
        # Wine's server lets the handles go once it sees the process gone.
        for _ in range(200):
            if not replaced_names(self.work):
                break
            time.sleep(0.05)
        self.assertEqual(tree(self.work), {"f": self.OLD})

    def test_planted_temporary_names_do_not_block_it(self):
        # Names of the form a run might pick, for every process id Wine
        # hands out early, planted by the archive itself before the file.
        planted = [b".ulbo-%x-%x.tmp" % (pid, n)
                   for pid in range(0, 0x400, 4) for n in range(4)]
        self.old_file()
        result = self.extract(b"".join(entry(n, b"p") for n in planted) +
                              entry(b"f", b"new"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout[-len(line(b"f", 3)):], line(b"f", 3))
        found = tree(self.work)
        self.assertEqual(found.pop("f"), b"new")
        self.assertEqual(found, {n.decode(): b"p" for n in planted})

    def test_the_old_files_access_is_kept(self):
        # Wine derives a file's permission bits from the access list the
        # replacement takes over: others kept out stay out, and a file
        # anyone may read keeps its bits. (Wine reads the owner's access
        # back for the group too, so 0600 comes back as 0750 there.)
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        for mode in (0o600, 0o644):
            with self.subTest(mode=oct(mode)):
                path = self.old_file(mode=mode)
                result = self.extract(entry(b"f", b"new"))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(tree(self.work), {"f": b"new"})
                got = os.stat(path).st_mode & 0o777
                if mode == 0o600:
                    self.assertEqual(got & 0o607, 0o600)
                else:
                    self.assertEqual(got, 0o644)


class WhatIsRestored(WindowsCase):
    def test_missing_parents_times_and_read_only(self):
        # Tar's mode: a file no one may write becomes read-only; the other
        # bits have no Windows form.
        members = [("deep/er/ro", 0o444, 1000000000, b"r"),
                   ("deep/rw", 0o600, 668182029, b"w"),
                   ("x.sh", 0o755, 86400, b"#!")]
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for name, mode, mtime, content in members:
                info = tarfile.TarInfo(name)
                info.mode, info.mtime, info.size = mode, mtime, len(content)
                t.addfile(info, io.BytesIO(content))
        result = self.extract(out.getvalue())
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work), {"deep": DIR, "deep/er": DIR, "deep/er/ro": b"r",
                                           "deep/rw": b"w", "x.sh": b"#!"})
        for name, mode, mtime, _ in members:
            with self.subTest(name=name):
                st = os.stat(os.path.join(self.work, name))
                self.assertEqual(st.st_mtime, mtime)
                self.assertEqual(st.st_mode & 0o222 == 0, mode & 0o222 == 0)

    def members(self, *members):
        """An archive of (name, kind, link name, content) members as
        Python's tarfile writes them."""
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for name, kind, link, content in members:
                info = tarfile.TarInfo(name)
                info.type, info.linkname, info.mtime = kind, link, MTIME
                info.size = len(content)
                t.addfile(info, io.BytesIO(content))
        return out.getvalue()

    def test_hard_links_as_second_names(self):
        # `b` stands there already and is replaced; `pre` stood here before
        # the run and is linked to as any file inside; `c` names nothing,
        # `d` a directory. Under Wine the file system takes second names.
        with open(os.path.join(self.work, "b"), "wb") as f:
            f.write(b"old")
        with open(os.path.join(self.work, "pre"), "wb") as f:
            f.write(b"pre")
        file, link = tarfile.REGTYPE, tarfile.LNKTYPE
        for last in (("c", link, "nothere", b""), ("d", link, "sub", b"")):
            with self.subTest(last=last[0]):
                result = self.extract(self.members(
                    ("a", file, "", b"hello"), ("b", link, "a", b""),
                    ("sub/b", link, "a", b""), ("e", link, "pre", b""), last))
                shown = last[0].encode()
                self.assertEqual(result.stdout, line(b"a", 5) + line(b"b", 0) +
                                 line(b"sub/b", 0) + line(b"e", 0) + line(shown, 0) +
                                 crlf(message("create", shown)))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(tree(self.work), {
                    "a": b"hello", "b": b"hello", "sub": DIR, "sub/b": b"hello",
                    "pre": b"pre", "e": b"pre"})
                self.assert_outside_unchanged()
                inode = os.stat(os.path.join(self.work, "a")).st_ino
                for name in ("b", "sub/b"):
                    self.assertEqual(os.stat(os.path.join(self.work, name)).st_ino, inode)
                self.assertEqual(os.stat(os.path.join(self.work, "e")).st_ino,
                                 os.stat(os.path.join(self.work, "pre")).st_ino)

    def test_symbolic_links(self):
        # Links are made after every other entry. Where none can be made
        # (Wine), one to a regular file inside (one this run restored, or
        # `pre`, which stood here before) is a copy of it; one to a directory
        # inside would be a junction, which Wine cannot make either; one to
        # anything else, or leading outside, is named as not made and leaves
        # nothing behind.
        file, sym = tarfile.REGTYPE, tarfile.SYMTYPE
        cases = [
            (("sub/s", sym, "../a", b""), 0, {"sub/s": b"hello"}),
            (("s", sym, "sub/../a", b""), 0, {"s": b"hello"}),
            (("sub/p", sym, "../pre", b""), 0, {"sub/p": b"pre"}),
            (("j", sym, "sub", b""), 1, {}),
            (("sub/d", sym, "..", b""), 1, {}),
            (("sub/n", sym, "nothere", b""), 1, {}),
            (("out", sym, "../outside/keep", b""), 1, {}),
            (("out", sym, "sub/../../outside/keep", b""), 1, {}),
        ]
        for last, status, expected in cases:
            with self.subTest(link=last[0], target=last[2]):
                self.empty_work()
                with open(os.path.join(self.work, "pre"), "wb") as f:
                    f.write(b"pre")
                result = self.extract(self.members(
                    ("sub/", tarfile.DIRTYPE, "", b""), ("a", file, "", b"hello"), last))
                name = last[0].encode()
                shown = name.replace(b"/", b"\\")
                refusal = b"" if status == 0 else crlf(message("link", shown))
                self.assertEqual(result.stdout, line(b"sub/", 0) + line(b"a", 5) +
                                 line(name, 0) + refusal)
                self.assertEqual(result.returncode, status)
                self.assertEqual(tree(self.work),
                                 dict(expected, sub=DIR, a=b"hello", pre=b"pre"))
                self.assert_outside_unchanged()

    def test_a_link_entry_replaces_a_dangling_link(self):
        # Wine makes no links: each entry is a copy of the restored `a`,
        # which takes the dangling link's place.
        for kind in (tarfile.LNKTYPE, tarfile.SYMTYPE):
            with self.subTest(kind=kind):
                self.empty_work()
                os.symlink("../outside/new", os.path.join(self.work, "ln"))
                result = self.extract(self.members(("a", tarfile.REGTYPE, "", b"hello"),
                                                   ("ln", kind, "a", b"")))
                self.assert_run(result, line(b"a", 5) + line(b"ln", 0), 0,
                                {"a": b"hello", "ln": b"hello"})

    def test_sparse_file_keeps_its_holes(self):
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is missing")
        source = os.path.join(self.base, "source")
        os.mkdir(source)
        self.siblings.append("source")
        with open(os.path.join(source, "keep"), "wb") as f:
            f.write(b"keep")
        size = 16 * 1024 * 1024
        with open(os.path.join(source, "disk.img"), "wb") as f:
            f.seek(4 * 1024 * 1024)
            f.write(b"DATA" * 1024)
            f.truncate(size)
        archive = os.path.join(self.base, "a1.tar")
        self.count += 1
        subprocess.run(["tar", "-C", source, "-cSf", archive, "disk.img"], check=True)
        result = run(["x", archive], cwd=self.work, env_extra=JAPANESE)
        when = h.time_text(int(os.stat(os.path.join(source, "disk.img")).st_mtime)).encode()
        self.assertEqual(result.stdout, line(b"disk.img", size, when))
        self.assertEqual(result.returncode, 0)
        made = os.path.join(self.work, "disk.img")
        with open(made, "rb") as a, open(os.path.join(source, "disk.img"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Where the file system keeps holes, the copy has them too.
        if os.stat(os.path.join(source, "disk.img")).st_blocks * 512 < size // 2:
            self.assertLess(os.stat(made).st_blocks * 512, size // 2)


class LongPaths(WindowsCase):
    def test_a_path_too_long_to_check_leaves_nothing_behind(self):
        # The work directory's own path stays short of 260 characters (Wine
        # cannot start a program in a longer one); with the entry's name the
        # file's path is about 300. Windows writes such a file; Wine cannot
        # report a final path that long, and then the file is refused. Either
        # way no empty file is left behind a refusal.
        deep = self.work
        while len("Z:" + deep) < 190:
            deep = os.path.join(deep, "d" * 20)
        os.makedirs(deep)
        name = b"f" * 99
        archive = self.archive(entry(name, b"data"))
        result = run(["x", archive], cwd=deep, env_extra=JAPANESE)
        if result.returncode == 0:
            self.assertEqual(result.stdout, line(name, 4))
            self.assertEqual(tree(deep), {name.decode(): b"data"})
        else:
            self.assertEqual(result.stdout, line(name, 4) + crlf(message("create", name)))
            self.assertEqual(result.returncode, 1)
            self.assertEqual(tree(deep), {})
        self.assert_outside_unchanged()


def run_from_pipe(command, content, cwd):
    """`ulbo COMMAND PIPE`, with `content` written into PIPE, a named pipe
    made in `cwd`'s parent: its handle, under Wine, is a pipe."""
    pipe = os.path.join(os.path.dirname(cwd), "pipe")
    if not os.path.exists(pipe):
        os.mkfifo(pipe)

    def feed():
        try:
            with open(pipe, "wb") as f:
                f.write(content)
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        return run([command, pipe], cwd=cwd, env_extra=JAPANESE)
    finally:
        # A writer still waiting for its reader is let go.
        while writer.is_alive():
            os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK))
            writer.join(0.1)


class FromAPipe(WindowsCase):
    def test_each_compressed_form_lists_and_restores_as_its_archive(self):
        # The first bytes, read to tell the format, cannot be read again
        # from a pipe: the decoder starts on them. Japanese names, and a
        # file longer than the buffers.
        big = random.Random(14).randbytes(300 * 1024)
        plain = self.archive(entry(sjis("表示/")) +
                             entry(sjis("表示/ソース.txt"), b"text\n") +
                             entry(b"big.bin", big))
        with open(plain, "rb") as f:
            archive = f.read()
        listing = run(["t", plain], env_extra=JAPANESE)
        self.assertEqual(listing.returncode, 0)
        restored = run(["x", plain], cwd=self.work, env_extra=JAPANESE)
        self.assertEqual(restored.stdout, listing.stdout)
        expected = tree(self.work)
        self.assertEqual(expected["big.bin"], h.content(big))
        tools = [t for t in COMPRESSORS if shutil.which(COMPRESSORS[t][0])]
        self.assertIn("gzip", tools)
        for tool in tools:
            stream = subprocess.run(COMPRESSORS[tool], input=archive, check=True,
                                    stdout=subprocess.PIPE).stdout
            for command in ("t", "x"):
                with self.subTest(tool=tool, command=command):
                    self.empty_work()
                    result = run_from_pipe(command, stream, self.work)
                    self.assertEqual(result.stdout, listing.stdout)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(tree(self.work),
                                     expected if command == "x" else {})

    def test_a_listing_that_seeks_equals_one_that_reads(self):
        # A disk file's listing passes over data by seeking; a pipe's reads
        # it. Members below and above the least skip that seeks and the
        # buffer; the archive cut anywhere, inside data and headers.
        rng = random.Random(6)
        sizes = [100, 20000, 300 * 1024, 5000, 1100 * 1024, 0, 9000]
        archive = b"".join(entry(b"m%d" % i, rng.randbytes(size))
                           for i, size in enumerate(sizes)) + bytes(1024)
        path = os.path.join(self.base, "cut.tar")
        ends = sorted({len(archive)} | {
            n for cut in range(0, len(archive), 97 * 1024 + 1)
            for n in (cut, cut + 1, cut + 511, cut + 512)})
        for end in ends:
            with self.subTest(end=end):
                with open(path, "wb") as f:
                    f.write(archive[:end])
                sought = run(["t", path], env_extra=JAPANESE)
                read = run_from_pipe("t", archive[:end], self.work)
                self.assertEqual((sought.returncode, sought.stdout),
                                 (read.returncode, read.stdout))


class TimeZone(WindowsCase):
    def test_simple_forms_are_converted_and_the_rest_is_utc(self):
        summer = 678283200  # 1991-06-30 12:00:00 UTC
        cases = [
            ("", WHEN, b"Sun Jun 30 12:00:00 1991"),
            ("JST-9", b"Tue Mar 05 23:07:09 1991", b"Sun Jun 30 21:00:00 1991"),
            ("EST5EDT", b"Tue Mar 05 09:07:09 1991", b"Sun Jun 30 08:00:00 1991"),
            ("Asia/Tokyo", WHEN, b"Sun Jun 30 12:00:00 1991"),
            (":Asia/Tokyo", WHEN, b"Sun Jun 30 12:00:00 1991"),
            ("EST5EDT,M3.2.0,M11.1.0", WHEN, b"Sun Jun 30 12:00:00 1991"),
        ]
        path = self.archive(entry(b"march", b"1") +
                            header(b"june", 0, summer))
        for tz, march, june in cases:
            with self.subTest(tz=tz):
                result = run(["t", path], tz=tz, env_extra=JAPANESE)
                self.assertEqual(result.stdout, line(b"march", 1, march) +
                                 line(b"june", 0, june))
                self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
