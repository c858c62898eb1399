"""ulbo t of archives in regular files whose size says nothing of their
contents (POSIX host): what the listing shows must be what reading every
block shows. Each case says what it showed when it was found."""
import os
import shutil
import subprocess
import tempfile
import unittest

import ulbo_harness as h
from ulbo_harness import data, header, lines, message
from ulbo_harness import line

POSIX = h.HOST == "posix"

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
        # an archive of an entry of 20,000 bytes and one after it. Was: the
        # listing moved past the large entry by the size last seen (0, even
        # after a fresh fstat), took that for the end of the file and said
        # "truncated" (status 1) where x of the very same file and t of a
        # copy read both entries. Now a file of size 0 is read as it comes.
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
