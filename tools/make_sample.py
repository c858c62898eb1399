#!/usr/bin/env python3
"""Writes samples/sample.tar, the small archive the README lists.

It holds a directory, a file of more than one block, a name in UTF-8 and a
name in Shift_JIS whose 表 ends in the byte 0x5C. Every field is fixed
(times, owners, modes), so the same bytes come out on every machine:

    python3 tools/make_sample.py [OUTPUT]     (default: samples/sample.tar)
"""
import io
import os
import sys
import tarfile

# 1991-03-05 14:07:09 UTC and a few later times, all whole seconds.
DIR_TIME = 668182029
README_TIME = 668182329
UTF8_TIME = 1104537600      # 2005-01-01 00:00:00 UTC
SJIS_TIME = 2240524800      # 2040-12-31 00:00:00 UTC: past the 32-bit end

README_TEXT = (
    "ulbo sample archive\n"
    "===================\n"
    "\n"
    "This file is longer than one 512-byte block, so its data takes two\n"
    "blocks in the archive: 512 bytes in the first and the rest in the\n"
    "second, padded with zeros. Listing the archive shows its size in bytes;\n"
    "restoring it writes exactly that many bytes back.\n"
    "\n"
    "The other entries: the directory docs/, a file whose name is UTF-8\n"
    "(docs/\u65e5\u672c\u8a9e.txt), and one whose name is Shift_JIS, as an "
    "MS-DOS\nmachine in Japan wrote it. That name holds the character "
    "\u8868, whose\nsecond byte is 0x5C, the value of an ASCII backslash; "
    "ulbo keeps it\ninside its character. In a UTF-8 locale the name is "
    "shown on a terminal\nand restored in UTF-8; a pipe gets its bytes as "
    "stored.\n"
    "\n"
    "Times are stored in UTC and shown in local time: with TZ unset in the\n"
    "machine's own zone, with TZ=JST-9 nine hours ahead of UTC.\n"
).encode("utf-8")

UTF8_TEXT = "日本語のファイル名です。\n".encode("utf-8")
SJIS_TEXT = "表示できますか。\r\n".encode("cp932")

# Raw Shift_JIS bytes of 表示.txt; tarfile keeps them through surrogateescape.
SJIS_NAME = b"docs/\x95\x5c\x8e\xa6.txt".decode("utf-8", "surrogateescape")


def member(name, mtime, data=None):
    info = tarfile.TarInfo(name)
    info.mtime = mtime
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
    else:
        info.mode = 0o644
        info.size = len(data)
    return info, data


def build():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT,
                      encoding="utf-8", errors="surrogateescape") as tar:
        for info, data in (
            member("docs/", DIR_TIME),
            member("docs/readme.txt", README_TIME, README_TEXT),
            member("docs/日本語.txt", UTF8_TIME, UTF8_TEXT),
            member(SJIS_NAME, SJIS_TIME, SJIS_TEXT),
        ):
            tar.addfile(info, None if data is None else io.BytesIO(data))
    return out.getvalue()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = (sys.argv[1] if len(sys.argv) > 1
              else os.path.join(here, "..", "samples", "sample.tar"))
    with open(target, "wb") as f:
        f.write(build())


if __name__ == "__main__":
    main()
