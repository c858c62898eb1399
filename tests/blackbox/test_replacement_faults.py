"""ulbo x over existing files (POSIX host), under what the host may do to
the run: a limit on threads, a nearly full disk, a power cut, a signal at
an unlucky moment.

Each case here was a fault found by attacking the replacement of old
files; the comments say what each one showed. Each runs in the `work` directory of ExtractionCase, beside the
sentinel tree that extract() checks afterwards."""
import gzip
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import ulbo_harness as h
from ulbo_harness import as_tree, data, header, lines, message, tree
from ulbo_harness import ExtractionCase, line, pattern
from ulbo_harness import in_namespace

POSIX = h.HOST == "posix"
ROOT = POSIX and os.geteuid() == 0
OLD = b"PRECIOUS-OLD-CONTENT"
UMASK = os.umask(0)
os.umask(UMASK)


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
        # Was: std::thread threw in close_later, the run aborted (status
        # 134, "terminate called ..." on standard error) after the file was
        # replaced, and its line was never shown. Now the old file is let go
        # at once.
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
        # Was: the reading threads of a compressed archive were started the
        # same way, and listing a .tar.gz aborted. Now the stream is read
        # and decoded on the run's own thread: larger than the buffers, so
        # that it takes many turns, listed and restored.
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
        # Eight files of 1000 KiB on a tmpfs of 9300 KiB: each new one fits
        # once the old one it replaces is freed. Was: the old file, freed by
        # a closing thread later, left the next new file a full disk
        # ("close" message, status 1, the rest not restored; on one CPU in
        # 50 of 50 runs). Now a write that finds the disk full waits for
        # the closers and tries once more.
        names = "abcdefgh"
        size = 1000 * 1024
        archive = self.archive_path(b"".join(
            header(n, size) + data(n.encode() * size) for n in names) +
            bytes(1024))
        script = ('mount -t tmpfs -o size=9300k ulbo-test "$1" || exit 97\n'
                  'cd "$1" || exit 97\n'
                  'for n in a b c d e f g h; do '
                  'head -c %d /dev/zero > $n || exit 97; done\n'
                  'taskset -c "$4" "$2" x "$3"; status=$?\n'
                  'ls -a . | grep -c "^\\.ulbo-"\n'
                  'exit $status\n' % size)
        if shutil.which("taskset") is None:
            self.skipTest("taskset is not installed")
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
        # a run needs a handful. Was: the held old files were counted
        # against the limit only by its size, so on one CPU the queue
        # filled the rest and the next open failed ("create", status 1; 10
        # of 10 runs). Now an old file is held only while its descriptor's
        # number leaves room above it.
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
        # Was: an exchange of the names and an unlink skipped ext4's guard
        # for files rewritten in place; after the cut f was empty, both its
        # old contents and the new ones lost (4 of 4 runs; a plain rename
        # over it, the control, kept the new data in 4 of 4). Now the new
        # file takes the name by that plain rename.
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

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shim_dir, ignore_errors=True)

    def put_old(self):
        with open(os.path.join(self.work, "f"), "wb") as f:
            f.write(OLD)

    def test_a_signal_during_the_link_of_the_new_file_leaves_nothing(self):
        # SIGTERM was: temp_on_disk was set only after linkat returned, and
        # the signal was handled right at that return, so the handler
        # removed nothing and the new file stayed as ".ulbo-..." beside the
        # old one (at random moments: 7 of 60 runs). SIGKILL was: nothing
        # could remove it (random kills of a run over a copy: 14 of 40
        # runs left one). Now the process that watches the name removes it.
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


if __name__ == "__main__":
    unittest.main()
