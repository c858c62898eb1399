#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus.

    fuzz/make_corpus.py OUTDIR

OUTDIR/archives/  whole archives, for the listing and extraction targets:
                  from GNU tar (every --format), Python's tarfile (every
                  format, sparse files in each form, links), bsdtar and
                  busybox tar, hand-made extended headers and prefixes,
                  sparse maps well made and lying, links and modes, and
                  hand-made hostile ones
OUTDIR/compressed/  small real .tar.gz, .tar.bz2, .tar.xz, .tar.lz, .tar.zst,
                  .tar.lz4, .tar.lzma, legacy lz4, .tar.lzo and .tar.Z
                  archives from their compressors (those
                  installed), several members, trailing bytes, and damaged
                  ones (a flipped byte, cut short), for the compressed target
OUTDIR/lzw/       the compressed target's .Z seeds without their magic, for
                  the LZW target
OUTDIR/headers/   single header blocks (and cut-off ones) for the header target
OUTDIR/times/     eight bytes of time and a TZ value, for the time target

bsdtar (libarchive-tools) and busybox are installed with apt-get when missing
and the script runs as root; otherwise their archives are left out.
"""
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

MTIME = 668182029  # 1991-03-05 14:07:09 UTC


def octal(value, width):
    """A NUL-terminated octal field of `width` bytes."""
    return b"%0*o\0" % (width - 1, value)


def base256(value, width):
    """The GNU base-256 form: marker bit, big-endian two's complement."""
    raw = (value % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


def header(name, size=0, mtime=MTIME, size_field=None, mtime_field=None,
           checksum_field=None, typeflag=b"0", magic=b"ustar\x0000", prefix=b"",
           mode_field=b"0000644\0"):
    if isinstance(name, str):
        name = name.encode()
    block = bytearray(512)
    block[0:len(name[:100])] = name[:100]
    block[100:108] = mode_field
    block[108:116] = b"0001750\0"
    block[116:124] = b"0001750\0"
    block[124:136] = size_field if size_field is not None else octal(size, 12)
    block[136:148] = mtime_field if mtime_field is not None else octal(mtime, 12)
    block[156:157] = typeflag
    block[257:265] = magic
    block[345:345 + len(prefix)] = prefix
    block[148:156] = b"        "
    block[148:156] = (checksum_field if checksum_field is not None
                      else b"%06o\0 " % sum(block))
    return bytes(block)


def data(content):
    return content + bytes(-len(content) % 512)


END = bytes(1024)


def record(key, value):
    """One pax record, "LEN KEY=VALUE\\n" with LEN counting itself."""
    if isinstance(value, str):
        value = value.encode()
    rest = len(key) + len(value) + 3
    length = rest + 1
    while len(str(length)) + rest != length:
        length += 1
    return b"%d %s=%s\n" % (length, key.encode(), value)


def extended(typeflag, content, **kwargs):
    return header("././@PaxHeader", len(content), typeflag=typeflag,
                  **kwargs) + data(content)


def extended_archives():
    """Writers' extended headers and prefixes, well made and not."""
    out = {}
    entry = header("own", 3) + data(b"abc")
    long_name = b"long/" + b"n" * 150
    out["ext-L.tar"] = extended(b"L", long_name + b"\0") + entry + END
    out["ext-L-dir.tar"] = extended(b"L", long_name + b"/\0") + header("d/") + END
    out["ext-K.tar"] = extended(b"K", b"target\0") + entry + END
    out["ext-g.tar"] = extended(b"g", record("path", "global")) + entry + END
    out["ext-x.tar"] = extended(b"x", record("path", "p/q") + record("size", "2")
                                + record("mtime", "-1.5")) + entry + END
    out["ext-x-utf8.tar"] = extended(b"x", record("path", "\u65e5\u672c/x")) + entry + END
    out["ext-x-binary.tar"] = extended(b"x", record("hdrcharset", "BINARY")
                                       + record("path", b"\x95\x5c")) + entry + END
    out["ext-x-bad.tar"] = extended(b"x", record("path", "ok") + b"9 pathqq\n"
                                    + record("size", "1")) + entry + END
    out["ext-x-nul-path.tar"] = extended(b"x", record("path", b"a\0b")) + entry + END
    out["ext-x-huge.tar"] = extended(b"x", b"18446744073709551617 path=q\n"
                                     + record("size", "99999999999999999999")) + entry
    out["ext-order.tar"] = (extended(b"x", record("path", "p")) + extended(b"L", b"l")
                            + END[:512] + entry + entry + END)
    out["ext-wrong-sum.tar"] = extended(b"x", record("path", "p"),
                                        checksum_field=b"0000000\0") + entry + END
    out["ext-gnu-magic.tar"] = extended(b"L", b"gnu-long", magic=b"ustar  \0") + entry
    out["ext-too-big.tar"] = header("././@PaxHeader", 1024 * 1024 + 1,
                                    typeflag=b"x") + data(record("path", "p")) + entry
    out["ext-cut.tar"] = extended(b"x", record("path", "p" * 700))[:1024]
    out["ext-at-end.tar"] = entry + extended(b"L", b"l") + END
    signed = bytearray(extended(b"x", record("path", "\u00e9")))
    signed[0:2] = b"\xe9\xe9"
    signed[148:156] = b"        "
    signed[148:156] = b"%07o\0" % sum(c - 256 if c > 127 else c for c in signed[:512])
    out["ext-signed-sum.tar"] = bytes(signed) + entry + END
    out["prefix.tar"] = header("c", 3, prefix=b"a/b") + data(b"abc") + END
    out["prefix-gnu.tar"] = header("c", 3, prefix=b"a/b", magic=b"ustar  \0") + data(b"abc")
    out["prefix-full.tar"] = header(b"n" * 100, prefix=b"p" * 155) + END
    return out


def sparse_and_link_archives():
    """Hand-made sparse maps in every form, well made and lying, and links."""
    out = {}
    runs = [(1000, 600), (5000, 700)]
    stored = b"a" * 600 + b"b" * 700
    real = 10000

    def old_gnu(entries, content, real_size=real, extension=()):
        block = bytearray(header("big", len(content), typeflag=b"S",
                                 magic=b"ustar  \0"))
        for i, (offset, size) in enumerate(entries[:4]):
            block[386 + 24 * i:410 + 24 * i] = octal(offset, 12) + octal(size, 12)
        block[482] = 1 if extension else 0
        block[483:495] = octal(real_size, 12)
        block[148:156] = b"        "
        block[148:156] = b"%06o\0 " % sum(block)
        ext = b""
        for j, group in enumerate(extension):
            e = bytearray(512)
            for i, (offset, size) in enumerate(group):
                e[24 * i:24 * i + 24] = octal(offset, 12) + octal(size, 12)
            e[504] = 1 if j + 1 < len(extension) else 0
            ext += bytes(e)
        return bytes(block) + ext + data(content)

    def lines(pairs):
        text = b"%d\n" % len(pairs) + b"".join(b"%d\n%d\n" % p for p in pairs)
        return data(text)

    def pax_1_0(map_text, content):
        return (extended(b"x", record("GNU.sparse.major", "1") +
                         record("GNU.sparse.minor", "0") +
                         record("GNU.sparse.name", "real/big") +
                         record("GNU.sparse.realsize", str(real))) +
                header("GNUSparseFile.0/big", len(map_text) + len(content)) +
                data(map_text + content))

    def pax_0(records, content=stored):
        return (extended(b"x", record("GNU.sparse.size", str(real)) + records) +
                header("GNUSparseFile.1/big", len(content)) + data(content))

    out["sparse-old-gnu.tar"] = old_gnu(runs, stored) + END
    out["sparse-old-gnu-ext.tar"] = old_gnu(
        [(0, 0), (1000, 600), (1600, 0), (1600, 0)], stored,
        extension=[[(5000, 700), (real, 0)]]) + END
    out["sparse-1.0.tar"] = pax_1_0(lines(runs), stored) + END
    out["sparse-0.1.tar"] = pax_0(record("GNU.sparse.name", "real/big") +
                                  record("GNU.sparse.map", "1000,600,5000,700")) + END
    out["sparse-0.0.tar"] = pax_0(b"".join(
        record("GNU.sparse.offset", str(o)) + record("GNU.sparse.numbytes", str(n))
        for o, n in runs)) + END
    out["sparse-lie-order.tar"] = pax_0(record("GNU.sparse.map", "5000,700,1000,600")) + END
    out["sparse-lie-past.tar"] = old_gnu(runs, stored, real_size=5000) + END
    out["sparse-lie-more.tar"] = pax_1_0(lines([(1000, 600), (5000, 900)]), stored) + END
    out["sparse-lie-number.tar"] = pax_1_0(data(b"2\n1000\n6x0\n"), stored) + END
    out["sparse-lie-cut.tar"] = pax_1_0(b"", data(b"2\n1000\n600\n")) + END
    out["sparse-unknown.tar"] = (extended(b"x", record("GNU.sparse.major", "2")) +
                                 header("big", 3) + data(b"abc") + END)

    def link(name, typeflag, target):
        block = bytearray(header(name, 0, typeflag=typeflag))
        block[157:157 + len(target)] = target
        block[148:156] = b"        "
        block[148:156] = b"%06o\0 " % sum(block)
        return bytes(block)

    out["links.tar"] = (header("f", 3) + data(b"abc") + link("h", b"1", b"f") +
                        link("d2/h", b"1", b"/f") + link("s", b"2", b"f") +
                        link("sub/s", b"2", b"../f") + link("up2", b"2", b"../x") +
                        link("abs2", b"2", b"/etc/passwd") + END)
    out["links-long.tar"] = (header("f", 1) + data(b"x") +
                             extended(b"K", b"f\0") + link("k", b"1", b"") +
                             extended(b"x", record("linkpath", "f")) +
                             link("p", b"2", b"ignored") + END)
    # Links made last: later entries of their names, entries below them, a
    # second name of one, links that climb through another.
    out["links-last.tar"] = (link("l", b"2", b"x/..") + link("x", b"2", b".") +
                             link("l/s", b"2", b"f") + header("x/f", 1) + data(b"z") +
                             link("h", b"1", b"l") + link("d", b"2", b"/") +
                             header("d/") + header("d/f") + link("e", b"2", b"up") +
                             header("e") + header("h/g") + END)
    out["links-over.tar"] = (header("f", 1) + data(b"x") + link("f2", b"2", b"f") +
                             header("f2", 2) + data(b"yy") + link("inside", b"1", b"f") +
                             link("up", b"2", b"f") + END)
    out["modes.tar"] = b"".join(
        header("m%d" % i, 1, mode_field=m) + data(b"m")
        for i, m in enumerate([b"0000755\0", b"000600 \0", b"junk\0\0\0\0",
                               b"\0" * 8, b"0104777\0"])) + END
    return out


def hostile():
    """Hand-made archives: name, bytes."""
    out = extended_archives()
    out.update(sparse_and_link_archives())
    out.update(kind_and_end_archives())
    unsafe = [b"../x", b"a/../../x", b"..", b"../", b"a/..", b"./../x",
              b"/abs", b"/etc/passwd", b"/", b"//", b"///x", b"..\\x",
              b"C:x", b"C:/x", b"C:\\x", b"up/x", b"up/", b"up/new/",
              b"sentinel", b"abs/x", b"abs/", b"inside/x", b"d/../../sentinel",
              b"\x95\x5c/x", b"\x95\x5c", b"..foo", b"foo..", b"a//", b"a/./b",
              b"d/", b"d"]
    for i, name in enumerate(unsafe):
        out["unsafe-%02d.tar" % i] = header(name, 5) + data(b"hello") + END
    out["unsafe-all.tar"] = b"".join(header(n, 5) + data(b"hello")
                                     for n in unsafe) + END
    # Sizes that lie.
    out["size-too-big.tar"] = header("big", 2000) + data(b"x" * 700)
    out["size-negative.tar"] = (header("neg", size_field=b"-00000001000")
                                + header("inner", 3) + data(b"abc") + END)
    out["size-max-octal.tar"] = header("max", size_field=b"77777777777\0")
    out["size-12-digits.tar"] = header("twelve", size_field=b"777777777777")
    out["size-int64-max.tar"] = header("huge", size_field=base256((1 << 63) - 1, 12))
    out["size-beyond-64.tar"] = header("beyond", size_field=b"\x80" + b"\xff" * 11)
    out["size-minus-one.tar"] = header("m1", size_field=b"\xff" * 12) + END
    out["size-int64-min.tar"] = header("min", size_field=base256(-(1 << 63), 12)) + END
    out["size-512.tar"] = header("b512", 512) + data(b"y" * 512) + header("next", 0)
    out["size-513.tar"] = header("b513", 513) + data(b"z" * 513) + END
    # Data of more than the host's output buffer, then a small file.
    big = bytes(range(251)) * 400
    out["big-file.tar"] = (header("big", len(big)) + data(big)
                           + header("small", 3) + data(b"end") + END)
    # Numbers in every encoding.
    fields = [b"00000001750 ", b"00000001750\0", b"     1750   ", b"\t\n\v\f\r 17\0",
              b"+17\0", b"-17\0", b"- 17\0", b"+\0", b"-\0", b"9\0", b"17 9",
              b"\0" * 12, b" " * 12, b"1750\x001750\0\0\0", b"7" * 12,
              base256(1000, 12), base256(-1000, 12), base256(1 << 40, 12),
              b"\x80" + bytes(11), b"\xc0" + bytes(11), b"\xbf" + b"\xff" * 11]
    for i, field in enumerate(fields):
        out["number-size-%02d.tar" % i] = (header("n%02d" % i, size_field=field)
                                           + data(b"q" * 1000) + END)
        out["number-mtime-%02d.tar" % i] = header("t%02d" % i, mtime_field=field) + END
    out["checksum-garbage.tar"] = header("c", checksum_field=b"\xff" * 8) + END
    # Names of exactly 100 bytes: the mode field's digits must not join them.
    out["name-100.tar"] = header(b"n" * 100, 3) + data(b"abc") + END
    out["name-100-dir.tar"] = header(b"d" * 99 + b"/") + END
    out["name-nul-inside.tar"] = header(b"ab\0cd", 1) + data(b"1") + END
    out["name-newline.tar"] = header(b"line\nbreak", 1) + data(b"1") + END
    # Blocks of 0xFF, and zero blocks around headers.
    out["ff-block.tar"] = b"\xff" * 512
    out["ff-blocks.tar"] = b"\xff" * 2048 + END
    out["zeros-then-header.tar"] = END + header("late", 1) + data(b"1")
    out["only-zeros.tar"] = END * 4
    out["empty.tar"] = b""
    # Cut off at every field boundary, in the header and in the data.
    whole = header("cut", 700) + data(b"c" * 700) + END
    for length in (1, 99, 100, 101, 124, 136, 148, 156, 257, 511, 512, 513, 1023,
                   1024, 1535, 1536):
        out["cut-%04d.tar" % length] = whole[:length]
    return out


def kind_and_end_archives():
    """The end marker and what follows it, headers of kinds that are no
    entry, V7 links and hard links with a size, and files that are no tar:
    name, bytes."""
    import random
    out = {}
    one = header("one", 3) + data(b"abc")
    noise = bytes(random.Random(7).randrange(256) for _ in range(4096))
    out["end-then-noise.tar"] = one + END + noise
    out["end-then-zero-first-noise.tar"] = one + END + b"\0" + noise[1:]
    out["end-then-writer.tar"] = one + END + header("two", 1) + data(b"2") + END
    stray = bytearray(header("stray", 1))
    stray[148:156] = b"0000001\0"
    out["end-then-old.tar"] = one + END + bytes(stray) + data(b"s") + END
    out["one-zero-block-then-old.tar"] = one + bytes(512) + bytes(stray) + data(b"s")
    no_magic = dict(magic=bytes(8))
    v7 = header("f", 5, **no_magic) + data(b"hello")
    for typeflag in (b"1", b"2"):
        block = bytearray(header("l" + typeflag.decode(), 5 if typeflag == b"1" else 0,
                                  typeflag=typeflag, **no_magic))
        block[157:158] = b"f"
        block[148:156] = b"        "
        block[148:156] = b"%06o\0 " % sum(block)
        v7 += bytes(block)
    out["v7-links.tar"] = v7 + header("after", 1, **no_magic) + data(b"a") + END
    link = bytearray(header("link", 600, typeflag=b"1"))
    link[157:158] = b"f"
    link[148:156] = b"        "
    link[148:156] = b"%06o\0 " % sum(link)
    out["hard-link-with-size.tar"] = (header("f", 600) + data(b"x" * 600) + bytes(link)
                                      + header("after", 1) + data(b"a") + END)
    acl = b"1000014\0user::rwx,group::r-x\0"
    for typeflag in (b"V", b"A", b"X", b"M", b"3", b"4", b"6", b"D"):
        out["kind-%s.tar" % typeflag.decode()] = (
            header("k/", len(acl), typeflag=typeflag) + data(acl)
            + header("k/f", 1) + data(b"1") + END)
    out["label-no-magic.tar"] = header("LABEL 1", typeflag=b"V", **no_magic) + one + END
    # Files that are no tar: their first block decides.
    out["not-text.tar"] = b"".join(b"%d\n" % i for i in range(1, 400))
    out["not-cpio-odc.tar"] = (b"070707" + b"0" * 70 + b"hello\0" + b"hi\n" + bytes(512))
    out["not-ar.tar"] = (b"!<arch>\ndebian-binary   1342177400  0     0     100644  4"
                         b"         `\n2.0\n" + bytes(512))
    out["not-iso.tar"] = bytes(16 * 2048) + b"\x01CD001\x01" + bytes(2040)
    return out


def header_seeds(archives):
    """Single blocks: each archive's first block, and cut-off headers."""
    out = {}
    for name, content in archives.items():
        if content:
            out[name.rsplit(".", 1)[0] + ".hdr"] = content[:512]
    return out


def time_seeds():
    """Times around the edges that matter, under the TZ forms there are."""
    times = [0, MTIME, -1, 1 << 31, -(1 << 63), (1 << 63) - 1,
             1173596400,  # 2007-03-11 07:00 UTC: US daylight time begins
             1194156000,  # 2007-11-04 06:00 UTC: and ends
             -62135596801]
    zones = [b"", b"UTC0", b"JST-9", b"EST5EDT", b"IST-5:30", b"NPT-5:45",
             b"XYZ+1:02:03", b"PST8PDT", b"Asia/Tokyo", b"EST5EDT,M3.2.0,M11.1.0"]
    out = {}
    for i, t in enumerate(times):
        for j, tz in enumerate(zones):
            out["time-%02d-%02d" % (i, j)] = (t % (1 << 64)).to_bytes(8, "big") + tz
    return out


def make_tree(root):
    os.makedirs(os.path.join(root, "src", "sub"))
    with open(os.path.join(root, "src", "main.c"), "wb") as f:
        f.write(bytes(range(256)) * 2 + b"x" * 188)
    for name, size in (("empty", 0), ("one", 1), ("block", 512), ("over", 513)):
        with open(os.path.join(root, "src", name), "wb") as f:
            f.write(b"a" * size)
    long_dir = os.path.join(root, "src", "d" * 60)
    os.makedirs(long_dir)
    with open(os.path.join(long_dir, "f" * 60), "wb") as f:
        f.write(b"long name\n")
    with open(os.path.join(root, "src", "sub", "\u65e5\u672c.txt"), "wb") as f:
        f.write(b"utf-8\n")
    with open(os.path.join(root, "src", "sub", os.fsdecode(b"\x95\x5c.txt")), "wb") as f:
        f.write(b"shift_jis\n")
    os.symlink("main.c", os.path.join(root, "src", "link"))
    os.link(os.path.join(root, "src", "one"), os.path.join(root, "src", "hard"))
    # Beside src, so that only the sparse archives hold it: two data runs.
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.truncate(64 * 1024)
        f.seek(8 * 1024)
        f.write(b"s")
        f.seek(40 * 1024)
        f.write(b"t" * 100)
    os.symlink("../../outside", os.path.join(root, "src", "out"))
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames + [""]:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)


def ensure_tool(command, package):
    if shutil.which(command):
        return True
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        print("make_corpus: %s missing, its archives left out" % command)
        return False
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], env=env, stdin=subprocess.DEVNULL)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                    package], env=env, stdin=subprocess.DEVNULL)
    return shutil.which(command) is not None


def writer_archives(work):
    """Archives of the real writers, made from one small tree."""
    out = {}
    tree = os.path.join(work, "tree")
    make_tree(tree)
    target = os.path.join(work, "out.tar")

    def run(name, args):
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(args, cwd=tree, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if os.path.exists(target) and os.path.getsize(target) > 0:
            with open(target, "rb") as f:
                out[name] = f.read()

    gnu = ["tar", "--blocking-factor=1", "--sort=name", "--owner=0", "--group=0",
           "--numeric-owner"]
    for fmt in ("gnu", "oldgnu", "posix", "ustar", "v7"):
        run("gnutar-%s.tar" % fmt, gnu + ["--format=" + fmt, "-cf", target, "src"])
    run("gnutar-gnu-sparse.tar", gnu + ["--format=gnu", "--sparse", "-cf", target, "sparse"])
    for version in ("0.0", "0.1", "1.0"):
        run("gnutar-posix-sparse-%s.tar" % version,
            gnu + ["--format=posix", "--sparse", "--sparse-version=" + version,
                   "-cf", target, "sparse"])
    # Times before 1970 and beyond 2242: base-256 in the GNU form, pax records
    # in the POSIX one.
    run("gnutar-gnu-negative-time.tar",
        gnu + ["--format=gnu", "--mtime=@-1000000000", "-cf", target, "src/one"])
    run("gnutar-gnu-far-time.tar",
        gnu + ["--format=gnu", "--mtime=@9000000000", "-cf", target, "src/one"])
    run("gnutar-posix-far-time.tar",
        gnu + ["--format=posix", "--mtime=@9000000000", "-cf", target, "src/one"])

    if ensure_tool("bsdtar", "libarchive-tools"):
        for fmt in ("ustar", "pax", "v7", "gnutar", "paxr"):
            run("bsdtar-%s.tar" % fmt, ["bsdtar", "--format", fmt, "-b", "1",
                                        "-cf", target, "src"])
        run("bsdtar-sparse.tar", ["bsdtar", "-b", "1", "-cf", target, "sparse"])
    if ensure_tool("busybox", "busybox"):
        run("busybox.tar", ["busybox", "tar", "-cf", target, "src"])

    # Python's tarfile, every format; pad to one block rather than 10 KiB.
    saved = tarfile.RECORDSIZE
    tarfile.RECORDSIZE = 512
    try:
        for fmt, label in ((tarfile.USTAR_FORMAT, "ustar"), (tarfile.GNU_FORMAT, "gnu"),
                           (tarfile.PAX_FORMAT, "pax")):
            buffer = io.BytesIO()
            with tarfile.open(fileobj=buffer, mode="w", format=fmt) as t:
                t.add(os.path.join(tree, "src"), arcname="src", recursive=True)
                if fmt != tarfile.USTAR_FORMAT:
                    info = tarfile.TarInfo("old")
                    info.mtime = -2 ** 33
                    t.addfile(info, io.BytesIO())
            out["tarfile-%s.tar" % label] = buffer.getvalue()
    finally:
        tarfile.RECORDSIZE = saved
    return out


COMPRESSORS = (("gz", ["gzip", "-c"]), ("bz2", ["bzip2", "-c"]),
               ("xz", ["xz", "-c"]), ("lz", ["lzip", "-c"]),
               ("zst", ["zstd", "-q", "-c"]), ("lz4", ["lz4", "-q", "-c"]),
               ("lzma", ["xz", "--format=lzma", "-c"]),
               ("lz4l", ["lz4", "-l", "-q", "-c"]), ("lzo", ["lzop", "-c"]),
               ("Z", ["compress", "-c", "-f"]),
               # Decoded on several threads: blocks, frames, members that
               # record their length.
               ("mt.xz", ["xz", "-T2", "--block-size=4096", "-c"]),
               ("p.zst", ["pzstd", "-q", "-p", "2", "-c"]),
               ("bgz.gz", ["bgzip", "-c"]),
               ("p.lz", ["plzip", "-q", "-B", "8KiB", "-c"]),
               ("b.lz4", ["lz4", "-q", "-B4", "-BX", "-c"]),
               ("bd.lz4", ["lz4", "-q", "-B4", "-BD", "-c"]))


def compressed_seeds(archives):
    """A few small archives through every compressor there is, whole, as
    two members with bytes after them, and damaged."""
    out = {}
    picked = [archives[n] for n in ("gnutar-gnu.tar", "tarfile-pax.tar",
                                    "big-file.tar", "cut-1023.tar")
              if n in archives]
    for suffix, argv in COMPRESSORS:
        if not shutil.which(argv[0]):
            print("make_corpus: %s missing, its seeds left out" % argv[0])
            continue
        def pack(data):
            return subprocess.run(argv, input=data, check=True,
                                  stdout=subprocess.PIPE).stdout
        for i, archive in enumerate(picked):
            whole = pack(archive)
            out["%d.tar.%s" % (i, suffix)] = whole
            flipped = bytearray(whole)
            flipped[len(whole) // 2] ^= 0x04
            out["%d-flip.tar.%s" % (i, suffix)] = bytes(flipped)
            out["%d-cut.tar.%s" % (i, suffix)] = whole[:len(whole) * 2 // 3]
        half = len(picked[0]) // 2 + 100
        out["members.tar." + suffix] = (pack(picked[0][:half]) + pack(picked[0][half:])
                                        + bytes(16) + b"after")
        # A member of another form after the first, inside the archive.
        out["mixed.tar." + suffix] = pack(picked[0][:half]) + b"\x28\xb5\x2f\xfd"
    # Skippable frames before each frame form, and a gzip header with
    # reserved flags.
    skippable = b"\x50\x2a\x4d\x18\x03\0\0\0abc"
    for suffix in ("zst", "lz4", "lz4l"):
        name = "0.tar." + suffix
        if name in out:
            out["skip-" + name] = skippable + out[name]
    if "0.tar.gz" in out:
        flagged = bytearray(out["0.tar.gz"])
        flagged[3] |= 0x20
        out["flags.tar.gz"] = bytes(flagged)
    return out


def bzip2_seeds():
    """bzip2 of many blocks and of many streams, for the engine that decodes
    its blocks on threads of their own, and blocks whose table of bytes
    used spells a block's magic or an end of stream's: a magic that is
    data, whole, cut and damaged."""
    def tar_of(files):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as t:
            for name, content in files:
                info = tarfile.TarInfo(name)
                info.size = len(content)
                info.mtime = MTIME
                t.addfile(info, io.BytesIO(content))
        return buffer.getvalue()
    def spelling(words):
        # Each value once in turn: no runs, and it packs small.
        values = [16 * (3 + i) + j for i, w in enumerate(words) for j in range(16)
                  if w >> (15 - j) & 1]
        return bytes(values) * (250000 // len(values))
    words = [b"w%d " % (i * 7919 % 1000) for i in range(60000)]
    text = tar_of([("text", b"".join(words)), ("b", b"after\n")])
    magic = tar_of([("a", b"x" * 100), ("block", spelling([0x3141, 0x5926, 0x5359])),
                    ("end", spelling([0x1772, 0x4538, 0x5090])), ("z", b"z\n")])
    out = {}
    for name, argv, data in (("blocks", ["bzip2", "-1", "-c"], text),
                             ("streams", ["pbzip2", "-1", "-b1", "-p2", "-c"], text),
                             ("magic", ["bzip2", "-1", "-c"], magic),
                             ("magic-streams", ["pbzip2", "-1", "-b1", "-p2", "-c"], magic)):
        if not shutil.which(argv[0]):
            continue
        whole = subprocess.run(argv, input=data, check=True, stdout=subprocess.PIPE).stdout
        out["bz-%s.tar.bz2" % name] = whole
        for at in (len(whole) // 3, len(whole) * 2 // 3):
            flipped = bytearray(whole)
            flipped[at] ^= 0x10
            out["bz-%s-flip%d.tar.bz2" % (name, at)] = bytes(flipped)
            out["bz-%s-cut%d.tar.bz2" % (name, at)] = whole[:at]
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUTDIR")
    outdir = sys.argv[1]
    archives = hostile()
    with tempfile.TemporaryDirectory() as work:
        archives.update(writer_archives(work))
    headers = header_seeds(archives)
    compressed = compressed_seeds(archives)
    compressed.update(bzip2_seeds())
    lzw = {name: data[2:] for name, data in compressed.items()
           if name.endswith(".Z")}
    for sub, files in (("archives", archives), ("headers", headers),
                       ("compressed", compressed), ("lzw", lzw),
                       ("times", time_seeds())):
        path = os.path.join(outdir, sub)
        if os.path.isdir(path):
            shutil.rmtree(path)
        os.makedirs(path)
        for name, content in sorted(files.items()):
            with open(os.path.join(path, name), "wb") as f:
                f.write(content)
    total = sum(len(c) for c in archives.values()) + sum(len(c) for c in headers.values())
    print("make_corpus: %d archives, %d headers, %d bytes in %s"
          % (len(archives), len(headers), total, outdir))


if __name__ == "__main__":
    main()
