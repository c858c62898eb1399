"""Names and paths. A name is restored under the current directory: leading
separators go, a '..' component is refused, the listing shows names as
stored; only "/" separates, every other byte (0x5C included) stays part of
a name on disk.

Names stored in Shift_JIS (DOS and Windows tools, Python's tarfile with
encoding='cp932') or EUC-JP (Japanese Unix tools) on the POSIX host: in a
UTF-8 locale restored under their UTF-8 form, in any other locale under the
bytes as stored; a name that is UTF-8 already (bsdtar's marked
hdrcharset=BINARY too), or of no known encoding, keeps its bytes
everywhere. A pipe gets the stored bytes in the lines and the messages
whatever the locale (the terminal showing the UTF-8 form is test_terminal's
business)."""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import (DIR, ExtractionCase, as_tree, bsdtar_archive, data,
                          eucjp_archive, header, line, lines, message, run,
                          time_text)

POSIX = h.HOST == "posix"
T = 668182029

# (name as tarfile is given it, content or None for a directory). 表 and ソ
# end in 0x5C in code page 932, which must stay inside their characters.
MEMBERS = [
    ("表示", None),
    ("表示/ソフト.txt", b"soft"),
    ("ソース", None),
    ("ソース/表.c", b"int x;\n"),
    ("readme", b"ascii"),
    ("置き場", b"a file"),
]
# Stored as they are, whatever the archive's encoding: UTF-8 already, and
# bytes that are neither UTF-8 nor Shift_JIS (0x81 starts a character that
# never comes).
RAW_MEMBERS = [
    ("日本語.txt".encode(), b"utf8"),
    (b"lone\x81", b"lone"),
]
# Its directory is a file: the create message names it.
BLOCKED = "置き場/表.txt"


def archive():
    members = MEMBERS + [(n.decode("cp932", "surrogateescape"), c)
                         for n, c in RAW_MEMBERS] + [(BLOCKED, b"x")]
    return h.tarfile_archive([(name, T, content) for name, content in members],
                             tarfile.GNU_FORMAT, encoding="cp932")


def locale_missing(value):
    if not value.startswith("ja_JP"):
        return False
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE,
                            text=True).stdout.split()
    return not {"ja_JP.utf8", "ja_JP.UTF-8"} & set(listed)


@unittest.skipUnless(h.HOST == "posix", "the POSIX host's names")
class ShiftJisNames(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-names-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.archive = os.path.join(self.base, "sjis.tar")
        with open(self.archive, "wb") as f:
            f.write(archive())

    def test_restored_under_the_locale_form_and_listed_as_stored(self):
        stored = [(n.encode("cp932"), c) for n, c in MEMBERS] + RAW_MEMBERS
        when = time_text(T).encode()
        listing = b"".join(
            b"%s %d %s\n" % (n + (b"/" if c is None else b""),
                             0 if c is None else len(c), when)
            for n, c in stored) + b"%s 1 %s\n" % (BLOCKED.encode("cp932"), when)
        out = lines(listing + message(
            "create", BLOCKED.replace("/", "\\").encode("cp932")))
        as_utf8 = as_tree({n: DIR if c is None else c for n, c in MEMBERS} |
                          dict(RAW_MEMBERS))
        as_stored = as_tree({n: DIR if c is None else c for n, c in stored})
        for locale, expected in (
            ({"LC_ALL": "C.UTF-8"}, as_utf8),
            ({"LC_ALL": "ja_JP.UTF-8"}, as_utf8),
            ({"LANG": "ja_JP.UTF-8"}, as_utf8),
            ({"LC_ALL": "C"}, as_stored),
            ({"LC_ALL": "C", "LANG": "C.UTF-8"}, as_stored),
        ):
            with self.subTest(locale=locale):
                if any(locale_missing(v) for v in locale.values()):
                    self.skipTest("the ja_JP.UTF-8 locale is missing; make "
                                  "it with: localedef -i ja_JP -f UTF-8 "
                                  "ja_JP.UTF-8")
                work = tempfile.mkdtemp(dir=self.base)
                result = run(["x", self.archive], cwd=work, env_extra=dict(
                    {k: None for k in h.LOCALE_VARIABLES}, **locale))
                self.assertEqual(result.stdout, out)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(h.tree(work), expected)


# Each archive by itself, under a UTF-8 locale: (what, archive, the tree on
# disk). The listing to a pipe is the stored bytes whatever they are.
@unittest.skipUnless(h.HOST == "posix", "the POSIX host's names")
class NamesOfEachEncoding(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-names-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)

    def test_each_encoding_restored_under_its_utf8_form(self):
        cp932 = lambda names: h.tarfile_archive(
            [(n, T, b"x") for n in names], tarfile.GNU_FORMAT, encoding="cp932")
        cases = [
            ("EUC-JP", eucjp_archive(),
             {"漢字": DIR, "漢字/カタカナ.txt": b"k", "表.txt": b"h"}),
            # EUC-JP kana alone: no DOS name is half-width punctuation
            # before every other kana.
            ("EUC-JP kana first", h.tarfile_archive(
                [("カタカナ.txt", T, b"k")], tarfile.GNU_FORMAT, encoding="euc_jp"),
             {"カタカナ.txt": b"k"}),
            # DOS-era half-width kana: ﾕｷ (D5 B7) is also UTF-8 and EUC-JP.
            ("half-width kana", cp932(["ﾕｷ.txt", "ﾃｽﾄ.TXT"]),
             {"ﾕｷ.txt": b"x", "ﾃｽﾄ.TXT": b"x"}),
            ("half-width kana alone", cp932(["ﾕｷ.txt"]), {"ﾕｷ.txt": b"x"}),
            ("bsdtar in a C locale", bsdtar_archive(),
             {"日本語フォルダ": DIR, "日本語フォルダ/ﾃｽﾄ.txt": b"t", "café.txt": b"c"}),
        ]
        if locale_missing("ja_JP.UTF-8"):
            self.skipTest("the ja_JP.UTF-8 locale is missing")
        for what, content, expected in cases:
            with self.subTest(what):
                if content is None:
                    self.skipTest("bsdtar is missing")
                path = os.path.join(self.base, "a.tar")
                with open(path, "wb") as f:
                    f.write(content)
                with tarfile.open(path, encoding="utf-8",
                                  errors="surrogateescape") as t:
                    stored = [m.name.encode("utf-8", "surrogateescape") +
                              (b"/" if m.isdir() else b"") for m in t]
                for locale, tree in (("ja_JP.UTF-8", as_tree(expected)),
                                     ("C", None)):
                    work = tempfile.mkdtemp(dir=self.base)
                    result = run(["x", path], cwd=work, env_extra=dict(
                        {k: None for k in h.LOCALE_VARIABLES}, LC_ALL=locale))
                    self.assertEqual(result.returncode, 0)
                    # The pipe gets the names as stored.
                    self.assertEqual([l.rsplit(b" ", 6)[0] for l in
                                      result.stdout.splitlines()], stored)
                    on_disk = h.tree(work)
                    if tree is not None:
                        self.assertEqual(on_disk, tree)
                    else:
                        # In a C locale every name keeps its bytes.
                        self.assertEqual(sorted(on_disk), sorted(
                            n.rstrip(b"/") for n in stored))


class UnsafeNames(ExtractionCase):
    """Leading separators go; a '..' component ends the run; nothing lands
    outside the current directory."""

    def test_names(self):
        refused = [
            # stored name, size, name in the message
            ("../x", 3, b"..\\x"),
            ("a/../../x", 3, b"a\\..\\..\\x"),
            ("..", 3, b".."),
            ("../", 0, b".."),
            ("a/..", 3, b"a\\.."),
            ("a/../b", 3, b"a\\..\\b"),
            ("/../x", 3, b"..\\x"),
        ]
        for name, size, shown in refused:
            with self.subTest(name=name):
                self.empty_work()
                if name.startswith("a/"):
                    os.mkdir(os.path.join(self.work, "a"))
                result = self.extract(
                    header("ok", 2) + data(b"ok") + header(name, size) +
                    data(b"abc"[:size]) + header("after", 1) + data(b"z"))
                expected = {"ok": b"ok"}
                if name.startswith("a/"):
                    expected["a"] = DIR
                self.assert_run(
                    result,
                    line("ok", 2) + line(name, size) +
                    message("unsafe", shown), 1, expected)

        accepted = [
            # stored name, size, what it makes
            ("/abs", 3, {"abs": b"abc"}),
            ("///abs", 3, {"abs": b"abc"}),
            ("/abs/", 0, {"abs": DIR}),
            ("//", 0, {}),
            ("/", 0, {}),
            ("..foo", 3, {"..foo": b"abc"}),
            ("./x", 3, {"x": b"abc"}),
        ]
        if POSIX:
            # Windows would drop the trailing dots, and its host refuses it.
            accepted.append(("foo..", 3, {"foo..": b"abc"}))
        for name, size, makes in accepted:
            with self.subTest(name=name):
                self.empty_work()
                result = self.extract(
                    header("ok", 2) + data(b"ok") + header(name, size) +
                    data(b"abc"[:size]) + header("after", 1) + data(b"z"))
                self.assert_run(
                    result, line("ok", 2) + line(name, size) +
                    line("after", 1), 0,
                    dict(makes, ok=b"ok", after=b"z"))

    def test_message_names_the_name_without_leading_separators(self):
        os.mkdir(os.path.join(self.work, "etc"))
        os.mkdir(os.path.join(self.work, "etc", "passwd"))  # in the way
        result = self.extract(header("/etc/passwd", 3) + data(b"abc"))
        self.assert_run(result, line("/etc/passwd", 3) +
                        message("create", b"etc\\passwd"), 1,
                        {"etc": DIR, "etc/passwd": DIR})

    def test_listing_shows_names_as_stored(self):
        archive = self.archive_path(header("../x", 1) + data(b"x") +
                                    header("/abs", 1) + data(b"a"))
        result = run(["t", archive], cwd=self.work)
        self.assertEqual(result.stdout, lines(line("../x", 1) +
                                              line("/abs", 1)))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(h.tree(self.work), {})


@unittest.skipUnless(POSIX, "POSIX file names")
class NameBytes(ExtractionCase):
    """Only "/" separates: every other byte, 0x5C included, stays part of a
    name on disk, while the messages show "\\" for each "/"."""

    def test_names_land_with_their_bytes(self):
        so = h.sjis("ソ")       # 0x83 0x5C
        hyo = h.sjis("表.txt")  # 0x95 0x5C ...
        utf8_dir = "日本語/".encode()
        utf8_file = "日本語/ファイル.txt".encode()
        result = self.extract(
            header(so + b"/") + header(so + b"/" + hyo, 5) + data(b"sjis!") +
            header(utf8_dir) + header(utf8_file, 4) + data(b"utf8") +
            header(b"back\\slash", 2) + data(b"bs"))
        self.assert_run(
            result,
            line(so + b"/", 0) + line(so + b"/" + hyo, 5) +
            line(utf8_dir, 0) + line(utf8_file, 4) + line(b"back\\slash", 2),
            0,
            {so: DIR, so + b"/" + hyo: b"sjis!", "日本語": DIR,
             utf8_file: b"utf8", b"back\\slash": b"bs"})

    def test_message_keeps_the_0x5c_byte(self):
        so = h.sjis("ソ")
        with open(os.path.join(self.work, os.fsdecode(so)), "wb") as f:
            f.write(b"file")  # where the parent directory would be
        result = self.extract(header(so + b"/" + so, 1) + data(b"x"))
        self.assert_run(result, line(so + b"/" + so, 1) +
                        message("create", so + b"\\" + so), 1,
                        {so: b"file"})


if __name__ == "__main__":
    unittest.main()
