"""ulbo x where what it writes meets what else the run has open, and where
another process changes a name while ulbo looks at it.

Each case runs in the `work` directory of ExtractionCase, beside the sentinel
tree it checks afterwards."""
import os
import select
import stat
import shutil
import subprocess
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import as_tree, data, header, lines, message, tree
from ulbo_harness import ExtractionCase, line

POSIX = h.HOST == "posix"


@unittest.skipUnless(POSIX, "tried on the POSIX host only")
class StandardOutputInside(ExtractionCase):
    def test_entry_naming_standard_output_is_not_written(self):
        # Standard output is a file in the current directory, and an entry
        # has its name: written as a file, its data and the listing land in
        # one file over each other (the listing over the data's first bytes,
        # or behind them when appended), and the run says 0. Like the open
        # archive, that file is to be refused, and the listing kept whole.
        for label, mode in (("truncated", "wb"), ("appended", "ab")):
            with self.subTest(label):
                self.empty_work()
                log = os.path.join(self.work, "log")
                with open(log, mode) as out:
                    result = subprocess.run(
                        h.WRAPPER + [h.ULBO, "x", self.archive_path(
                            header("first", 2) + data(b"ok") +
                            header("log", 3000) + data(b"A" * 3000) +
                            header("after", 1) + data(b"z") + bytes(1024))],
                        cwd=self.work, stdout=out, stderr=subprocess.PIPE,
                        stdin=subprocess.DEVNULL, timeout=60)
                self.assert_outside_unchanged()
                expected = lines(line("first", 2) + line("log", 3000) +
                                 message("create", b"log"))
                self.assertEqual(
                    (result.returncode, tree(self.work)),
                    (1, as_tree({"first": b"ok", "log": expected})))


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
