"""Races against what the Windows build writes: another process changing
names in the target while ulbo.exe runs, through Wine."""
import os
import subprocess
import sys
import unittest

from test_windows import SWAPPER, WindowsCase, entry, renameat2_missing


class RacingFileSwap(WindowsCase):
    @unittest.skipIf(renameat2_missing(), "the C library has no renameat2")
    def test_swapping_an_existing_file_for_a_link_writes_nothing_outside(self):
        # `f` exists in `work`; another process swaps it all the while with
        # `g`, a link to outside/keep. Every entry is `f`: each either
        # rewrites the file in `work` or is refused, and outside/keep keeps
        # its bytes. Opening the name for writing would meet the link (Wine
        # follows a link to a file even when asked not to), and the checks
        # after the open read the name at other moments than the open did.
        entries = b"".join(entry(b"f", b"PWN!") for _ in range(200))
        for _ in range(100):
            self.empty_work()
            with open(os.path.join(self.work, "f"), "wb") as f:
                f.write(b"inside")
            os.symlink("../outside/keep", os.path.join(self.work, "g"))
            swapper = subprocess.Popen(
                [sys.executable, "-c", SWAPPER, os.path.join(self.work, "f"),
                 os.path.join(self.work, "g")])
            try:
                result = self.extract(entries)
            finally:
                swapper.kill()
                swapper.wait()
            self.assertIn(result.returncode, (0, 1))
            self.assert_outside_unchanged()


if __name__ == "__main__":
    unittest.main()
