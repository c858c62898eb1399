#!/usr/bin/env python3
"""Times ulbo against the tar tools people use, side by side in one run.

Builds the release binary, makes three archives (and a 1 MiB one for the
memory check) from generated trees in a scratch directory, then times with
hyperfine on a warm page cache:

  listing     ulbo t, GNU tar, bsdtar, busybox tar and Python's tarfile, on
              the file and from a pipe, against `cat ARCHIVE > /dev/null`;
  extraction  the same tools into a fresh directory, against `cp -r` of the
              tree the archive was made from (and `cat ARCHIVE > file`);
  compressed  the same archives as .tar.gz, .tar.xz, .tar.zst (and SMALL
              as .tar.bz2): ulbo t and x against the peers that read the
              format and against each format's decompressors alone.

Peak resident memory comes from GNU time. One table of medians with the
ratios ulbo/peer and ulbo/limit is printed and written as markdown. Nothing
is written outside the scratch directory except the build in build/release
and, when asked for with --results, a copy of the table.

Standard library only; the timed tools come from Debian (--install fetches
the missing ones).
"""

import argparse
import datetime
import json
import os
import platform
import random
import shlex
import shutil
import subprocess
import sys
import tarfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Debian package of each outside tool.
TOOLS = {
    "hyperfine": "hyperfine",
    "bsdtar": "libarchive-tools",
    "busybox": "busybox",
    "/usr/bin/time": "time",
    "tar": "tar",
    "cmake": "cmake",
    "gzip": "gzip",
    "pigz": "pigz",
    "igzip": "isal",
    "xz": "xz-utils",
    "zstd": "zstd",
    "bzip2": "bzip2",
    # The parallel decompressors, for the source tree's set.
    "pixz": "pixz",
    "lbzip2": "lbzip2",
    "pbzip2": "pbzip2",
    "pzstd": "zstd",
    "lz4": "lz4",
    "bgzip": "tabix",
    "plzip": "plzip",
}

# Compressed forms: suffix -> (how it is made from the .tar on stdin, the
# single-thread decompressors that are the limit, archives it is made for,
# the parallel decompressors of the form).
# The makers use every core; the form read back is the format's own.
COMPRESSED = {
    "gz": (["pigz", "-6", "-c"], ["gzip -dc", "igzip -dc", "pigz -dc"], None, []),
    "xz": (["xz", "-6", "-T0", "-c"], ["xz -dc"], None, ["xz -T0 -dc"]),
    "zst": (["zstd", "-3", "-T0", "-q", "-c"], ["zstd -dc"], None, []),
    "bz2": (["bzip2", "-9", "-c"], ["bzip2 -dc"], {"small", "tiny"},
            ["lbzip2 -dc"]),
}

# The real source tree (--archives source): a Debian package's .orig
# tarball, fetched with `apt-get source --download-only` into the scratch
# directory (never committed), read back to its .tar, and that tar in every
# form: label -> (how it is made from the .tar on stdin, or None for the
# tarball as shipped; the single-thread decompressors; the parallel ones).
SOURCE_FORMS = {
    "xz as shipped": (None, ["xz -dc"], ["xz -T0 -dc", "pixz -d <"]),
    "xz -T0": (["xz", "-6", "-T0", "-c"], ["xz -dc"], ["xz -T0 -dc", "pixz -d <"]),
    "bz2 by bzip2": (["bzip2", "-9", "-c"], ["bzip2 -dc"],
                     ["lbzip2 -dc", "pbzip2 -dc"]),
    "bz2 by lbzip2": (["lbzip2", "-9", "-c"], ["bzip2 -dc"],
                      ["lbzip2 -dc", "pbzip2 -dc"]),
    "gz by gzip": (["gzip", "-6", "-c"], ["gzip -dc", "igzip -dc"], ["pigz -dc"]),
    "gz by bgzip": (["bgzip", "-c"], ["gzip -dc", "igzip -dc"],
                    ["pigz -dc", "bgzip -@0 -dc"]),
    "zst by zstd": (["zstd", "-3", "-q", "-c"], ["zstd -dc"], []),
    "zst by pzstd": (["pzstd", "-3", "-q", "-c"], ["zstd -dc"], ["pzstd -d -c"]),
    "lz4": (["lz4", "-q", "-c"], ["lz4 -dc"], []),
    # Debian's `lzip` is plzip once plzip is installed: its one thread is
    # asked for by name.
    "lz by plzip": (["plzip", "-c"], ["plzip -d -n1 -c"], ["plzip -d -c"]),
}
SOURCE_SUFFIX = {"xz": "xz", "bz2": "bz2", "gz": "gz", "zst": "zst", "lz4": "lz4",
                 "lz": "lz"}

# How near `ulbo t` must come to the fastest parallel decompressor of a
# form (wall time); forms without a figure are shown, not judged.
PARALLEL_BOUND = {"xz": 1.1, "bz2": 1.2, "zst": 1.2}

# Every archive entry gets this time, and every tree file too: the archives
# are the same bytes on every run.
FIXED_MTIME = 946684800  # 2000-01-01 00:00:00 UTC

MIB = 1024 * 1024


def env_int(name, default):
    value = os.environ.get(name)
    return int(value) if value else default


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", default=os.environ.get("ULBO_BENCH_DIR",
                                                   "/tmp/ulbo-bench"),
                   help="scratch directory; nothing is written outside it "
                        "(default /tmp/ulbo-bench, env ULBO_BENCH_DIR)")
    p.add_argument("--archives", default="big,medium,small",
                   help="which archives to time, comma-separated")
    p.add_argument("--only", default="list,extract",
                   help="which operations to time: list, extract")
    p.add_argument("--runs", type=int, default=env_int("ULBO_BENCH_RUNS", 10),
                   help="timed runs of each listing (default 10)")
    p.add_argument("--extract-runs", type=int,
                   default=env_int("ULBO_BENCH_EXTRACT_RUNS", 5),
                   help="timed runs of each extraction (default 5)")
    p.add_argument("--rss-runs", type=int,
                   default=env_int("ULBO_BENCH_RSS_RUNS", 3),
                   help="runs under GNU time; the median peak is shown")
    p.add_argument("--warmup", type=int,
                   default=env_int("ULBO_BENCH_WARMUP", 2))
    p.add_argument("--big-mib", type=int,
                   default=env_int("ULBO_BENCH_BIG_MIB", 1024),
                   help="BIG: total size in MiB (default 1024)")
    p.add_argument("--big-files", type=int,
                   default=env_int("ULBO_BENCH_BIG_FILES", 8))
    p.add_argument("--medium-files", type=int,
                   default=env_int("ULBO_BENCH_MEDIUM_FILES", 20000),
                   help="MEDIUM: files of 16-64 KiB (default 20000)")
    p.add_argument("--medium-dirs", type=int,
                   default=env_int("ULBO_BENCH_MEDIUM_DIRS", 20))
    p.add_argument("--small-files", type=int,
                   default=env_int("ULBO_BENCH_SMALL_FILES", 100000),
                   help="SMALL: files of 1-4 KiB (default 100000)")
    p.add_argument("--small-dirs", type=int,
                   default=env_int("ULBO_BENCH_SMALL_DIRS", 100))
    p.add_argument("--source-package",
                   default=os.environ.get("ULBO_BENCH_SOURCE", "llvm-toolchain-15"),
                   help="the Debian source package whose .orig tarball is "
                        "the archive `source` (--archives ...,source)")
    p.add_argument("--compressed", default="gz,xz,zst,bz2",
                   help="compressed forms to time as well (empty: none)")
    p.add_argument("--binary", help="time this ulbo instead of building one")
    p.add_argument("--results", help="also write the markdown table here")
    p.add_argument("--install", action="store_true",
                   help="apt-get install the missing tools first")
    return p.parse_args()


def check_tools(install):
    missing = sorted({pkg for tool, pkg in TOOLS.items()
                      if shutil.which(tool) is None})
    if not missing:
        return
    if not install:
        sys.exit("missing tools; run with --install, or: apt-get install "
                 + " ".join(missing))
    subprocess.run(["bash", "-c", '. "$0"/tools/packages.sh && '
                    'ensure_packages "$@"', REPO] + missing, check=True)


def build():
    for step in (["cmake", "--preset", "release"],
                 ["cmake", "--build", "--preset", "release",
                  "--target", "ulbo"]):
        subprocess.run(step, cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(REPO, "build", "release", "ulbo")


# --- archives -------------------------------------------------------------

def layout(args):
    """Name -> (seed, list of (directory, file count), size range)."""
    def spread(files, dirs):
        per, extra = divmod(files, dirs)
        return [(f"d{i:03d}", per + (1 if i < extra else 0))
                for i in range(dirs)]

    big_each = args.big_mib * MIB // args.big_files
    return {
        "tiny": (4, [("d000", 16)], (64 * 1024, 64 * 1024)),
        "big": (1, [("d000", args.big_files)], (big_each, big_each)),
        "medium": (2, spread(args.medium_files, args.medium_dirs),
                   (16 * 1024, 64 * 1024)),
        "small": (3, spread(args.small_files, args.small_dirs),
                  (1024, 4 * 1024)),
    }


def fixed_info(name, size, is_dir):
    info = tarfile.TarInfo(name + "/" if is_dir else name)
    info.type = tarfile.DIRTYPE if is_dir else tarfile.REGTYPE
    info.mode = 0o755 if is_dir else 0o644
    info.size = 0 if is_dir else size
    info.mtime = FIXED_MTIME
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def make_archive(scratch, name, shape):
    """Writes tree-NAME/NAME/... and NAME.tar; both fixed by the seed."""
    seed, dirs, (low, high) = shape
    stamp_path = os.path.join(scratch, name + ".stamp")
    stamp = json.dumps([seed, dirs, low, high, FIXED_MTIME])
    tree = os.path.join(scratch, "tree-" + name)
    archive = os.path.join(scratch, name + ".tar")
    if os.path.exists(stamp_path) and os.path.exists(archive):
        with open(stamp_path) as f:
            if f.read() == stamp:
                return archive, os.path.join(tree, name)
    print(f"making {name}.tar ...", flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(seed)
    chunk = rng.randbytes(4 * MIB)  # data for the large files, cycled
    with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tar:
        root = os.path.join(tree, name)
        os.makedirs(root)
        tar.addfile(fixed_info(name, 0, True))
        index = 0
        for directory, count in dirs:
            member_dir = f"{name}/{directory}"
            os.mkdir(os.path.join(tree, member_dir))
            tar.addfile(fixed_info(member_dir, 0, True))
            for _ in range(count):
                size = rng.randint(low, high)
                if size > len(chunk):
                    data = (chunk * (size // len(chunk) + 1))[:size]
                    # Every large file differs from the others.
                    data = index.to_bytes(8, "little") + data[8:]
                else:
                    data = rng.randbytes(size)
                member = f"{member_dir}/f{index:06d}.bin"
                path = os.path.join(tree, member)
                with open(path, "wb") as f:
                    f.write(data)
                os.utime(path, (FIXED_MTIME, FIXED_MTIME))
                tar.addfile(fixed_info(member, size, False),
                            _Bytes(data))
                index += 1
    with open(stamp_path, "w") as f:
        f.write(stamp)
    return archive, os.path.join(tree, name)


def make_source_archive(scratch, package):
    """The package's .orig tarball as shipped, and its .tar read back."""
    where = os.path.join(scratch, "source")
    os.makedirs(where, exist_ok=True)
    shipped = [n for n in os.listdir(where) if ".orig.tar." in n]
    if not shipped:
        print(f"fetching the source of {package} ...", flush=True)
        subprocess.run(["apt-get", "source", "--download-only", package],
                       cwd=where, check=True)
        shipped = [n for n in os.listdir(where) if ".orig.tar." in n
                   and not n.endswith(".asc")]
    shipped = os.path.join(where, sorted(shipped)[0])
    plain = os.path.join(where, "source.tar")
    if not os.path.exists(plain):
        with open(plain + ".part", "wb") as out:
            subprocess.run(["xz" if shipped.endswith(".xz") else "gzip", "-dc",
                            shipped], stdout=out, check=True)
        os.replace(plain + ".part", plain)
    return shipped, plain


def make_source_form(plain, shipped, label):
    """The source tar in the form `label` of SOURCE_FORMS."""
    maker = SOURCE_FORMS[label][0]
    if maker is None:
        return shipped
    suffix = SOURCE_SUFFIX[label.split()[0]]
    path = plain[:-len(".tar")] + "-" + label.replace(" ", "-") + ".tar." + suffix
    if not os.path.exists(path):
        print(f"making {os.path.basename(path)} ...", flush=True)
        with open(plain, "rb") as source, open(path + ".part", "wb") as out:
            subprocess.run(maker, stdin=source, stdout=out, check=True)
        os.replace(path + ".part", path)
    return path


def make_compressed(archive, suffix):
    """ARCHIVE.SUFFIX, made again when older than the archive."""
    path = archive + "." + suffix
    if (os.path.exists(path)
            and os.path.getmtime(path) >= os.path.getmtime(archive)):
        return path
    print(f"making {os.path.basename(path)} ...", flush=True)
    with open(archive, "rb") as source, open(path + ".part", "wb") as out:
        subprocess.run(COMPRESSED[suffix][0], stdin=source, stdout=out,
                       check=True)
    os.replace(path + ".part", path)
    return path


def reads(argv_text, archive):
    """Whether a peer lists this compressed archive at all."""
    return subprocess.run(argv_text + " " + q(archive), shell=True,
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class _Bytes:
    """A file object over bytes without copying them into a BytesIO."""

    def __init__(self, data):
        self.view = memoryview(data)
        self.pos = 0

    def read(self, n=-1):
        end = len(self.view) if n < 0 else self.pos + n
        piece = self.view[self.pos:end]
        self.pos += len(piece)
        return bytes(piece)


# --- commands -------------------------------------------------------------

class Command:
    """One timed command: a shell line for hyperfine, and the same tool run
    under GNU time for its peak memory."""

    def __init__(self, label, kind, tool, before="", after=" > /dev/null"):
        self.label = label
        # "ulbo", "peer", "pipe", "limit", "decoder", "parallel", "info"
        self.kind = kind
        self.tool = tool  # argv as one shell string
        self.before = before
        self.after = after

    def shell(self):
        return self.before + self.tool + self.after

    def measured(self, report):
        return (self.before + f"/usr/bin/time -v -o {shlex.quote(report)} "
                + self.tool + self.after)


def q(path):
    return shlex.quote(path)


def listing_commands(ulbo, archive):
    a = q(archive)
    py = q(sys.executable)
    pipe = f"cat {a} | "
    stream_list = (f"{py} -c 'import sys, tarfile; "
                   f"tarfile.open(fileobj=sys.stdin.buffer, mode=\"r|\")"
                   f".list(verbose=True)'")
    return [
        Command("ulbo t", "ulbo", f"{q(ulbo)} t {a}"),
        Command("GNU tar tvf", "peer", f"tar tvf {a}"),
        Command("bsdtar tvf", "peer", f"bsdtar tvf {a}"),
        Command("busybox tar tvf", "peer", f"busybox tar tvf {a}"),
        Command("tarfile -v -l", "peer", f"{py} -m tarfile -v -l {a}"),
        Command("pipe: GNU tar tvf -", "pipe", "tar tvf -", before=pipe),
        Command("pipe: bsdtar tvf -", "pipe", "bsdtar tvf -", before=pipe),
        Command("pipe: busybox tar tvf -", "pipe", "busybox tar tvf -",
                before=pipe),
        Command("pipe: tarfile r|", "pipe", stream_list, before=pipe),
        Command("pipe: ulbo t /dev/stdin", "info",
                f"{q(ulbo)} t /dev/stdin", before=pipe),
        Command("limit: cat > /dev/null", "limit", f"cat {a}"),
    ]


def compressed_listing_commands(ulbo, archive, suffix, decoders=None,
                                parallel=()):
    a = q(archive)
    py = q(sys.executable)
    commands = [Command("ulbo t", "ulbo", f"{q(ulbo)} t {a}")]
    for label, tool in (("GNU tar tvf", "tar tvf"), ("bsdtar tvf", "bsdtar tvf"),
                        ("busybox tar tvf", "busybox tar tvf"),
                        ("tarfile -v -l", f"{py} -m tarfile -v -l")):
        if reads(tool, archive):
            commands.append(Command(label, "peer", f"{tool} {a}"))
    for tool in decoders if decoders is not None else COMPRESSED[suffix][1]:
        commands.append(Command(f"limit: {tool}", "decoder", f"{tool} {a}"))
    for tool in parallel:
        commands.append(Command(f"parallel: {tool}", "parallel", f"{tool} {a}"))
    return commands


def compressed_extraction_commands(ulbo, archive, suffix, target,
                                   decoders=None, parallel=()):
    a = q(archive)
    py = q(sys.executable)
    into = f"cd {q(target)} && "
    commands = [Command("ulbo x", "ulbo", f"{q(ulbo)} x {a}", before=into)]
    for label, tool, lists in (
            ("GNU tar xf", "tar xf", "tar tf"),
            ("bsdtar xf", "bsdtar xf", "bsdtar tf"),
            ("busybox tar xf", "busybox tar xf", "busybox tar tf"),
            ("tarfile -e", f"{py} -m tarfile -e", f"{py} -m tarfile -l")):
        if reads(lists, archive):
            after = " ." if label == "tarfile -e" else ""
            commands.append(Command(label, "peer", f"{tool} {a}{after}",
                                    before=into))
    for tool in decoders if decoders is not None else COMPRESSED[suffix][1]:
        commands.append(Command(f"limit: {tool}", "decoder", f"{tool} {a}"))
    for tool in parallel:
        commands.append(Command(f"parallel: {tool}", "parallel", f"{tool} {a}"))
    return commands


def extraction_commands(ulbo, archive, tree, target, big):
    a = q(archive)
    py = q(sys.executable)
    into = f"cd {q(target)} && "
    commands = [
        Command("ulbo x", "ulbo", f"{q(ulbo)} x {a}", before=into),
        Command("GNU tar xf", "peer", f"tar xf {a}", before=into),
        Command("bsdtar xf", "peer", f"bsdtar xf {a}", before=into),
        Command("busybox tar xf", "peer", f"busybox tar xf {a}",
                before=into),
        Command("tarfile -e", "peer", f"{py} -m tarfile -e {a} .",
                before=into),
    ]
    if tree is not None:
        commands.append(Command("limit: cp -r", "limit", f"cp -r {q(tree)} .",
                                before=into))
    if big:
        commands.append(Command("limit: cat > file", "limit", f"cat {a}",
                                before=into, after=" > archive.copy"))
    return commands


def over_copy_commands(ulbo, archive, target):
    into = f"cd {q(target)} && "
    return [Command("ulbo x over a copy", "ulbo", f"{q(ulbo)} x {q(archive)}",
                    before=into),
            Command("GNU tar xf over a copy", "info", f"tar xf {q(archive)}",
                    before=into)]


# --- running --------------------------------------------------------------

def run_hyperfine(commands, scratch, tag, args, runs, prepare=None):
    export = os.path.join(scratch, f"hyperfine-{tag}.json")
    argv = ["hyperfine", "--style", "basic", "--warmup", str(args.warmup),
            "--runs", str(runs), "--export-json", export]
    for c in commands:
        argv += ["--command-name", c.label]
    if prepare:
        argv += ["--prepare", prepare]
    argv += [c.shell() for c in commands]
    subprocess.run(argv, check=True)
    with open(export) as f:
        results = json.load(f)["results"]
    return {r["command"]: r for r in results}


def peak_rss(command, scratch, runs, prepare=None):
    """Median and highest peak resident KiB over `runs` runs: the pages of
    shared libraries that a run touches vary a little from run to run."""
    report = os.path.join(scratch, "time.txt")
    peaks = []
    for _ in range(runs):
        if prepare:
            subprocess.run(["sh", "-c", prepare], check=True)
        subprocess.run(["sh", "-c", command.measured(report)], check=True)
        with open(report) as f:
            found = [int(line.rsplit(":", 1)[1]) for line in f
                     if "Maximum resident set size" in line]
        if not found:
            raise RuntimeError("GNU time gave no peak memory for "
                               + command.label)
        peaks.append(found[0])
    peaks.sort()
    return peaks[len(peaks) // 2], peaks[-1]


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", REPO],
                        capture_output=True, text=True).stdout.strip()
    return (f"{os.cpu_count()} cores, {model}, {fs or 'unknown'} file system,"
            f" Linux {platform.release()}")


def tool_versions(ulbo_binary):
    def first_line(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True)
            return (out.stdout or out.stderr).splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    return [first_line(["tar", "--version"]),
            first_line(["bsdtar", "--version"]),
            first_line(["busybox"]),
            "Python " + platform.python_version(),
            first_line(["hyperfine", "--version"]),
            first_line(["cp", "--version"])]


# --- report ---------------------------------------------------------------

def ms(seconds):
    return f"{seconds * 1000:.1f}"


def table(groups, rss):
    rows = ["| archive | command | median ms | user ms | system ms "
            "| ulbo ÷ this | peak RSS KiB |",
            "|---|---|--:|--:|--:|--:|--:|"]
    for (archive, operation), (commands, results) in groups.items():
        base = results[commands[0].label]["median"]
        for c in commands:
            r = results[c.label]
            ratio = "" if c.kind == "ulbo" else f"{base / r['median']:.2f}"
            rows.append(f"| {archive} {operation} | {c.label} "
                        f"| {ms(r['median'])} | {ms(r['user'])} "
                        f"| {ms(r['system'])} | {ratio} "
                        f"| {rss[(archive, operation, c.label)][0]} |")
    return "\n".join(rows)


def compressed_verdicts(say, groups, archive, operation, commands, results):
    """t within 1.05 x the fastest single-thread decompressor alone, within
    its form's bound of the fastest parallel one, at a CPU time within 1.2 x
    that single-thread decompressor's, and ahead of every peer; x within
    1.15 x the larger of the fastest decompression alone and ulbo x of the
    uncompressed archive."""
    base = results[commands[0].label]["median"]

    def fastest_of(kind):
        found = [(results[c.label]["median"], c.label) for c in commands
                 if c.kind == kind]
        return min(found) if found else (None, None)

    fastest, fastest_label = fastest_of("decoder")
    threaded, threaded_label = fastest_of("parallel")
    verb = "t" if operation == "list" else "x"
    for c in commands:
        if c.kind == "peer":
            say(base < results[c.label]["median"], f"{archive}: ulbo {verb} "
                f"is {base / results[c.label]['median']:.2f} x {c.label}")
    if operation == "list":
        say(base <= 1.05 * fastest, f"{archive}: ulbo t is "
            f"{base / fastest:.2f} x {fastest_label} (at most 1.05)")
        if threaded is not None:
            text = (f"{archive}: ulbo t is {base / threaded:.2f} x "
                    f"{threaded_label}")
            bound = PARALLEL_BOUND.get(archive_suffix(archive))
            if bound is None:
                say(None, f"- (no target) {text}")
            else:
                say(base <= bound * threaded, f"{text} (at most {bound})")
        # Against the decoder doing the same work: the parallel one where
        # ulbo decoded on several threads (its CPU time well above its wall
        # time), else the single-thread one.
        ours = results[commands[0].label]
        cpu = ours["user"] + ours["system"]
        reference = fastest_label
        if threaded is not None and cpu > 1.5 * base:
            reference = threaded_label
        theirs = results[reference]
        their_cpu = theirs["user"] + theirs["system"]
        say(cpu <= 1.2 * their_cpu, f"{archive}: ulbo t uses "
            f"{cpu / their_cpu:.2f} x the CPU time of {reference} "
            "(at most 1.2)")
        return
    bound, text = fastest, fastest_label
    if threaded is not None and threaded < bound:
        bound, text = threaded, threaded_label
    plain = groups.get((archive.split(".")[0], "extract"))
    if plain is not None:
        plain_x = plain[1]["ulbo x"]["median"]
        if plain_x > bound:
            bound, text = plain_x, "ulbo x of the uncompressed archive"
    say(base <= 1.15 * bound, f"{archive}: ulbo x is {base / bound:.2f} x "
        f"{text} (at most 1.15)")


def archive_suffix(label):
    """The compressed form of a group's label: big.tar.xz, or the source
    tree's "source.tar, bz2 by lbzip2"."""
    if ", " in label:
        return SOURCE_SUFFIX[label.split(", ", 1)[1].split()[0]]
    return label.rsplit(".", 1)[-1]


def verdicts(groups, rss):
    """Each target with its figure."""
    lines = []

    def say(ok, text):
        if ok is None:  # shown, not judged
            lines.append(text)
            return
        lines.append(f"- {'met' if ok else 'MISSED'}: {text}")

    for (archive, operation), (commands, results) in groups.items():
        base = results[commands[0].label]["median"]
        if ".tar." in archive or ", " in archive:
            compressed_verdicts(say, groups, archive, operation, commands,
                                results)
            continue
        seeking = [results[c.label]["median"] for c in commands
                   if c.kind == "peer"]
        if operation == "list" and archive in ("big", "medium") and seeking:
            fastest = min(seeking)
            say(base <= 1.5 * fastest, f"{archive}: ulbo t is "
                f"{base / fastest:.2f} x the fastest peer on the file "
                "(at most 1.5)")
        for c in commands:
            if c.kind not in ("peer", "pipe", "limit"):
                continue
            ratio = base / results[c.label]["median"]
            if operation == "list" and c.kind == "limit":
                # Reading BIG and MEDIUM whole is what the seeking listing
                # no longer does; SMALL has too little data to pass over.
                bound = 1.5 if archive == "small" else 0.05
                say(ratio <= bound, f"{archive}: ulbo t is {ratio:.3f} x "
                    f"{c.label} (at most {bound})")
            elif operation == "list" and c.kind == "pipe":
                say(ratio < 1, f"{archive}: ulbo t is {ratio:.2f} x "
                    f"{c.label}")
            elif operation == "list":
                say(ratio < 1, f"{archive}: ulbo t is {ratio:.2f} x "
                    f"{c.label}")
            elif c.kind == "peer":
                say(ratio < 1, f"{archive}: ulbo x is {ratio:.2f} x "
                    f"{c.label}")
            elif c.label == "limit: cp -r":
                say(ratio <= 1.2, f"{archive}: ulbo x is {ratio:.2f} x "
                    f"{c.label} (at most 1.2)")
            else:
                lines.append(f"- (no target) {archive}: ulbo x is "
                             f"{ratio:.2f} x {c.label}")
        empty = groups.get((archive, "extract"))
        if operation == "extract over a copy" and empty:
            ratio = (base / empty[1][empty[0][0].label]["median"])
            say(ratio <= 1.3, f"{archive}: ulbo x over a copy is {ratio:.2f} "
                "x ulbo x into an empty directory (at most 1.3)")
    ours = {k: v for k, v in rss.items() if k[2] in ("ulbo t", "ulbo x")}
    for (archive, operation, label), (_, highest) in sorted(ours.items()):
        if archive.endswith((".xz", ".zst")):
            # Their decoders' own memory comes on top (the dictionary or
            # window the stream asks for, up to 256 MiB).
            lines.append(f"- (decoder's need on top) {archive}: {label} "
                         f"peak RSS at most {highest} KiB")
            continue
        say(highest <= 4096, f"{archive}: {label} peak RSS at most "
            f"{highest} KiB (at most 4096)")
    # "The same" within what repeated runs of one archive already vary by.
    for label, operation in (("ulbo t", "list"), ("ulbo x", "extract")):
        tiny = rss.get(("tiny", operation, label))
        big = rss.get(("big", operation, label))
        if tiny is not None and big is not None:
            say(big[0] <= tiny[1], f"{label} peak RSS median {big[0]} KiB on "
                f"BIG, median {tiny[0]} (highest {tiny[1]}) KiB on a 1 MiB "
                "archive")
    return "\n".join(lines)


def main():
    args = parse_args()
    check_tools(args.install)
    built = os.path.abspath(args.binary) if args.binary else build()
    scratch = os.path.abspath(args.dir)
    os.makedirs(scratch, exist_ok=True)
    # A copy, so that a rebuild during the run cannot change what is timed.
    ulbo = os.path.join(scratch, "ulbo")
    shutil.copy2(built, ulbo)
    names = [n for n in args.archives.split(",") if n]
    operations = [o for o in args.only.split(",") if o]
    shapes = layout(args)

    made = {}
    for name in ["tiny"] + names:
        if name == "source":
            shipped, plain = make_source_archive(scratch, args.source_package)
            made[name] = (plain, None)
        else:
            made[name] = make_archive(scratch, name, shapes[name])
    # Generated data must reach the disk before anything is timed, or its
    # write-back competes with the runs.
    os.sync()
    target = os.path.join(scratch, "out")
    # The removal's journal commit (and the discards it sends) is done
    # before the timed run starts, not during it.
    prepare = (f"rm -rf {q(target)} && mkdir {q(target)} && "
               f"sync -f {q(target)}")

    groups = {}
    rss = {}
    sizes_of = {}

    def time_group(label, operation, commands, runs, prep=None):
        groups[(label, operation)] = (
            commands, run_hyperfine(commands, scratch,
                                    f"{label}-{operation}", args, runs, prep))
        for c in commands:
            rss[(label, operation, c.label)] = peak_rss(
                c, scratch, args.rss_runs if c.kind == "ulbo" else 1, prep)

    for name in names:
        archive, tree = made[name]
        if "list" in operations:
            time_group(name, "list", listing_commands(ulbo, archive), args.runs)
        if "extract" in operations:
            time_group(name, "extract",
                       extraction_commands(ulbo, archive, tree, target,
                                           name == "big"),
                       args.extract_runs, prepare)
            # Over a copy of the same tree that the last run left: every
            # file is an existing one to be replaced.
            over = over_copy_commands(ulbo, archive, target)
            refill = (f"{prepare} && cd {q(target)} && {over[0].tool} "
                      "> /dev/null && sync -f .")
            time_group(name, "extract over a copy", over, args.extract_runs,
                       refill)
    suffixes = [x for x in args.compressed.split(",") if x]
    if "source" in names:
        # Every form of the real tree, against the single-thread and the
        # parallel decompressors.
        archive, _ = made["source"]
        for form, (_, single, parallel) in SOURCE_FORMS.items():
            packed = make_source_form(archive, shipped, form)
            suffix = SOURCE_SUFFIX[form.split()[0]]
            label = f"source.tar, {form}"
            sizes_of[label] = os.path.getsize(packed)
            if "list" in operations:
                time_group(label, "list",
                           compressed_listing_commands(ulbo, packed, suffix,
                                                       single, parallel),
                           args.runs)
            if "extract" in operations:
                time_group(label, "extract",
                           compressed_extraction_commands(ulbo, packed, suffix,
                                                          target, single,
                                                          parallel),
                           args.extract_runs, prepare)
    for name in names:
        if name == "source":
            continue
        archive, _ = made[name]
        for suffix in suffixes:
            if COMPRESSED[suffix][2] and name not in COMPRESSED[suffix][2]:
                continue
            packed = make_compressed(archive, suffix)
            label = f"{name}.tar.{suffix}"
            sizes_of[label] = os.path.getsize(packed)
            if "list" in operations:
                time_group(label, "list",
                           compressed_listing_commands(ulbo, packed, suffix,
                                                       None,
                                                       COMPRESSED[suffix][3]),
                           args.runs)
            if "extract" in operations:
                time_group(label, "extract",
                           compressed_extraction_commands(
                               ulbo, packed, suffix, target, None,
                               COMPRESSED[suffix][3]),
                           args.extract_runs, prepare)
    # The 1 MiB archive only for memory: BIG must need no more.
    tiny_archive, tiny_tree = made["tiny"]
    for c in listing_commands(ulbo, tiny_archive)[:1]:
        rss[("tiny", "list", c.label)] = peak_rss(c, scratch, args.rss_runs)
    for c in extraction_commands(ulbo, tiny_archive, tiny_tree, target,
                                 False)[:1]:
        rss[("tiny", "extract", c.label)] = peak_rss(c, scratch,
                                                     args.rss_runs, prepare)
    shutil.rmtree(target, ignore_errors=True)

    now = datetime.datetime.now(datetime.timezone.utc)
    sizes = ", ".join([f"{n} {os.path.getsize(made[n][0]) / MIB:.0f} MiB"
                       for n in names] +
                      [f"{n} {size / MIB:.0f} MiB"
                       for n, size in sizes_of.items()])
    text = "\n".join([
        f"Run {now:%Y-%m-%d %H:%M} UTC on {machine()}.",
        "",
        f"Archives: {sizes}. Medians of {args.runs} runs (extraction "
        f"{args.extract_runs}) after {args.warmup} warm-up runs, warm page "
        "cache; user and system are means; peak RSS is the median of "
        f"{args.rss_runs} runs for ulbo, one run for the others. \"ulbo ÷ this\" below 1 means ulbo is faster. Pipe rows read "
        "`cat ARCHIVE |`; their ratio is against `ulbo t` on the file.",
        "",
        table(groups, rss),
        "",
        "Targets:",
        "",
        verdicts(groups, rss),
        "",
        "Tools: " + "; ".join(tool_versions(ulbo)) + ".",
        "",
    ])
    print()
    print(text)
    with open(os.path.join(scratch, "RESULTS.md"), "w") as f:
        f.write(text)
    if args.results:
        with open(args.results, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
