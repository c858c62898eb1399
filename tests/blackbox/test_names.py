"""Names stored in Shift_JIS (DOS and Windows tools, Python's tarfile with
encoding='cp932') on the POSIX host: in a UTF-8 locale restored under their
UTF-8 form, in any other locale under the bytes as stored; a name that is
UTF-8 already, or no Shift_JIS, keeps its bytes everywhere. A pipe gets the
stored bytes in the lines and the messages whatever the locale (the terminal
showing the UTF-8 form is test_terminal's business)."""
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import DIR, as_tree, lines, message, run, time_text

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


if __name__ == "__main__":
    unittest.main()
