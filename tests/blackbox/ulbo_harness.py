"""Shared pieces of the black-box tests: running the built binary, the
expected texts in readable form, hand-made archive blocks, and what several
test modules use (the extraction and listing directories, host stand-ins,
real writers' archives). No test module imports another.

Environment:
  ULBO          path of the binary under test (set by CTest)
  ULBO_WRAPPER  optional command to run it through, split on spaces (e.g. wine)
  ULBO_NEWLINE  the line end the binary writes: "lf" (default) or "crlf"
  ULBO_HOST     the host the binary was built for: "posix" (default) or
                "windows"; tests of one host's own behaviour check it
"""
import datetime
import hashlib
import io
import os
import random
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import unittest

ULBO = os.environ.get("ULBO", "")
WRAPPER = shlex.split(os.environ.get("ULBO_WRAPPER", ""))
CRLF = os.environ.get("ULBO_NEWLINE", "lf") == "crlf"
HOST = os.environ.get("ULBO_HOST", "posix")


def sjis(text):
    """A readable text as the Shift_JIS bytes the tool writes."""
    return text.encode("cp932")


def lines(data):
    """Expected standard output: LF line ends become the binary's own."""
    return data.replace(b"\n", b"\r\n") if CRLF else data


USAGE = sjis(
    "   使い方 : ulbo <command> <file>\n"
    "<command> : t ... 内容の表示\n"
    "          : x ... 復元\n"
    "   <file> : tarファイルを１つだけ指定\n"
)

MESSAGES = {
    "open": "指定ファイルがオープンできません：",
    "read": "ファイル読み込みでエラーが発生しました",
    "truncated": "ファイルが正しく読み込めません",
    "create": "ファイルが作成できません：",
    "write": "ファイルに正しく書き込めません：",
    "close": "ファイルのクローズに失敗しました：",
    "command": "オプションの指定が違います",
    "unsafe": "カレントディレクトリの外には展開できません：",
    "link": "リンクを作成できませんでした：",
}


def message(key, name=b""):
    """One message line, with the name (bytes) it is about."""
    return sjis(MESSAGES[key]) + name + b"\n"


# With TZ unset ulbo shows the machine's own zone; every run that is not
# about the zone is pinned to UTC, so that the suite passes on a machine in
# any zone. Likewise the POSIX host's locale: in a UTF-8 one, Shift_JIS
# names take their UTF-8 form on disk, so a run not about that is in "C".
# (The Windows host's code page comes from CTest's LC_ALL.)
PINNED_TZ = "UTC0"
LOCALE_VARIABLES = ("LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES")


def environment(tz=PINNED_TZ):
    """The test's environment with TZ set to `tz`, or unset for None."""
    env = dict(os.environ)
    env.pop("TZ", None)
    if tz is not None:
        env["TZ"] = tz
    if HOST == "posix":
        for name in LOCALE_VARIABLES:
            env.pop(name, None)
        env["LC_ALL"] = "C"
    return env


def run(args, cwd=None, env_extra=None, tz=PINNED_TZ, timeout=60, **kwargs):
    """Runs ulbo with `args` (bytes or str each); returns CompletedProcess.

    TZ is `tz`: UTC unless given, unset for None; a variable that
    `env_extra` gives as None is unset."""
    env = environment(tz)
    for name, value in (env_extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    def once():
        return subprocess.run(
            WRAPPER + [ULBO] + list(args),
            cwd=cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            timeout=timeout,
            **kwargs,
        )

    result = once()
    # Under an emulator a run that comes back with no output and either a
    # status ulbo itself never returns (seen once in about a thousand runs
    # under Wine) or Wine's own report that it could not start the program
    # is tried again, twice at most. A fault of ulbo's own repeats and still
    # fails.
    for _ in range(2):
        if not WRAPPER or result.stdout or not (
                result.returncode not in (0, 1) or
                WINE_START_FAILURE in result.stderr):
            break
        result = once()
    return result


# Wine, about once in 10,000 starts, cannot lay out the new process's memory
# (its fixed shared page collides with something already mapped) and exits
# with status 1 before the program runs, saying so on standard error when
# its "virtual" error channel is on (the tests run with
# WINEDEBUG=-all,err+virtual). ulbo never writes to standard error.
WINE_START_FAILURE = b"wine: failed to map the shared user data"


ZERO_BLOCK = bytes(512)

WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")  # weekday() order
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def time_text(seconds, offset=0):
    """The time as the entry line shows it, `offset` seconds east of UTC."""
    t = datetime.datetime(1970, 1, 1) + datetime.timedelta(
        seconds=seconds + offset)
    return "%s %s %02d %02d:%02d:%02d %d" % (
        WEEKDAYS[t.weekday()], MONTHS[t.month - 1], t.day,
        t.hour, t.minute, t.second, t.year)


def tarfile_archive(members, form, encoding="utf-8"):
    """An archive of tarfile's `form` holding (name, mtime, content or None
    for a directory) members, names written in `encoding`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form, encoding=encoding,
                      errors="surrogateescape") as t:
        for name, mtime, content in members:
            info = tarfile.TarInfo(name)
            info.mtime = mtime
            if content is None:
                info.type = tarfile.DIRTYPE
            else:
                info.size = len(content)
            t.addfile(info, None if content is None else io.BytesIO(content))
    return out.getvalue()


def read_as_utf8(member):
    """Whether ulbo reads a tarfile member's name (read by tarfile as UTF-8
    with surrogateescape) as UTF-8: a name that is UTF-8 and not ASCII,
    with or without hdrcharset=BINARY (in an archive of tarfile's UTF-8
    names, no name before it says otherwise)."""
    name = member.name.encode("utf-8", "surrogateescape")
    return not name.isascii() and is_utf8(name)


def is_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def shown_name(member):
    """A tarfile member's name as the entry line shows it (without a
    directory's "/"). On Windows a name read as UTF-8 is shown in the ANSI
    code page (932 here) where each of its characters has a form there, else
    as its UTF-8 bytes; every other name as its bytes."""
    if HOST == "windows" and read_as_utf8(member):
        try:
            return member.name.encode("cp932")
        except UnicodeEncodeError:
            pass
    return member.name.encode("utf-8", "surrogateescape")


def header(name, size=0, mtime=668182029, size_field=None, mtime_field=None,
           typeflag=b"0", mode_field=b"0000644\0", link_name=b""):
    """A ustar header block. `name` is bytes or str; fields may be given raw."""
    if isinstance(name, str):
        name = name.encode()
    block = bytearray(512)
    block[0:len(name[:100])] = name[:100]
    block[100:108] = mode_field
    block[108:116] = b"0000000\0"
    block[116:124] = b"0000000\0"
    block[124:136] = size_field if size_field is not None else b"%011o\0" % size
    block[136:148] = mtime_field if mtime_field is not None else b"%011o\0" % mtime
    block[156:157] = typeflag
    block[157:157 + len(link_name)] = link_name
    block[257:263] = b"ustar\0"
    block[263:265] = b"00"
    block[148:156] = b"        "
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def data(content):
    """File data padded to whole blocks."""
    pad = (-len(content)) % 512
    return content + bytes(pad)


def snapshot(root, leave_out):
    """The tree below `root` apart from `leave_out`, with every entry's
    modification time: a file made and removed again still shows."""
    seen = {}
    root = os.fsencode(root)
    leave_out = os.fsencode(leave_out)
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(here, d) != leave_out]
        for name in [b"."] + dirs + files:
            path = os.path.normpath(os.path.join(here, name))
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            seen[os.path.relpath(path, root)] = (
                stat.S_IFMT(st.st_mode), st.st_mtime_ns, st.st_size, content)
    return seen


# How trees below a directory are compared: every directory as DIR, files
# by content(), links by their target.
DIR = "dir"


def content(data):
    """File bytes as trees hold them: a large file by its length and digest,
    so that a failed comparison does not spend minutes on a diff."""
    if len(data) <= 4096:
        return data
    return ("bytes", len(data), hashlib.sha256(data).hexdigest())


def below(root):
    """(relative path, path, lstat result) for everything below `root`,
    links not followed."""
    for here, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(here, name)
            yield os.path.relpath(path, root), path, os.lstat(path)


def tree(root):
    """Everything below `root`, links not followed: {relative bytes path:
    DIR, content(file bytes), or ("link", target) / ("other", mode)}."""
    found = {}
    for rel, path, st in below(os.fsencode(root)):
        if stat.S_ISLNK(st.st_mode):
            found[rel] = ("link", os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            found[rel] = DIR
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                found[rel] = content(f.read())
        else:
            found[rel] = ("other", stat.S_IFMT(st.st_mode))
    return found


def as_tree(entries):
    """Expected tree from {str or bytes name: DIR or bytes}."""
    return {os.fsencode(k) if isinstance(k, str) else k:
            content(v) if isinstance(v, bytes) else v
            for k, v in entries.items()}


def build_preload(source, directory, name):
    """Compiles C `source` into a library to load with LD_PRELOAD, in
    `directory`; None where there is no C compiler or it fails."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        return None
    path = os.path.join(directory, name + ".c")
    with open(path, "w") as f:
        f.write(source)
    library = os.path.join(directory, name + ".so")
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", library, path,
                            "-ldl"], capture_output=True)
    return library if built.returncode == 0 else None


def preload_env(library, **variables):
    """The environment that loads `library` before ulbo, with `variables`.
    The library is loaded before a sanitizer runtime, which must allow it."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"LD_PRELOAD": library,
           "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
    env.update(variables)
    return env


# Plays another process at the worst moment: right after ulbo has looked at
# the name ULBO_TEST_SWAP through an O_PATH descriptor (openat2 reached
# through syscall(), or openat; found there or not), the name is swapped, once, with
# ULBO_TEST_WITH (renameat2 RENAME_EXCHANGE); or, where ULBO_TEST_MOVE is
# set, ULBO_TEST_WITH is renamed to ULBO_TEST_MOVE. ULBO_TEST_MARK is made
# so the test knows it happened.
SWAP_AFTER_LOOK_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static void after_look(const char* path, int flags) {
    static int done;
    const char* name = getenv("ULBO_TEST_SWAP");
    if (done || name == NULL || (flags & O_PATH) == 0 || strcmp(path, name) != 0)
        return;
    done = 1;
    const char* with = getenv("ULBO_TEST_WITH");
    const char* move = getenv("ULBO_TEST_MOVE");
    int ok = move != NULL
        ? rename(with, move) == 0
        : renameat2(AT_FDCWD, name, AT_FDCWD, with, RENAME_EXCHANGE) == 0;
    if (ok) close(open(getenv("ULBO_TEST_MARK"), O_WRONLY | O_CREAT, 0600));
}

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    static long (*real)(long, ...);
    if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_openat2) {
        const struct open_how* how = (const struct open_how*)a[2];
        after_look((const char*)a[1], (int)how->flags);
    }
    return result;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    int result = real(dir, path, flags, mode);
    after_look(path, flags);
    return result;
}
"""


# What the extraction tests share: an entry's line, data that shows a block
# out of place, the `work` directory beside a sentinel tree, and host faults.
MTIME = 668182029
# The entry line's time text for MTIME in UTC, as the harness pins TZ.
WHEN = b"Tue Mar 05 14:07:09 1991"
ROOT = HOST == "posix" and os.geteuid() == 0
# Compressor: argv reading the archive on stdin and writing the stream.
COMPRESSORS = {
    "gzip": ["gzip", "-c"],
    "pigz": ["pigz", "-c"],
    "bzip2": ["bzip2", "-c"],
    "xz": ["xz", "-c"],
    "lzip": ["lzip", "-c"],
    "zstd": ["zstd", "-q", "-c"],
    "lz4": ["lz4", "-q", "-c"],
    "lzma": ["xz", "--format=lzma", "-c"],
    "lz4-legacy": ["lz4", "-l", "-q", "-c"],
    "lzop": ["lzop", "-c"],
    "compress": ["compress", "-c", "-f"],
}


def line(name, size, when=WHEN):
    if isinstance(name, str):
        name = name.encode()
    return b"%s %d %s\n" % (name, size, when)


def pattern(size, seed=1):
    """Bytes that differ from block to block, so a block lost, repeated or
    out of place shows."""
    return random.Random(seed).randbytes(size)


class ExtractionCase(unittest.TestCase):
    """A fresh `work` directory as the current directory, with `outside/`
    (a directory holding 'secret') and 'sentinel.txt' beside it."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-x-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.work = os.path.join(self.base, "work")
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.work)
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "secret"), "wb") as f:
            f.write(b"untouched\n")
        with open(os.path.join(self.base, "sentinel.txt"), "wb") as f:
            f.write(b"sentinel\n")
        self.archives = tempfile.mkdtemp(prefix="ulbo-x-archives-")
        self.addCleanup(shutil.rmtree, self.archives, ignore_errors=True)
        self.before = snapshot(self.base, self.work)

    def empty_work(self):
        # Emptied, not made anew, so that the directory around it keeps its
        # time.
        for name in os.listdir(self.work):
            path = os.path.join(self.work, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def assert_outside_unchanged(self):
        self.assertEqual(snapshot(self.base, self.work), self.before,
                         "something outside the current directory changed")

    def archive_path(self, content, name="a.tar"):
        path = os.path.join(self.archives, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def extract(self, content, **kwargs):
        result = run(["x", self.archive_path(content)], cwd=self.work,
                     **kwargs)
        self.assert_outside_unchanged()
        return result

    def assert_run(self, result, stdout, status, entries):
        self.assertEqual(result.stdout, lines(stdout))
        self.assertEqual(result.returncode, status)
        self.assertEqual(tree(self.work), as_tree(entries))


# Stands in for a kernel without openat2: the call fails with ENOSYS, and a
# mark is left so the test knows the stand-in was reached at all.
NO_OPENAT2_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        const char* mark = getenv("ULBO_TEST_MARK");
        if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT, 0600));
        errno = ENOSYS;
        return -1;
    }
    static long (*real)(long, ...);
    if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
"""


class NoOpenat2Shim:
    """For a test class: builds the stand-in that takes openat2 away once,
    as `shim` (None where there is no C compiler)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shim_dir = tempfile.mkdtemp(prefix="ulbo-x-shim-")
        cls.shim = build_preload(NO_OPENAT2_SOURCE, cls.shim_dir, "no_openat2")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)
        super().tearDownClass()


def limit_file_size(limit, on_signal):
    def apply():
        signal.signal(signal.SIGXFSZ, on_signal)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def in_namespace(case, script, *args, env=None, timeout=60):
    """Runs `script` (sh) as root in a mount and UTS namespace of its own;
    its exit status 97 means its set-up failed. Skips where that cannot be
    done."""
    if not ROOT:
        case.skipTest("mounts need root (in a private mount namespace)")
    unshare = shutil.which("unshare")
    if unshare is None:
        case.skipTest("unshare is not installed")
    environment = {k: v for k, v in os.environ.items() if k != "TZ"}
    environment.update(env or {})
    result = subprocess.run(
        [unshare, "-m", "-u", "--propagation", "private", "sh", "-c", script,
         "sh"] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, timeout=timeout, env=environment)
    if result.returncode == 97 or result.stderr.startswith(b"unshare:"):
        case.skipTest("no private mount namespace here: %s" %
                      result.stderr.decode(errors="replace").strip())
    return result


def describe(root):
    """{name: (kind, contents or target, bits, time)} below `root`, and the
    sets of names that are one file."""
    found = {}
    inodes = {}
    for rel, path, st in below(root):
        if stat.S_ISLNK(st.st_mode):
            found[rel] = ("link", os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            found[rel] = ("dir", None, stat.S_IMODE(st.st_mode))
        else:
            # Times in whole seconds: a fraction is dropped.
            with open(path, "rb") as f:
                found[rel] = ("file", content(f.read()),
                              stat.S_IMODE(st.st_mode), int(st.st_mtime))
            inodes.setdefault(st.st_ino, set()).add(rel)
    return found, sorted(sorted(names) for names in inodes.values()
                         if len(names) > 1)


def eucjp_archive(mtime=MTIME):
    # As Japanese Unix tools wrote names: kana, kanji, a directory. 漢字
    # fits EUC-JP alone; カタカナ and 表 (C9 BD) fit Shift_JIS (and UTF-8) as
    # well, and are read as the names before them were.
    return tarfile_archive([("漢字", mtime, None), ("漢字/カタカナ.txt", mtime, b"k"),
                              ("表.txt", mtime, b"h")], tarfile.GNU_FORMAT,
                             encoding="euc_jp")


def bsdtar_archive():
    """bsdtar run in a C locale, as cron jobs and containers run it: UTF-8
    names marked hdrcharset=BINARY, times MTIME. None without bsdtar."""
    if shutil.which("bsdtar") is None:
        return None
    with tempfile.TemporaryDirectory(prefix="ulbo-bsdtar-") as base:
        source = os.path.join(base, "source")
        os.makedirs(os.path.join(source, "日本語フォルダ"))
        for name, content in (("日本語フォルダ/ﾃｽﾄ.txt", b"t"), ("café.txt", b"c")):
            with open(os.path.join(source, name), "wb") as f:
                f.write(content)
        for name in ("日本語フォルダ/ﾃｽﾄ.txt", "café.txt", "日本語フォルダ"):
            os.utime(os.path.join(source, name), (MTIME, MTIME))
        target = os.path.join(base, "bsdtar.tar")
        subprocess.run(["bsdtar", "-cf", target, "日本語フォルダ", "café.txt"],
                       cwd=source, check=True, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, LC_ALL="C"))
        with open(target, "rb") as f:
            content = f.read()
    # What makes the case: the names are marked, not declared UTF-8.
    assert b"hdrcharset=BINARY" in content
    return content


# What the tests of real writers' archives share: a base directory beside
# `outside/secret`, and `tar xf` and `ulbo x` under the umask of a user.
WRITER_UMASK = 0o022


def have(tool):
    return shutil.which(tool) is not None


def with_umask():
    os.umask(WRITER_UMASK)


class WriterCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-links-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "secret"), "wb") as f:
            f.write(b"untouched\n")

    def fresh(self, name):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        return path

    def tar_x(self, archive, where, *options):
        subprocess.run(["tar", "xf", archive, "--no-same-permissions",
                        "--no-same-owner", *options], cwd=where, check=True,
                       preexec_fn=with_umask, stdin=subprocess.DEVNULL)

    def ulbo_x(self, archive, where):
        return run(["x", archive], cwd=where, preexec_fn=with_umask, timeout=300)


class ArchiveFiles(unittest.TestCase):
    """A private directory for the archives a listing test writes."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="ulbo-listing-")
        self.dir = self._dir.name
        self.addCleanup(self._dir.cleanup)

    def write(self, content, name="a.tar"):
        path = os.path.join(os.fsencode(self.dir), os.fsencode(name))
        with open(path, "wb") as f:
            f.write(content)
        return path

    def assertRun(self, args, out, status, **kwargs):
        result = run(args, **kwargs)
        self.assertEqual(result.stdout, lines(out))
        self.assertEqual(result.returncode, status)
        self.assertEqual(result.stderr, b"")

    def assertListing(self, archive, out, status=0, tz=PINNED_TZ):
        self.assertRun(["t", self.write(archive)], out, status, tz=tz)


# Trees that the writers' tests (extended headers, compressed input) make
# and archive with real tools.
T = 668182029  # Tue Mar 05 14:07:09 1991 UTC

# A path of 226 bytes in deep directories, which ustar can still split
# between its prefix and name fields. The Windows host takes paths of up to
# 32,767 characters, but Wine cannot report the final path of a file once
# the whole path (the current directory's included) passes about 259
# characters, and then the file is refused; under Wine the path has 195
# bytes.
LEVELS = 6 if HOST == "posix" else 5
DEEP = ("proj/deep/" + "/".join(c * 30 for c in "abcdef"[:LEVELS]) + "/"
        + "z" * 26 + ".txt")
# One component of 120 bytes: only GNU long names and pax records hold it.
LONG_COMPONENT = "wide/" + "w" * 116 + ".txt"

# (path, mtime, content or None for a directory). Directories come before
# what they hold; their times are set last.
ASCII_TREE = [
    ("proj", T, None),
    ("proj/empty", T + 1, b""),
    ("proj/big.bin", T + 2.75, random.Random(9).randbytes(70000)),
    ("proj/deep", T + 3, None),
] + [
    (DEEP[:DEEP.index("/", 10 + 31 * i) if i < LEVELS else len(DEEP)],
     T + 4 + i, None if i < LEVELS else b"deep\n")
    for i in range(LEVELS + 1)
]
# In code page 932 the last UTF-8 byte of 語 and of ブ (0x9E, 0x96) is a
# lead byte that would take the "/" after it, and that of 行 (0x8C) the ".".
JAPANESE_TREE = [
    ("proj/日本語", T + 20, None),
    ("proj/日本語/ファイル.txt", T + 21, "日本語のテキスト\n".encode()),
    ("proj/表示.txt", T + 22, b"hyouji\n"),
    ("proj/サブ", T + 23, None),
    ("proj/サブ/メモ.md", T + 24, "メモ\n".encode()),
    ("proj/実行.sh", T + 25, b"#!/bin/sh\n"),
]
WIDE_TREE = [
    ("wide", T + 30, None),
    (LONG_COMPONENT, T + 31, b"wide\n"),
]


def make_tree(root, members):
    for name, _, content in members:
        path = os.path.join(root, name)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(content)
    # Directories last, since writing into them changes their times.
    for name, mtime, content in sorted(members, key=lambda m: m[2] is None):
        ns = int(mtime * 10 ** 9)
        os.utime(os.path.join(root, name), ns=(ns, ns))
