"""Files larger than the host's read and write buffers, and files whose data
crosses from one buffer-full of the archive into the next, come out byte for
byte; an archive cut off inside a large file leaves every whole block read
before the cut. Read from a regular file and from a pipe, whose reads come
in pieces that need not be whole blocks, and from a regular file whose size
says nothing of its contents (POSIX host)."""
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import data, header, line, lines, message

POSIX = h.HOST == "posix"
KIB = 1024
MTIME_TEXT = b"Tue Mar 05 14:07:09 1991"

# Sizes around block and buffer edges, and files many buffers long; the
# small ones in between move where each later file starts in a buffer.
SIZES = [1, 511, 512, 513, 4000, 60 * KIB, 64 * KIB, 64 * KIB + 1,
         70000, 255 * KIB, 256 * KIB, 256 * KIB + 700, 300000,
         1000 * KIB + 3, 2500 * KIB + 5] + [1 + 97 * i for i in range(60)]


def pattern(size, seed):
    return random.Random(seed).randbytes(size)


def entry_line(name, size):
    return b"%s %d %s\n" % (name.encode(), size, MTIME_TEXT)


class LargeData(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-buffering-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.work = os.path.join(self.base, "work")
        self.archive = os.path.join(self.base, "a.tar")

    def fresh_work(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.mkdir(self.work)

    def extract(self, archive_bytes, through_pipe):
        with open(self.archive, "wb") as f:
            f.write(archive_bytes)
        self.fresh_work()
        if not through_pipe:
            return h.run(["x", self.archive], cwd=self.work)
        with open(self.archive, "rb") as source:
            feeder = subprocess.Popen(["cat"], stdin=source,
                                      stdout=subprocess.PIPE)
            result = subprocess.run(
                h.WRAPPER + [h.ULBO, "x", "/dev/stdin"], cwd=self.work,
                stdin=feeder.stdout, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=60,
                env=h.environment())
            feeder.stdout.close()
            feeder.wait()
        return result

    def read_back(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def ways(self):
        # The pipe goes through /dev/stdin, which only the POSIX host has.
        return (False, True) if h.HOST == "posix" else (False,)

    def test_every_file_comes_out_whole(self):
        files = [(f"d/f{i:02d}", pattern(size, i))
                 for i, size in enumerate(SIZES)]
        archive = header("d/") + b"".join(
            header(name, len(content)) + data(content)
            for name, content in files) + bytes(1024)
        expected = entry_line("d/", 0) + b"".join(
            entry_line(name, len(content)) for name, content in files)
        for through_pipe in self.ways():
            with self.subTest(through_pipe=through_pipe):
                result = self.extract(archive, through_pipe)
                self.assertEqual(result.stdout, lines(expected))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(sorted(os.listdir(os.path.join(self.work,
                                                                "d"))),
                                 sorted(n[2:] for n, _ in files))
                for name, content in files:
                    got = self.read_back(name)
                    # Not assertEqual on the bytes: a diff of a megabyte.
                    self.assertTrue(got == content,
                                    "%s: %d bytes on disk, %d in the archive"
                                    % (name, len(got), len(content)))

    def test_cut_off_keeps_the_whole_blocks_read(self):
        size = 3000 * KIB + 300
        content = pattern(size, 99)
        head = header("small", 700) + data(pattern(700, 98))
        archive = head + header("big", size) + data(content)
        start = len(head) + 512
        # Data bytes left in the archive: inside the first buffer-full, on
        # and just past the edges of buffers of 256 KiB and 1 MiB (the
        # archive's own offsets) and of blocks, one byte short.
        edges = [e * KIB - start + d for e in (256, 1024, 2048)
                 for d in (0, 1)]
        for cut in [100, 3 * 512, 512 * KIB + 77] + edges + [size - 1]:
            for through_pipe in self.ways():
                with self.subTest(cut=cut, through_pipe=through_pipe):
                    result = self.extract(archive[:start + cut],
                                          through_pipe)
                    self.assertEqual(result.stdout, lines(
                        entry_line("small", 700) + entry_line("big", size) +
                        message("truncated")))
                    self.assertEqual(result.returncode, 1)
                    kept = cut - cut % 512
                    got = self.read_back("big")
                    self.assertTrue(got == content[:kept],
                                    "%d bytes on disk, %d expected"
                                    % (len(got), kept))


# Runs argv[2:] with an environment whose bytes, as /proc/self/environ
# gives them, are exactly those of the file argv[1] (ending in a NUL): each
# run of bytes up to a NUL is one string of the environment.
ENVIRONMENT_AS_FILE_SOURCE = r"""
#include <stdio.h>
#include <unistd.h>

static char bytes[1 << 20];
static char* strings[1 << 18];

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (f == NULL) return 2;
    size_t n = fread(bytes, 1, sizeof bytes, f);
    size_t count = 0, start = 0;
    for (size_t i = 0; i < n && count + 1 < sizeof strings / sizeof *strings; ++i) {
        if (bytes[i] == 0) {
            strings[count++] = bytes + start;
            start = i + 1;
        }
    }
    strings[count] = NULL;
    execve(argv[2], argv + 2, strings);
    return 127;
}
"""


@unittest.skipUnless(POSIX, "procfs is Linux's")
class SizeSaysNothing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ulbo-t-proc-")
        compiler = shutil.which(os.environ.get("CC", "cc"))
        cls.launcher = None
        if compiler is not None:
            source = os.path.join(cls.dir, "env_as_file.c")
            with open(source, "w") as f:
                f.write(ENVIRONMENT_AS_FILE_SOURCE)
            launcher = os.path.join(cls.dir, "env_as_file")
            if subprocess.run([compiler, "-o", launcher, source],
                              capture_output=True).returncode == 0:
                cls.launcher = launcher

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_procfs_file_lists_as_it_reads(self):
        # /proc/self/environ has the size 0 whatever it holds; here it holds
        # an archive of an entry of 20,000 bytes and one after it. Passing
        # over the large entry by the size the file claims (0, even after a
        # fresh fstat) would take it for the end: a file of size 0 is read
        # as it comes, as x of the same file and t of a copy read it.
        if h.WRAPPER or self.launcher is None:
            self.skipTest("needs a C compiler and the binary run directly")
        # The zone comes from the archive's own bytes too: a string
        # "TZ=UTC0" between two NULs inside the large entry's data.
        big = b"x" * 19990 + b"\0TZ=UTC0\0x"
        archive = (header("big", len(big)) + data(big) +
                   header("after", 5) + data(b"after") + bytes(1024))
        path = os.path.join(self.dir, "env.tar")
        with open(path, "wb") as f:
            f.write(archive)
        result = subprocess.run([self.launcher, path, h.ULBO, "t",
                                 "/proc/self/environ"], capture_output=True,
                                timeout=60)
        self.assertEqual((result.stdout, result.returncode),
                         (lines(line("big", len(big)) + line("after", 5)), 0))


if __name__ == "__main__":
    unittest.main()
