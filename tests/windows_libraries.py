"""The decompression libraries of the Windows build (.ci/windows-deps.sh),
each through tests/windows_libraries.cpp under Wine: a stream made by the
format's own compressor decodes to what was compressed."""
import os
import random
import shlex
import shutil
import subprocess
import unittest

CHECK = shlex.split(os.environ.get("ULBO_WRAPPER", "")) + [
    os.environ["ULBO_LIBRARIES_CHECK"]]
# Text that repeats and bytes that do not, past several 64 KiB buffers.
rng = random.Random(14)
PAYLOAD = b"".join(
    b"line %d of the archive\n" % n + rng.randbytes(rng.randrange(40))
    for n in range(8000))
COMPRESSORS = {
    "gzip": ["gzip", "-c"],
    "zstd": ["zstd", "-q", "-c"],
    "xz": ["xz", "-c"],
    "lzip": ["lzip", "-c"],
    "bzip2": ["bzip2", "-c"],
    "lz4": ["lz4", "-q", "-c"],
}


class Libraries(unittest.TestCase):
    def test_each_format_decodes_its_compressors_stream(self):
        for name, command in COMPRESSORS.items():
            with self.subTest(format=name):
                if not shutil.which(command[0]):
                    self.skipTest(f"{command[0]} is not installed")
                stream = subprocess.run(command, input=PAYLOAD, check=True,
                                        stdout=subprocess.PIPE).stdout
                done = subprocess.run(CHECK + [name], input=stream,
                                      stdout=subprocess.PIPE, timeout=300)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, PAYLOAD)


if __name__ == "__main__":
    unittest.main()
