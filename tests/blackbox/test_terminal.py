"""What a person sees on a terminal, against what a program reading the
output gets. Runs ulbo with its standard output on a real pseudo-terminal
(line discipline output processing off, so the bytes arrive as written).

POSIX: a terminal in a UTF-8 locale gets the system's texts in UTF-8, a
Shift_JIS or EUC-JP name in its UTF-8 form, every other name as its bytes stand, and a
character U+0080 to U+009F of a name as "<U+009B>"; a terminal in another
locale gets the texts as Shift_JIS and the names' bytes; on any terminal a
control byte of a name is shown in caret form. A pipe or a file always gets
the Shift_JIS texts and the names' exact bytes.

Windows, through Wine: Wine gives a program whose standard output is a
pseudo-terminal a console (GetConsoleMode works on it) and passes what
WriteConsoleW is given on to the terminal as UTF-8, hiding and showing the
cursor around each write. So the console path is seen end to end: texts read
from code page 932 whatever the system's code page, names read in the
encoding the archive's names are in (Shift_JIS in 932, EUC-JP in 20932,
UTF-8), those of no known encoding in the ANSI code page (932 under
ja_JP.UTF-8, 1252 under C.UTF-8); CR LF, caret form, "<U+009B>".
"""
import os
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import ulbo_harness as h
from ulbo_harness import MESSAGES, data, header

USAGE_TEXT = h.USAGE.decode("cp932")
WHEN = " Tue Mar 05 14:07:09 1991\n"

SJIS_NAME = "表.txt".encode("cp932")       # 0x95 0x5C: a backslash byte inside
SJIS_FILE = "日本.txt".encode("cp932")     # a name every code page can hold
UTF8_NAME = "日本語.txt".encode()
TITLE = b"t\x1b]0;pwned\x07x"               # would retitle the terminal
FORGED = b"a\nforged 0" + WHEN.encode()[:-1]  # would forge a listing line
MISSING = b"no\x1b[2Jsuch.tar"              # would clear the screen
CSI = "c\u009b2Jx\u0085.txt".encode()       # U+009B 2J would clear it too


class EucJp(bytes):
    """A name stored in EUC-JP, as the archive reads it."""


# 漢字 fits EUC-JP alone, so カタカナ after it (Shift_JIS half-width kana
# too) is read so as well.
EUC_NAMES = [EucJp("漢字.txt".encode("euc_jp")), EucJp("カタカナ.txt".encode("euc_jp"))]


def caret(name):
    shown = bytearray()
    for b in name:
        if b < 0x20:
            shown += b"^" + bytes([b + 0x40])
        elif b == 0x7F:
            shown += b"^?"
        else:
            shown.append(b)
    return bytes(shown)


def c1_escaped(name):
    """U+0080 to U+009F (C2 80 to C2 9F) as "<U+0080>" to "<U+009F>"."""
    return re.sub(rb"\xc2([\x80-\x9f])",
                  lambda m: b"<U+00%02X>" % m.group(1)[0], name)


class Shown:
    """How one destination shows the output: the texts in `texts`; the
    names as bytes (`names` None), or read in code page `names` (UTF-8
    where they are valid UTF-8 with a byte above 0x7F) and shown in UTF-8,
    or (`sjis_names`) a Shift_JIS name in UTF-8; control bytes of names in
    caret form or not, and U+0080 to U+009F escaped on a UTF-8 terminal. A
    redirected Windows run shows a UTF-8 name in its ANSI code page `ansi`
    where each character has a form there."""

    def __init__(self, texts, names=None, carets=True, sjis_names=False,
                 ansi=None):
        self.texts, self.names, self.carets = texts, names, carets
        self.sjis_names, self.ansi = sjis_names, ansi

    def render(self, pieces):
        out = b""
        for piece in pieces:
            if isinstance(piece, str):
                out += piece.encode(self.texts)
                continue
            name = piece
            if isinstance(piece, EucJp):
                # Its UTF-8 form on a UTF-8 terminal or a console; in the
                # ANSI code page on a redirected Windows run where it has a
                # form there; else as stored.
                text = piece.decode("euc_jp")
                if self.sjis_names or self.names:
                    out += text.encode()
                    continue
                if self.ansi:
                    try:
                        out += text.encode(self.ansi)
                        continue
                    except UnicodeEncodeError:
                        pass
                out += piece
                continue
            if self.sjis_names and not h.is_utf8(name):
                name = name.decode("cp932").encode()
            if self.carets:
                name = caret(name)
            if self.names and (name.isascii() or not h.is_utf8(name)):
                name = name.decode(self.names).encode()
            if self.carets and self.texts == "utf-8":
                name = c1_escaped(name)
            if self.ansi and not name.isascii() and h.is_utf8(name):
                try:
                    name = name.decode().encode(self.ansi)
                except UnicodeEncodeError:
                    pass
            out += name
        return h.lines(out)


def raw(locale):
    """A pipe or a file: the exact bytes; on Windows, UTF-8 names in the
    ANSI code page of `locale` where they have a form there."""
    if h.HOST == "posix":
        return Shown("cp932", carets=False)
    return Shown("cp932", carets=False,
                 ansi="cp932" if locale == JA else "cp1252")


UTF8_TERMINAL = Shown("utf-8", sjis_names=True)
SJIS_TERMINAL = Shown("cp932")

# Every locale variable is taken from the environment and set per run.
LOCALE_VARIABLES = h.LOCALE_VARIABLES
JA = {"LANG": "ja_JP.UTF-8"}
C_UTF8 = {"LC_ALL": "C.UTF-8"}

if h.HOST == "posix":
    # The terminal's locale and what it shows: LC_ALL over LANG, as usual.
    TERMINALS = [
        (C_UTF8, UTF8_TERMINAL),
        (JA, UTF8_TERMINAL),
        ({"LC_ALL": "C"}, SJIS_TERMINAL),
        ({"LC_ALL": "C", "LANG": "C.UTF-8"}, SJIS_TERMINAL),
    ]
else:
    # A console: Japanese texts under a Western code page too; names in
    # the encoding they are read in: each name here that is no UTF-8 is
    # Shift_JIS (code page 932 whatever the ANSI code page) or EUC-JP.
    TERMINALS = [
        ({"LC_ALL": "ja_JP.UTF-8"}, Shown("utf-8", "cp932")),
        (C_UTF8, Shown("utf-8", "cp932")),
    ]
LISTED = [SJIS_NAME, UTF8_NAME, TITLE, FORGED, CSI]
RESTORED = [SJIS_FILE, UTF8_NAME]


def locale_missing(env):
    wanted = [v for v in env.values() if v.startswith("ja_JP")]
    if not wanted:
        return False
    listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE,
                            text=True).stdout.split()
    return not {"ja_JP.utf8", "ja_JP.UTF-8"} & set(listed)


def environment(locale):
    env = {k: v for k, v in h.environment().items()
           if k not in LOCALE_VARIABLES}
    env.update(locale)
    return env


def strip_console_noise(out):
    """Wine's console hides the cursor before each write and shows it
    after; only those two sequences are taken out."""
    if h.HOST != "windows":
        return out
    return out.replace(b"\x1b[?25l", b"").replace(b"\x1b[?25h", b"")


def open_terminal():
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def read_terminal(master, deadline, until=None):
    """What the terminal received, up to `until` (bytes) or to the end."""
    out = b""
    while until is None or until not in out:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer has gone
            break
        if not chunk:
            break
        out += chunk
    return out


def start_on_terminal(args, locale, cwd):
    master, slave = open_terminal()
    proc = subprocess.Popen(h.WRAPPER + [h.ULBO] + list(args), cwd=cwd,
                            env=environment(locale), stdin=subprocess.DEVNULL,
                            stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    return master, proc


def run_on_terminal(args, locale, cwd):
    for _ in range(3):
        master, proc = start_on_terminal(args, locale, cwd)
        try:
            out = read_terminal(master, time.monotonic() + 60)
        finally:
            os.close(master)
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        # Under an emulator, a run with no output at all is the emulator
        # failing to start it; every run here writes something.
        if out or not h.WRAPPER:
            break
    return strip_console_noise(out), status


def run_redirected(args, locale, cwd, to_file):
    """Standard output to a pipe, or to a file that is read back."""
    path = cwd + ".out"
    for _ in range(3):
        with open(path, "w+b") as file:
            result = subprocess.run(
                h.WRAPPER + [h.ULBO] + list(args), cwd=cwd,
                env=environment(locale), stdin=subprocess.DEVNULL,
                stdout=file if to_file else subprocess.PIPE,
                stderr=subprocess.DEVNULL, timeout=60)
            file.seek(0)
            out = file.read() if to_file else result.stdout
        # As on the terminal: no output at all is the emulator failing.
        if out or not h.WRAPPER:
            break
    return out, result.returncode


class Terminal(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-terminal-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.listing = self.archive("list.tar", b"".join(
            header(name) for name in LISTED))
        self.restoring = self.archive("x.tar", b"".join(
            header(name, 3) + data(b"abc") for name in RESTORED) +
            # A file where its parent directory would be: refused.
            header(b"nodir", 3) + data(b"abc") + header(b"nodir/" + TITLE))

    def archive(self, name, content):
        path = os.path.join(self.base, name)
        with open(path, "wb") as f:
            f.write(content + bytes(1024))
        return path

    def work(self):
        """A fresh directory to run in."""
        return tempfile.mkdtemp(dir=self.base)

    def cases(self):
        """(what, arguments, status, pieces): pieces are readable texts
        (str) and names (bytes), in the order written."""
        return [
            ("usage", [], 0, [USAGE_TEXT]),
            ("missing archive", ["t", MISSING], 1,
             [MESSAGES["open"], MISSING, "\n", USAGE_TEXT]),
            ("listing", ["t", self.listing], 0,
             [p for name in LISTED for p in (name, " 0" + WHEN)]),
            ("euc-jp names", ["t", self.archive("euc.tar", b"".join(
                header(bytes(name)) for name in EUC_NAMES))], 0,
             [p for name in EUC_NAMES for p in (name, " 0" + WHEN)]),
            ("failing restore", ["x", self.restoring], 1,
             [p for name in RESTORED + [b"nodir"]
              for p in (name, " 3" + WHEN)] +
             [b"nodir/" + TITLE, " 0" + WHEN,
              MESSAGES["create"], b"nodir\\" + TITLE, "\n"]),
        ]

    def test_terminal_shows_texts_for_its_locale_and_names_harmless(self):
        for locale, shown in TERMINALS:
            for what, args, status, pieces in self.cases():
                with self.subTest(locale=locale, case=what):
                    if locale_missing(locale):
                        self.skipTest("the ja_JP.UTF-8 locale is missing; "
                                      "make it with: localedef -i ja_JP "
                                      "-f UTF-8 ja_JP.UTF-8")
                    out, got_status = run_on_terminal(args, locale,
                                                      self.work())
                    self.assertEqual(out, shown.render(pieces))
                    self.assertEqual(got_status, status)

    def test_pipe_and_file_get_the_exact_bytes(self):
        # In the locales that make a terminal show UTF-8.
        cases = self.cases() + [
            ("utf-8 name", ["t", self.archive("u.tar", header(UTF8_NAME))],
             0, [UTF8_NAME, " 0" + WHEN])]
        for locale in (C_UTF8, JA):
            for to_file in (False, True):
                for what, args, status, pieces in cases:
                    with self.subTest(locale=locale, to_file=to_file,
                                      case=what):
                        if locale_missing(locale):
                            self.skipTest("the ja_JP.UTF-8 locale is missing")
                        out, got_status = run_redirected(
                            args, locale, self.work(), to_file)
                        self.assertEqual(out, raw(locale).render(pieces))
                        self.assertEqual(got_status, status)

    @unittest.skipUnless(h.HOST == "posix", "a UTF-8 terminal of Linux")
    def test_sample_archive_reads_on_a_utf8_terminal(self):
        # The README's first command: every name readable, the Shift_JIS
        # one too.
        sample = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "..", "..", "samples", "sample.tar")
        out, status = run_on_terminal(["t", sample], C_UTF8, self.work())
        self.assertEqual([l.split(b" ")[0] for l in out.splitlines()],
                         [n.encode() for n in ("docs/", "docs/readme.txt",
                                               "docs/日本語.txt",
                                               "docs/表示.txt")])
        self.assertEqual(status, 0)

    @unittest.skipUnless(h.HOST == "posix",
                         "a FIFO as the archive needs the POSIX host")
    def test_each_line_reaches_the_terminal_as_it_comes(self):
        fifo = os.path.join(self.base, "slow.tar")
        os.mkfifo(fifo)
        master, proc = start_on_terminal(["t", fifo], C_UTF8, self.work())
        self.addCleanup(os.close, master)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 30
        writer = None
        while writer is None and time.monotonic() < deadline:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                time.sleep(0.05)
        self.assertIsNotNone(writer, "ulbo never opened the archive")
        try:
            os.write(writer, header("first"))
            line = b"first 0" + WHEN.encode()
            # ulbo now waits for the next header, its line not yet ended
            # by the run's end.
            self.assertEqual(read_terminal(master, deadline, until=line),
                             line)
            os.write(writer, header("second") + bytes(1024))
        finally:
            os.close(writer)
        self.assertEqual(read_terminal(master, deadline),
                         b"second 0" + WHEN.encode())
        self.assertEqual(proc.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
