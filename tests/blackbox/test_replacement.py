"""ulbo x over files that already exist (POSIX host): the new contents take
the old file's place only once complete; a run that stops before leaves the
old file exactly as it was and nothing of the new one; what may not be
replaced (mounts, a file whose name the directory does not let go, objects
swapped in by a racing process) is never opened or written; the old file is
never opened for writing at all; and so under what the host may do to the
run: a limit on threads or descriptors, a nearly full disk, a power cut, a
signal at an unlucky moment.

Each case runs in the `work` directory of ExtractionCase, beside the sentinel
tree that extract() checks afterwards."""
import gzip
import os
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import ulbo_harness as h
from ulbo_harness import (DIR, ExtractionCase, as_tree, data, header,
                          in_namespace, limit_file_size, line, lines, message,
                          pattern, tree)

POSIX = h.HOST == "posix"
ROOT = h.ROOT
OLD = b"PRECIOUS-OLD-CONTENT"
NOBODY = 65534
UMASK = os.umask(0)
os.umask(UMASK)

# Fails every read() and pread() of a descriptor above 2 once
# ULBO_TEST_FAIL_AFTER bytes have been read from them, as a disk that stops
# answering does.
FAILING_READ_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static long long done;

// How much of `count` may still be read; -1 once the limit is reached.
static long long allowed(int fd, size_t count) {
    const char* limit = getenv("ULBO_TEST_FAIL_AFTER");
    if (limit == NULL || fd <= 2) return (long long)count;
    long long left = atoll(limit) - done;
    if (left <= 0) return -1;
    return (long long)count > left ? left : (long long)count;
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    long long n = allowed(fd, count);
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    ssize_t got = real(fd, buffer, (size_t)n);
    if (got > 0 && fd > 2) done += got;
    return got;
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL) real = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    long long n = allowed(fd, count);
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    ssize_t got = real(fd, buffer, (size_t)n, offset);
    if (got > 0 && fd > 2) done += got;
    return got;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return pread64(fd, buffer, count, offset);
}
"""


@unittest.skipUnless(POSIX, "the POSIX host's replacement")
class Replacement(ExtractionCase):
    def put(self, name, content=OLD, mode=0o640):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def assert_kept(self, names):
        """Only `names` in work (no temporary file left), each with the
        contents and bits put there."""
        self.assertEqual(sorted(os.listdir(self.work)), sorted(names))
        for name, (content, mode) in names.items():
            path = os.path.join(self.work, name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, name)

    def test_complete_replacement_keeps_the_bits_and_other_names(self):
        self.put("f", mode=0o640)
        self.put("script", b"#!/bin/sh\n", 0o755)
        self.put("a", b"linked", 0o600)
        os.link(os.path.join(self.work, "a"), os.path.join(self.work, "b"))
        self.put("given", mode=0o644)
        new_f = pattern(600_000)
        # A mode field that reads as no number leaves the old file's bits;
        # one that does gives its own, under the umask.
        no_mode = bytes(8)
        result = self.extract(
            header("f", len(new_f), mode_field=no_mode) + data(new_f) +
            header("script", 3, mode_field=no_mode) + data(b"new") +
            header("a", 2, mode_field=no_mode) + data(b"AA") +
            header("given", 1, mode_field=b"0000601\0") + data(b"g") +
            bytes(1024))
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("f", len(new_f)) + line("script", 3) +
                                line("a", 2) + line("given", 1)), 0))
        # The other hard-linked name keeps the old file.
        self.assert_kept({"f": (new_f, 0o640), "script": (b"new", 0o755),
                          "a": (b"AA", 0o600), "b": (b"linked", 0o600),
                          "given": (b"g", 0o601 & ~UMASK)})

    def test_many_replacements_leave_only_the_new_files(self):
        # The old files are let go beside the run: under any descriptor
        # limit every one is replaced, and no name of theirs is left.
        names = ["f%03d" % i for i in range(300)]
        archive = b"".join(header(n, 5) + data(b"new%02d" % (i % 100))
                           for i, n in enumerate(names)) + bytes(1024)
        expected = lines(b"".join(line(n, 5) for n in names))
        for limit in (None, 20):
            with self.subTest(descriptors=limit):
                self.empty_work()
                for n in names:
                    self.put(n, OLD * 100, 0o600)
                how = {}
                if limit is not None:
                    how["preexec_fn"] = lambda: resource.setrlimit(
                        resource.RLIMIT_NOFILE, (limit, limit))
                result = self.extract(archive, **how)
                self.assertEqual((result.stdout, result.returncode),
                                 (expected, 0))
                self.assert_kept({n: (b"new%02d" % (i % 100), 0o644 & ~UMASK)
                                  for i, n in enumerate(names)})

    def test_a_run_that_stops_inside_keeps_the_old_file(self):
        shim_dir = tempfile.mkdtemp(prefix="ulbo-x-read-")
        self.addCleanup(shutil.rmtree, shim_dir, ignore_errors=True)
        shim = h.build_preload(FAILING_READ_SOURCE, shim_dir, "failing_read")
        new = pattern(600_000, 5)
        entry = header("f", len(new)) + data(new) + header("g", 1) + data(b"g")
        head = line("f", len(new))
        cases = [
            # what stops it, archive, run arguments, expected outputs
            ("archive cut at 70,000", entry[:70_000], {},
             [head + message("truncated")]),
            ("read error at 70,000", entry, {"env_extra": h.preload_env(
                shim, ULBO_TEST_FAIL_AFTER="70000")} if shim else None,
             [head + message("read")]),
            ("file-size limit of 100,000", entry, {
                "preexec_fn": limit_file_size(100_000, signal.SIG_DFL)},
             [head + message("write", b"f"), head + message("close", b"f")]),
        ]
        for label, archive, how, expected in cases:
            with self.subTest(label):
                if how is None:
                    self.skipTest("no C compiler to build the read stand-in")
                self.empty_work()
                self.put("f", mode=0o640)
                result = self.extract(archive, **how)
                self.assertIn(result.stdout, [lines(e) for e in expected])
                self.assertEqual(result.returncode, 1)
                self.assert_kept({"f": (OLD, 0o640)})

    def test_full_file_system_keeps_the_old_file(self):
        # A tmpfs of 512 KiB on `work`, the old file on it; the copy of what
        # was left is made before the mount goes away.
        copy = os.path.join(self.archives, "copy")
        script = ('mount -t tmpfs -o size=524288 ulbo-test "$1" || exit 97\n'
                  'cd "$1" && printf %s "$5" > f && chmod 640 f || exit 97\n'
                  '"$2" x "$3"; status=$?\n'
                  'cp -a . "$4" || exit 98\n'
                  'exit $status\n')
        for size in (600_000, 16 * 1024 * 1024):
            with self.subTest(size=size):
                shutil.rmtree(copy, ignore_errors=True)
                new = pattern(size, 13)
                archive = self.archive_path(header("f", size) + data(new) +
                                            header("g", 1) + data(b"g"))
                result = in_namespace(self, script, self.work, h.ULBO,
                                      archive, copy, OLD.decode())
                self.assert_outside_unchanged()
                self.assertEqual(tree(self.work), {},
                                 "the tmpfs was not where ulbo wrote")
                self.assertIn(result.stdout,
                              [lines(line("f", size) + message(m, b"f"))
                               for m in ("write", "close")])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(tree(copy), as_tree({"f": OLD}))
                self.assertEqual(stat.S_IMODE(os.stat(
                    os.path.join(copy, "f")).st_mode), 0o640)

    def run_as(self, user):
        """How to run ulbo as `user` ("this user" or "another user", which
        root plays as nobody, in a work directory of nobody's own)."""
        if user == "this user":
            return {}
        if not ROOT:
            self.skipTest("another user needs root to become it")
        os.chmod(self.base, 0o755)
        os.chmod(self.archives, 0o755)
        for name in os.listdir(self.archives):
            os.chmod(os.path.join(self.archives, name), 0o644)
        os.chown(self.work, NOBODY, NOBODY)

        def as_nobody():
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        return {"preexec_fn": as_nobody}

    def test_x_twice_over_its_own_output_with_a_read_only_file(self):
        # For any user, not root alone: the directory's rights decide, as
        # they do for GNU tar and mv, never the old file's own bits.
        archive = (header("ro/", mode_field=b"0000755\0") +
                   header("ro/f", 3, mode_field=b"0000444\0") + data(b"new") +
                   header("f", 3, mode_field=b"0000444\0") + data(b"top") +
                   header("g", 1) + data(b"g") + bytes(1024))
        expected = lines(line("ro/", 0) + line("ro/f", 3) + line("f", 3) +
                         line("g", 1))
        for user in ("this user", "another user"):
            with self.subTest(user):
                self.empty_work()
                path = self.archive_path(archive)
                how = self.run_as(user)
                inodes = []
                for turn in (1, 2):
                    result = h.run(["x", path], cwd=self.work, **how)
                    self.assertEqual((result.stdout, result.returncode),
                                     (expected, 0), "run %d" % turn)
                    self.assertEqual(sorted(os.listdir(self.work)),
                                     ["f", "g", "ro"], "run %d" % turn)
                    self.assertEqual(os.listdir(os.path.join(self.work, "ro")),
                                     ["f"])
                    inodes.append(os.stat(os.path.join(self.work, "f")).st_ino)
                    for name, content in (("ro/f", b"new"), ("f", b"top")):
                        full = os.path.join(self.work, name)
                        with open(full, "rb") as f:
                            self.assertEqual(f.read(), content)
                        self.assertEqual(stat.S_IMODE(os.stat(full).st_mode),
                                         0o444)
                self.assertNotEqual(inodes[0], inodes[1],
                                    "the second run did not replace f")

    def test_what_the_directory_does_not_let_go_stays_refused(self):
        # A read-only file whose name this user may not change: the create
        # message before anything is written, the file as it was, nothing
        # left beside it. In a sticky directory the user's own file still
        # goes.
        def unwritable(d):
            os.chmod(d, 0o555)
            return "another user" if ROOT else "this user"

        def sticky(d):
            os.chmod(d, 0o1777)
            own = os.path.join(d, "own")
            with open(own, "wb") as f:
                f.write(OLD)
            os.chmod(own, 0o444)
            os.chown(own, NOBODY, NOBODY)
            return "another user"

        def immutable(d):
            if not ROOT:
                self.skipTest("chattr +i needs root")
            made = subprocess.run(["chattr", "+i", os.path.join(d, "f")],
                                  capture_output=True)
            if made.returncode != 0:
                self.skipTest("no immutable files here: %r" % made.stderr)
            self.addCleanup(subprocess.run,
                            ["chattr", "-i", os.path.join(d, "f")])
            return "this user"

        for label, make in (("directory the user may not write", unwritable),
                            ("sticky directory, another user's file", sticky),
                            ("immutable file", immutable)):
            with self.subTest(label):
                self.empty_work()
                d = os.path.join(self.work, "d")
                os.mkdir(d)
                self.addCleanup(os.chmod, d, 0o755)
                self.put("d/f", mode=0o444)
                user = make(d)
                names = ["own", "f"] if make is sticky else ["f"]
                path = self.archive_path(b"".join(
                    header("d/" + n, 3) + data(b"new") for n in names) +
                    header("g", 1) + data(b"g") + bytes(1024))
                result = h.run(["x", path], cwd=self.work,
                               **self.run_as(user))
                self.assertEqual(result.stdout, lines(b"".join(
                    line("d/" + n, 3) for n in names) +
                    message("create", b"d\\f")))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(sorted(os.listdir(d)), sorted(names))
                with open(os.path.join(d, "f"), "rb") as f:
                    self.assertEqual(f.read(), OLD)
                if make is sticky:
                    with open(os.path.join(d, "own"), "rb") as f:
                        self.assertEqual(f.read(), b"new")

    def test_the_old_file_is_never_opened_for_writing(self):
        # Seen by strace: every open for writing makes a new file (O_EXCL
        # or O_TMPFILE), never the old one through /proc/self/fd.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        self.put("f", mode=0o444)
        self.put("a", mode=0o644)
        os.link(os.path.join(self.work, "a"), os.path.join(self.work, "b"))
        path = self.archive_path(header("f", 3) + data(b"new") +
                                 header("a", 2) + data(b"AA") + bytes(1024))
        log = os.path.join(self.archives, "strace.log")
        result = subprocess.run(
            [strace, "-f", "-qq", "-o", log, "-e",
             "trace=open,openat,openat2,creat,truncate", h.ULBO, "x", path],
            cwd=self.work, env=h.environment(), capture_output=True)
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("f", 3) + line("a", 2)), 0))
        with open(log) as f:
            calls = f.read().splitlines()
        opens = [c for c in calls if "open" in c]
        self.assertTrue(any("O_TMPFILE" in c for c in opens), calls)
        for call in calls:
            writes = "O_WRONLY" in call or "O_RDWR" in call
            self.assertFalse(writes and "O_EXCL" not in call and
                             "O_TMPFILE" not in call, call)
            self.assertNotIn("truncate", call.split("(")[0])
        self.assert_kept({"f": (b"new", 0o644 & ~UMASK),
                          "a": (b"AA", 0o644 & ~UMASK), "b": (OLD, 0o644)})

    def test_a_leased_file_is_replaced_and_the_lease_kept(self):
        # Another process's lease guards what it reads from its open file:
        # the rename never touches that file, so the lease is not broken
        # and nothing waits; its holder keeps the old contents, the name
        # has the new ones, as after mv.
        path = self.put("f", b"held\n", 0o644)
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path],
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.stdout.close)
        said = holder.stdout.readline()
        if said != b"held\n":
            holder.stdin.close()
            self.skipTest("cannot take a lease here: %r" % said)
        started = time.monotonic()
        result = self.extract(header("f", 3) + data(b"new") + bytes(1024))
        took = time.monotonic() - started
        holder.stdin.close()
        self.assertEqual(holder.stdout.read(), b"kept held\n")
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("f", 3)), 0))
        self.assertLess(took, 2.0, "the run waited on the lease")
        self.assert_kept({"f": (b"new", 0o644 & ~UMASK)})


# Takes a read lease on the file it is given and says "held"; when its
# standard input closes, says whether the lease was broken meanwhile (a
# SIGIO came) and what its own descriptor reads.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys
broken = []
signal.signal(signal.SIGIO, lambda *_: broken.append(1))
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
except OSError as e:
    print("no lease:", e, flush=True)
    sys.exit()
print("held", flush=True)
sys.stdin.read()
sys.stdout.buffer.write(b"broken " if broken else b"kept ")
sys.stdout.buffer.write(os.pread(fd, 100, 0))
"""


@unittest.skipUnless(POSIX, "mounts and procfs are Linux's")
class Mounts(ExtractionCase):
    """What another mount puts below the current directory is never
    written (as root, in a private mount namespace)."""

    def test_procfs_file_is_not_written(self):
        # A host name of the namespace's own, so that a fault changes only
        # that.
        record = os.path.join(self.archives, "hostname")
        script = ('hostname ulbo-before || exit 97\n'
                  'cd "$1" && mkdir proc && mount -t proc proc proc '
                  '|| exit 97\n'
                  '"$2" x "$3"; status=$?\n'
                  'hostname > "$4"\n'
                  'umount proc\n'
                  'exit $status\n')
        name = "proc/sys/kernel/hostname"
        archive = self.archive_path(header(name, 6) + data(b"pwned\n"))
        result = in_namespace(self, script, self.work, h.ULBO, archive, record)
        self.assertEqual(result.stdout, lines(line(name, 6) + message(
            "create", name.replace("/", "\\").encode())))
        self.assertEqual(result.returncode, 1)
        with open(record, "rb") as f:
            self.assertEqual(f.read(), b"ulbo-before\n")

    def test_file_bind_mounted_below_is_not_written(self):
        # The mount root is a file of this very file system.
        script = ('cd "$1" && : > bound && '
                  'mount --bind "$2" bound || exit 97\n'
                  '"$3" x "$4"; status=$?\n'
                  'umount bound\n'
                  'exit $status\n')
        archive = self.archive_path(header("bound", 3) + data(b"abc"))
        result = in_namespace(self, script, self.work,
                              os.path.join(self.outside, "secret"), h.ULBO,
                              archive)
        self.assert_outside_unchanged()
        self.assertEqual(result.stdout, lines(line("bound", 3) +
                                              message("create", b"bound")))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(tree(self.work), {b"bound": b""})


def run_here(case, content, **kwargs):
    """x of `content` in the case's work directory, without the check that
    nothing outside changed (a racer there changes it)."""
    return h.run(["x", case.archive_path(content)], cwd=case.work, **kwargs)


def wait_until_blocked(pid):
    """Whether process `pid` came to wait in its open of a FIFO for the
    other end, within a few seconds."""
    for _ in range(500):
        try:
            with open("/proc/%d/wchan" % pid) as f:
                if f.read() == "wait_for_partner":
                    return True
        except OSError:
            return False
        time.sleep(0.01)
    return False


@unittest.skipUnless(POSIX, "openat2, FIFOs and renameat2 are Linux's")
class RacingProcess(ExtractionCase):
    """Another process swaps a FIFO in right after ulbo has looked at the
    name (the stand-in of the harness plays it, once, at that moment)."""

    @classmethod
    def setUpClass(cls):
        cls.shim_dir = tempfile.mkdtemp(prefix="ulbo-x-swap-")
        cls.shim = h.build_preload(h.SWAP_AFTER_LOOK_SOURCE, cls.shim_dir,
                                   "swap")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def fifo_outside(self, inside_name):
        """A FIFO outside with a second name inside."""
        fifo = os.path.join(self.outside, "fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        os.link(fifo, os.path.join(self.work, inside_name))
        return fifo

    def swap_env(self, **names):
        if self.shim is None:
            self.skipTest("no C compiler to build the swap stand-in")
        self.mark = os.path.join(self.archives, "swapped")
        return h.preload_env(self.shim, ULBO_TEST_MARK=self.mark, **names)

    def assert_swapped(self):
        if not os.path.exists(self.mark):
            self.skipTest("the name was not looked at through openat2 or "
                          "openat; the stand-in cannot swap it")

    def test_fifo_put_under_a_dangling_link_is_not_opened(self):
        # A writer outside waits for the FIFO's reader: anything that opens
        # it for reading lets the writer go; opening it for writing would
        # not wait (the writer's side is taken) but shows on the FIFO too.
        os.symlink("target", os.path.join(self.work, "ln"))
        fifo = self.fifo_outside("other")
        writer = subprocess.Popen(
            [sys.executable, "-c", "import sys; open(sys.argv[1], 'wb')", fifo])
        self.addCleanup(writer.wait, 10)
        # The writer goes once the test is over, by a reader of the test's.
        self.addCleanup(lambda: os.close(os.open(fifo, os.O_RDONLY |
                                                 os.O_NONBLOCK)))
        if not wait_until_blocked(writer.pid):
            self.skipTest("cannot see the writer wait for the FIFO's reader")
        self.before = h.snapshot(self.base, self.work)
        result = self.extract(header("ln", 5) + data(b"hello") + bytes(1024),
                              env_extra=self.swap_env(
                                  ULBO_TEST_SWAP="ln", ULBO_TEST_WITH="other",
                                  ULBO_TEST_MOVE="target"))
        self.assert_swapped()
        with self.assertRaises(subprocess.TimeoutExpired,
                               msg="the FIFO was opened for reading"):
            writer.wait(0.2)
        fifo_inside = ("other", stat.S_IFIFO)
        self.assertIn((result.returncode, tree(self.work)), [
            (1, {b"ln": ("link", b"target"), b"target": fifo_inside}),
            (0, {b"ln": b"hello", b"target": fifo_inside})])

    def test_what_is_swapped_in_after_the_look_is_renamed_over(self):
        # Right after ulbo has looked at the regular file "f", a racer puts
        # something else under the name. The old file is never opened, so
        # nothing is reached through what was swapped in: a link to a file
        # outside, or a second name of it, gives way to the new file by the
        # rename; a directory refuses it (the close message, as the data
        # was written), with nothing left beside it.
        secret = os.path.join(self.outside, "secret")
        cases = [
            ("link to a file outside",
             lambda other: os.symlink(secret, other),
             0, lines(line("f", 5)), b"hello"),
            ("second name of a file outside",
             lambda other: os.link(secret, other),
             0, lines(line("f", 5)), b"hello"),
            ("directory", os.mkdir, 1,
             lines(line("f", 5) + message("close", b"f")), DIR),
        ]
        for label, make, status, stdout, now in cases:
            with self.subTest(label):
                self.empty_work()
                with open(os.path.join(self.work, "f"), "wb") as f:
                    f.write(b"old")
                make(os.path.join(self.work, "other"))
                self.before = h.snapshot(self.base, self.work)
                result = self.extract(
                    header("f", 5) + data(b"hello") + bytes(1024),
                    env_extra=self.swap_env(ULBO_TEST_SWAP="f",
                                            ULBO_TEST_WITH="other"))
                self.assert_swapped()
                self.assertEqual((result.stdout, result.returncode),
                                 (stdout, status))
                found = tree(self.work)
                self.assertEqual(found[b"f"], now)
                self.assertEqual(sorted(found), [b"f", b"other"])

    def test_a_directory_moved_outside_meanwhile_gets_nothing(self):
        # Right after ulbo has looked at "d/f", a racer moves "d" outside.
        # The directory must be looked for again by its name before the new
        # file is named: the close message, f as it was, nothing left
        # anywhere, nothing renamed in the moved directory outside.
        os.mkdir(os.path.join(self.work, "d"))
        with open(os.path.join(self.work, "d", "f"), "wb") as f:
            f.write(b"old")
        moved = os.path.join(self.outside, "d")
        self.addCleanup(shutil.rmtree, moved, ignore_errors=True)
        result = run_here(self, header("d/f", 5) + data(b"hello") +
                          header("g", 1) + data(b"g") + bytes(1024),
                          env_extra=self.swap_env(ULBO_TEST_SWAP="f",
                                                  ULBO_TEST_WITH="d",
                                                  ULBO_TEST_MOVE=moved))
        self.assert_swapped()
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("d/f", 5) + message("close", b"d\\f")),
                          1))
        self.assertEqual(tree(moved), {b"f": b"old"})
        self.assertEqual(tree(self.work), {})

    def test_without_proc_the_looked_at_file_is_replaced(self):
        # No /proc (a tmpfs over it, in a namespace of its own): the file
        # that was looked at cannot be reopened through its descriptor. A
        # FIFO with a reader outside takes its name before the new file is
        # renamed in; the FIFO is never opened.
        with open(os.path.join(self.work, "obj"), "wb") as f:
            f.write(b"old")
        fifo = self.fifo_outside("other")
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.before = h.snapshot(self.base, self.work)
        archive = self.archive_path(header("obj", 5) + data(b"hello") +
                                    bytes(1024))
        env = self.swap_env(ULBO_TEST_SWAP="obj", ULBO_TEST_WITH="other")
        result = in_namespace(
            self, 'mount -t tmpfs none /proc || exit 97\n'
                  'cd "$1" && exec "$2" x "$3"\n',
            self.work, h.ULBO, archive, env=env)
        if b"ASan runtime does not come first" in result.stderr:
            self.skipTest("the sanitizer runtime cannot check its place "
                          "among the preloaded libraries without /proc")
        self.assert_outside_unchanged()
        self.assert_swapped()
        events = select.poll()
        events.register(reader, select.POLLIN)
        self.assertEqual(events.poll(0), [], "the FIFO was opened")
        self.assertEqual(result.stdout, lines(line("obj", 5)))
        self.assertEqual(result.returncode, 0)
        # Nothing but the new file and the old one under its other name.
        self.assertEqual(tree(self.work), {b"obj": b"hello",
                                           b"other": b"old"})


def one_cpu():
    """A CPU this process may run on, for a run that is to have one."""
    return min(os.sched_getaffinity(0))


@unittest.skipUnless(POSIX, "the POSIX host's threads")
class ThreadLimit(ExtractionCase):
    """Where no thread can be started (RLIMIT_NPROC reached, a container's
    pids limit), a run still ends with a defined output and status: the
    threads are a help, never a condition."""

    def run_limited(self, args):
        # The limit counts the user's processes, which root escapes: root
        # runs as nobody, in a directory nobody may write.
        os.chmod(self.base, 0o755)
        os.chmod(self.work, 0o777)
        os.chmod(self.archives, 0o755)
        for name in os.listdir(self.archives):
            os.chmod(os.path.join(self.archives, name), 0o644)

        def limited():
            if ROOT:
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        return h.run(args, cwd=self.work, preexec_fn=limited)

    def test_replacing_a_file_without_threads(self):
        # Guards a fault found by review: a thread that cannot be started
        # must not abort the run after the file is replaced; the old file
        # is let go at once and the line shown.
        path = os.path.join(self.work, "f")
        with open(path, "wb") as f:
            f.write(OLD)
        os.chmod(path, 0o666)
        self.archive_path(header("f", 3) + data(b"new") + header("g", 1) +
                          data(b"g") + bytes(1024))
        result = self.run_limited(["x", os.path.join(self.archives, "a.tar")])
        self.assertEqual(result.stderr, b"")
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("f", 3) + line("g", 1)), 0))
        self.assertEqual(tree(self.work), {b"f": b"new", b"g": b"g"})

    def test_compressed_archive_without_threads(self):
        # The stream is read and decoded on the run's own thread: larger
        # than the buffers, so that it takes many turns, listed and
        # restored.
        contents = {"f%d" % i: pattern(300_000, i) for i in range(3)}
        plain = b"".join(header(n, len(c)) + data(c)
                         for n, c in contents.items()) + bytes(1024)
        self.archive_path(gzip.compress(plain), "a.tar.gz")
        expected = lines(b"".join(line(n, len(c)) for n, c in contents.items()))
        for command in ("t", "x"):
            with self.subTest(command):
                result = self.run_limited([command, os.path.join(
                    self.archives, "a.tar.gz")])
                self.assertEqual(result.stderr, b"")
                self.assertEqual((result.stdout, result.returncode),
                                 (expected, 0))
        self.assertEqual(tree(self.work), as_tree(contents))


@unittest.skipUnless(POSIX, "tmpfs and namespaces are Linux's")
class NearlyFullDisk(ExtractionCase):
    def test_each_replacement_that_fits_after_the_old_one_is_made(self):
        # Files on a tmpfs with room for them all and one more: each new one
        # fits once the old one it replaces is freed, which a closing thread
        # may do later: a write that finds the disk full must wait for the
        # closers and try once more (on one CPU, the closers come last).
        # Small and large old files alike (a large one is held back too).
        # With one inode to spare, the making of each new file (and of its
        # name) waits for the closers likewise.
        if shutil.which("taskset") is None:
            self.skipTest("taskset is not installed")
        for names, size, room in (("abcdefgh", 1000 * 1024, "size=9300k"),
                                  ("abcd", 3 << 20, "size=16000k"),
                                  ("abcdefgh", 4096, "nr_inodes=10")):
            with self.subTest(size=size):
                self.one_full_disk(names, size, room)

    def one_full_disk(self, names, size, room):
        archive = self.archive_path(b"".join(
            header(n, size) + data(n.encode() * size) for n in names) +
            bytes(1024))
        script = ('mount -t tmpfs -o %s ulbo-test "$1" || exit 97\n'
                  'cd "$1" || exit 97\n'
                  'for n in %s; do '
                  'head -c %d /dev/zero > $n || exit 97; done\n'
                  'taskset -c "$4" "$2" x "$3"; status=$?\n'
                  'ls -a . | grep -c "^\\.ulbo-"\n'
                  'exit $status\n' % (room, " ".join(names), size))
        for attempt in range(3):
            result = in_namespace(self, script, self.work, h.ULBO, archive,
                                  str(one_cpu()))
            expected = lines(b"".join(line(n, size) for n in names))
            self.assertEqual((result.stdout, result.returncode),
                             (expected + b"0\n", 0), "attempt %d" % attempt)


@unittest.skipUnless(POSIX, "the POSIX host's descriptors")
class DescriptorsHeld(ExtractionCase):
    def test_replacements_under_a_limit_mostly_taken_by_inherited_ones(self):
        # RLIMIT_NOFILE 256, of which 240 descriptors come from the parent:
        # a run needs a handful. An old file may be held only while its
        # descriptor's number leaves room above it, or on one CPU the queue
        # fills the rest and the next open fails.
        names = ["f%03d" % i for i in range(300)]
        for n in names:
            with open(os.path.join(self.work, n), "wb") as f:
                f.write(OLD)
        inherited = [os.open(os.devnull, os.O_RDONLY) for _ in range(240)]
        for fd in inherited:
            self.addCleanup(os.close, fd)
        cpu = one_cpu()

        def limited():
            os.sched_setaffinity(0, {cpu})
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        result = self.extract(b"".join(header(n, 3) + data(b"new")
                                       for n in names) + bytes(1024),
                              preexec_fn=limited, pass_fds=inherited)
        self.assertEqual((result.stdout, result.returncode),
                         (lines(b"".join(line(n, 3) for n in names)), 0))


@unittest.skipUnless(POSIX, "ext4 on a loop device is Linux's")
class PowerCut(ExtractionCase):
    """A replaced file whose run has not completed yet keeps its old
    contents or has its new ones after a power cut: ext4 writes a file's
    data out before a rename over another file takes effect, for exactly
    this."""

    SCRIPT = r'''
img=$1; ulbo=$2; archive=$3; copy=$4; how=$5
for tool in mkfs.ext4 e2fsck debugfs; do
    command -v $tool >/dev/null || exit 97
done
truncate -s 32M "$img" && mkfs.ext4 -q -F "$img" || exit 97
mkdir -p "$img.mnt" && mount -o loop,commit=1 "$img" "$img.mnt" || exit 97
cd "$img.mnt" && printf %s "$6" > f && sync || exit 97
if [ "$how" = ulbo ]; then
    # The archive comes from a pipe that stays open: the run is still
    # going when the power goes.
    { cat "$archive"; sleep 5; } | "$ulbo" x /dev/stdin > /dev/null &
else
    head -c 100000 /dev/zero | tr '\0' N > .new && mv .new f &
fi
# Past two journal commits; then the disk as a power cut leaves it.
sleep 3
cp "$img" "$copy"
wait
cd / && umount "$img.mnt"
e2fsck -fy "$copy" > /dev/null 2>&1
debugfs -R "cat /f" "$copy" 2>/dev/null
'''

    def after_cut(self, how):
        image = os.path.join(self.archives, "disk.img")
        copy = os.path.join(self.archives, "cut.img")
        new = b"N" * 100000
        archive = self.archive_path(header("f", len(new)) + data(new))
        result = in_namespace(self, self.SCRIPT, image, h.ULBO, archive,
                              copy, how, OLD.decode())
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, new

    def test_replaced_file_survives_a_power_cut_mid_run(self):
        # ext4 writes a file's data out before a rename over it lands,
        # which an exchange of names and an unlink would not trigger: the
        # new file must take the name by a plain rename, as `mv` (the
        # control) does, so that f holds the old or the new contents.
        control, new = self.after_cut("mv")
        if control != new:
            self.skipTest("this disk writes no data out at a rename either")
        found, new = self.after_cut("ulbo")
        self.assertIn(h.content(found), (OLD, h.content(new)))


# Right after the first link of a temporary ".ulbo-" name (a replacement
# of no name yet gets its name by linkat) the signal ULBO_TEST_SIGNAL comes,
# as it would from outside while the call runs: it is handled as the call
# returns (SIGKILL: the process ends there).
SIGNAL_AFTER_LINK_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int linkat(int od, const char* op, int nd, const char* np, int flags) {
    static int (*real)(int, const char*, int, const char*, int);
    if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
    int result = real(od, op, nd, np, flags);
    if (result == 0 && strncmp(np, ".ulbo-", 6) == 0) {
        kill(getpid(), atoi(getenv("ULBO_TEST_SIGNAL")));
    }
    return result;
}
"""

# SIGKILL right as a named new file is made (without /proc), before the
# run has looked at what it made.
KILL_AFTER_CREATE_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    va_list rest;
    va_start(rest, flags);
    mode_t mode = (mode_t)va_arg(rest, int);
    va_end(rest);
    int result = real(dir, path, flags, mode);
    if (result >= 0 && (flags & O_CREAT) && strncmp(path, ".ulbo-", 6) == 0) {
        kill(getpid(), SIGKILL);
    }
    return result;
}
"""

# Without /proc, a run the shim kills as its first new file is made: its
# status, then the names left once the watcher had a second.
KILL_AFTER_CREATE = r'''
mount -t tmpfs none /proc || exit 97
cd "$1" || exit 97
"$2" x "$3" > /dev/null 2> "$4"
echo $?
for i in 1 2 3 4 5 6 7 8 9 10; do
    ls -a | grep -q '^\.ulbo-' || break
    sleep 0.1
done
ls -a | grep -c '^\.ulbo-'
'''

# A run killed (SIGKILL) while it writes the data of a replacement: the
# archive comes from a FIFO that gives the first 100,000 bytes and then
# waits. Prints how many temporary names stood while the run waited and
# how many are left a second after the kill; with "noproc", /proc is
# covered first, so that the new file has a name from the start.
KILL_MID_FILE = r'''
cd "$1" || exit 97
if [ "$4" = noproc ]; then mount -t tmpfs none /proc || exit 97; fi
rm -f "$5.fifo" && mkfifo "$5.fifo" || exit 97
{ head -c 100000 "$3"; sleep 3; } > "$5.fifo" &
"$2" x "$5.fifo" > /dev/null 2> "$5" &
pid=$!
sleep 0.5
during=$(ls -a | grep -c '^\.ulbo-')
kill -KILL $pid
for i in 1 2 3 4 5 6 7 8 9 10; do
    ls -a | grep -q '^\.ulbo-' || break
    sleep 0.1
done
echo $during $(ls -a | grep -c '^\.ulbo-')
'''


def without_temporary_names(work, seconds=2.0):
    """The names in `work` once no ".ulbo-" name is left, or after
    `seconds` (a name removed after a SIGKILL goes a moment later)."""
    deadline = time.monotonic() + seconds
    while True:
        names = sorted(os.listdir(work))
        if (not any(n.startswith(".ulbo-") for n in names) or
                time.monotonic() > deadline):
            return names
        time.sleep(0.02)


@unittest.skipUnless(POSIX, "the POSIX host's signals")
class UnluckyMoments(ExtractionCase):
    @classmethod
    def setUpClass(cls):
        cls.shim_dir = tempfile.mkdtemp(prefix="ulbo-x-moment-")
        cls.shim = h.build_preload(SIGNAL_AFTER_LINK_SOURCE, cls.shim_dir,
                                   "signal_after_link")
        cls.create_shim = h.build_preload(KILL_AFTER_CREATE_SOURCE,
                                          cls.shim_dir, "kill_after_create")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def put_old(self):
        with open(os.path.join(self.work, "f"), "wb") as f:
            f.write(OLD)

    def test_a_signal_during_the_link_of_the_new_file_leaves_nothing(self):
        # Guards a fault found by review. The signal comes right as the link
        # returns: the process that watches the name must remove it, for a
        # SIGKILL leaves the run no handler of its own.
        if self.shim is None:
            self.skipTest("no C compiler to build the stand-in")
        for number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(number).name):
                self.empty_work()
                self.put_old()
                result = self.extract(
                    header("f", 3) + data(b"new") + bytes(1024),
                    env_extra=h.preload_env(self.shim,
                                            ULBO_TEST_SIGNAL=str(number)))
                self.assertEqual(result.returncode, -number)
                self.assertEqual(without_temporary_names(self.work), ["f"])
                self.assertEqual(tree(self.work), {b"f": OLD})

    def test_a_kill_as_the_named_new_file_is_made_leaves_nothing(self):
        # Guards a fault found by review: the name was watched only once the
        # file stood, and the watcher was started only then, so a kill at
        # the first replacement left it.
        if self.create_shim is None:
            self.skipTest("no C compiler to build the stand-in")
        self.put_old()
        archive = self.archive_path(header("f", 3) + data(b"new") + bytes(1024))
        errors = os.path.join(self.archives, "stderr")
        result = in_namespace(self, KILL_AFTER_CREATE, self.work, h.ULBO,
                              archive, errors,
                              env=h.preload_env(self.create_shim))
        with open(errors, "rb") as f:
            said = f.read()
        if b"Sanitizer" in said or b"ASan" in said:
            self.skipTest("the sanitizer runtime needs /proc")
        self.assertEqual(result.stdout, b"137\n0\n", result.stderr)
        self.assertEqual(tree(self.work), {b"f": OLD})

    def test_a_kill_while_the_new_file_is_written_leaves_nothing(self):
        # The new data goes to a file of no name (O_TMPFILE): a SIGKILL
        # while it is written leaves nothing to remove. Without /proc (or on
        # a file system without O_TMPFILE) it has a name from the start,
        # which the watching process removes after the kill.
        new = pattern(600_000, 3)
        archive = self.archive_path(header("f", len(new)) + data(new))
        errors = os.path.join(self.archives, "stderr")
        for how in ("nameless", "noproc"):
            with self.subTest(how):
                self.empty_work()
                self.put_old()
                args = [self.work, h.ULBO, archive, how, errors]
                if how == "noproc":
                    result = in_namespace(self, KILL_MID_FILE, *args)
                else:
                    result = subprocess.run(["sh", "-c", KILL_MID_FILE, "sh"] +
                                            args, capture_output=True,
                                            timeout=60)
                with open(errors, "rb") as f:
                    if b"Sanitizer" in f.read():
                        self.skipTest("the sanitizer runtime needs /proc")
                self.assertEqual(result.stdout,
                                 b"0 0\n" if how == "nameless" else b"1 0\n")
                self.assertEqual(tree(self.work), {b"f": OLD})


@unittest.skipUnless(POSIX, "signals and /proc are the POSIX host's")
class StoppedBySignal(ExtractionCase):
    """Without /proc a replacement's new contents go to a named file beside
    the old one; a run that a signal ends (SIGTERM, SIGHUP) leaves nothing
    of it, and the old file whole."""

    # The archive comes through a FIFO: the run makes the new file, takes
    # the first bytes of its data and waits for more, and is ended then.
    SCRIPT = (
        'mount -t tmpfs none /proc || exit 97\n'
        'cd "$1" && mkfifo "$4" || exit 97\n'
        '"$2" x "$4" >/dev/null & pid=$!\n'
        'exec 3>"$4"\n'
        'head -c 8192 "$3" >&3\n'
        'tries=0\n'
        'until ls -a | grep -q "^\\.ulbo-"; do\n'
        '  tries=$((tries + 1)); [ $tries -gt 1000 ] && break; sleep 0.01\n'
        'done\n'
        'kill -"$5" $pid; wait $pid; echo "status $?"\n')

    def test_signal_leaves_no_temporary_file(self):
        for signal_name, status in (("TERM", 143), ("HUP", 129)):
            with self.subTest(signal_name):
                self.empty_work()
                with open(os.path.join(self.work, "obj"), "wb") as f:
                    f.write(b"OLD")
                archive = self.archive_path(header("obj", 100000) +
                                            data(bytes(100000)) + bytes(1024))
                fifo = os.path.join(self.archives, "fifo-" + signal_name)
                result = in_namespace(self, self.SCRIPT, self.work, h.ULBO,
                                      archive, fifo, signal_name)
                self.assertEqual(result.stdout, b"status %d\n" % status,
                                 result.stderr)
                self.assertEqual(tree(self.work), {b"obj": b"OLD"})


@unittest.skipUnless(POSIX, "openat2, FIFOs and renameat2 are Linux's")
class NameSwappedAfterLook(ExtractionCase):
    @classmethod
    def setUpClass(cls):
        cls.shim_dir = tempfile.mkdtemp(prefix="ulbo-x-swap-")
        cls.shim = h.build_preload(h.SWAP_AFTER_LOOK_SOURCE, cls.shim_dir, "swap")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def test_fifo_swapped_in_is_not_opened(self):
        # A regular file stands under the entry's name when ulbo looks; a
        # FIFO with a reader outside takes its place before ulbo opens.
        # Opening it wakes the reader (a writer came and went), which no
        # open of the looked-at file itself would do.
        if self.shim is None:
            self.skipTest("no C compiler to build the swap stand-in")
        with open(os.path.join(self.work, "obj"), "wb") as f:
            f.write(b"old")
        fifo = os.path.join(self.outside, "fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        os.link(fifo, os.path.join(self.work, "other"))
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.before = h.snapshot(self.base, self.work)
        mark = os.path.join(self.archives, "swapped")
        result = self.extract(
            header("obj", 5) + data(b"hello") + bytes(1024),
            env_extra=h.preload_env(self.shim, ULBO_TEST_SWAP="obj",
                                    ULBO_TEST_WITH="other",
                                    ULBO_TEST_MARK=mark))
        if not os.path.exists(mark):
            self.skipTest("the name was not looked at through openat2 in "
                          "syscall() or openat(); the stand-in cannot swap it")
        events = select.poll()
        events.register(reader, select.POLLIN)
        self.assertEqual(events.poll(0), [], "the FIFO was opened")
        # Refused, or the new file took the name from the FIFO; the file
        # that was looked at (now under the other name) keeps its contents
        # either way, and nothing else is left.
        got = tree(self.work)
        self.assertIn((result.returncode, got), [
            (1, {b"obj": ("other", stat.S_IFIFO), b"other": b"old"}),
            (0, {b"obj": b"hello", b"other": b"old"})])


if __name__ == "__main__":
    unittest.main()
