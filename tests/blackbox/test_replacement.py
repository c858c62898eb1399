"""ulbo x over files that already exist (POSIX host): the new contents take
the old file's place only once complete; a run that stops before leaves the
old file exactly as it was and nothing of the new one; what may not be
replaced (mounts, a read-only file, objects swapped in by a racing process)
is never opened or written.

Each case runs in the `work` directory of ExtractionCase, beside the sentinel
tree that extract() checks afterwards."""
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
from ulbo_harness import DIR, as_tree, data, header, lines, message, tree
from test_extraction import (ExtractionCase, limit_file_size, line,
                             pattern)

POSIX = h.HOST == "posix"
ROOT = POSIX and os.geteuid() == 0
OLD = b"PRECIOUS-OLD-CONTENT"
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

    def test_a_read_only_file_this_user_cannot_write_is_refused(self):
        # Root may write any file: the run then goes as another user, in a
        # directory that user may write, over a file it may not.
        path = self.put("f", mode=0o444)
        run_as = {}
        if ROOT:
            os.chmod(self.base, 0o755)
            os.chmod(self.work, 0o777)
            os.chmod(self.archives, 0o755)

            def as_nobody():
                os.setgid(65534)
                os.setuid(65534)
            run_as = {"preexec_fn": as_nobody}
        archive = header("f", 3) + data(b"new") + header("g", 1) + data(b"g")
        self.archive_path(archive)
        os.chmod(os.path.join(self.archives, "a.tar"), 0o644)
        result = h.run(["x", os.path.join(self.archives, "a.tar")],
                       cwd=self.work, **run_as)
        self.assertEqual(result.stdout,
                         lines(line("f", 3) + message("create", b"f")))
        self.assertEqual(result.returncode, 1)
        self.assert_kept({"f": (OLD, 0o444)})
        self.assertEqual(os.stat(path).st_uid, os.geteuid())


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


if __name__ == "__main__":
    unittest.main()
