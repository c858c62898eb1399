"""ulbo x against the real binary: the tree it leaves, the bytes it writes to
standard output, its status, and that nothing outside the current directory
appears or changes.

Every extraction runs in a fresh directory `work`, beside a sentinel
directory and file that each test checks afterwards, byte for byte and time
for time."""
import contextlib
import io
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import tarfile
import time
import unittest

import ulbo_harness as h
from ulbo_harness import (DIR, MTIME, ExtractionCase, NoOpenat2Shim, as_tree,
                          data, header, limit_file_size, line, lines, message,
                          pattern, run, snapshot, tree)

POSIX = h.HOST == "posix"
UMASK = os.umask(0)
os.umask(UMASK)


class RoadOfOneRun(ExtractionCase):
    def test_directory_then_file_of_two_blocks(self):
        main_c = pattern(700)
        result = self.extract(header("src/") + header("src/main.c", 700) +
                              data(main_c) + bytes(1024))
        self.assert_run(result, line("src/", 0) + line("src/main.c", 700), 0,
                        {"src": DIR, "src/main.c": main_c})
        self.assertEqual(result.stderr, b"")


def make_source_tree(root):
    """A tree with the sizes around block edges, an empty directory, an
    empty file, a space and a UTF-8 name; {relative name: DIR or bytes}."""
    entries = {"proj": DIR, "proj/sub": DIR, "proj/empty": DIR,
               "proj/sub/deeper": DIR}
    sizes = {"proj/zero": 0, "proj/one": 1, "proj/sub/b511": 511,
             "proj/sub/b512": 512, "proj/sub/b513": 513,
             "proj/with space.txt": 700, "proj/sub/deeper/big.bin": 70000,
             "proj/ascii-only.txt": 1030}
    if POSIX:
        # Elsewhere the host's code page decides what such a name becomes.
        sizes["proj/日本語.txt"] = 1031
    for seed, (name, size) in enumerate(sizes.items()):
        entries[name] = pattern(size, seed)
    for name, value in sorted(entries.items()):
        path = os.path.join(root, name)
        if value is DIR:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(value)
    return entries


class ForeignArchives(ExtractionCase):
    """Archives made by other tools restore their directories and files
    exactly, with the lines that ulbo t shows."""

    def setUp(self):
        super().setUp()
        self.source = os.path.join(self.archives, "source")
        os.mkdir(self.source)
        self.entries = make_source_tree(self.source)

    def check_restores(self, archive):
        listed = run(["t", archive])
        self.assertEqual(listed.returncode, 0)
        result = run(["x", archive], cwd=self.work)
        self.assert_outside_unchanged()
        self.assertEqual(result.stdout, listed.stdout)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work), as_tree(self.entries))
        # One line per directory and file of the tree.
        self.assertEqual(result.stdout.count(b"\n"), len(self.entries))

    def test_gnu_tar(self):
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        for fmt in ("gnu", "ustar", "v7"):
            with self.subTest(format=fmt):
                self.empty_work()
                archive = os.path.join(self.archives, fmt + ".tar")
                subprocess.run(["tar", "--format=" + fmt, "--sort=name",
                                "-cf", archive, "-C", self.source, "proj"],
                               check=True)
                self.check_restores(archive)

    def test_python_tarfile(self):
        for name, fmt in (("USTAR", tarfile.USTAR_FORMAT),
                          ("GNU", tarfile.GNU_FORMAT)):
            with self.subTest(format=name):
                self.empty_work()
                archive = os.path.join(self.archives, name + ".tar")
                with tarfile.open(archive, "w", format=fmt) as t:
                    t.add(os.path.join(self.source, "proj"), arcname="proj")
                self.check_restores(archive)


class ExtendedHeaders(ExtractionCase):
    """The extended headers of real writers are no entries: only the names,
    sizes and times they give reach the line and the disk."""

    def test_python_pax_names(self):
        # A UTF-8 name and a comment each give the entry a pax header named
        # '././@PaxHeader'; the header of the UTF-8 name itself says
        # '??.txt'. On Windows the line shows the name in the ANSI code
        # page (932 here), and the file gets its true name, which Wine keeps
        # as UTF-8.
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w",
                          format=tarfile.PAX_FORMAT) as t:
            info = tarfile.TarInfo("日本.txt")
            info.size, info.mtime = 2, MTIME
            t.addfile(info, io.BytesIO(b"hi"))
            info = tarfile.TarInfo("plain")
            info.size, info.mtime = 3, MTIME
            info.pax_headers = {"comment": "x"}
            t.addfile(info, io.BytesIO(b"abc"))
        result = self.extract(buffer.getvalue())
        shown = "日本.txt".encode("utf-8" if POSIX else "cp932")
        self.assert_run(result, line(shown, 2) + line("plain", 3), 0,
                        {"日本.txt": b"hi", "plain": b"abc"})

    def test_gnu_pax_headers_make_nothing(self):
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        source = os.path.join(self.archives, "src")
        os.makedirs(os.path.join(source, "proj"))
        archive = os.path.join(self.archives, "pax.tar")
        subprocess.run(["tar", "--format=pax", "-cf", archive, "-C", source,
                        "proj"], check=True)
        result = run(["x", archive], cwd=self.work)
        self.assert_outside_unchanged()
        # Its extended header './PaxHeaders/proj' comes first, and shows
        # neither as a line nor on disk.
        self.assertRegex(result.stdout, rb"\Aproj/ 0 [^\n]*\n\Z")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work), {b"proj": DIR})

    def test_gnu_long_name(self):
        # '././@LongLink' holds the whole name; the header behind it holds
        # only its first 100 bytes.
        long_name = "d/" + "n" * 120
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w",
                          format=tarfile.GNU_FORMAT) as t:
            info = tarfile.TarInfo("d")
            info.type, info.mtime = tarfile.DIRTYPE, MTIME
            t.addfile(info)
            info = tarfile.TarInfo(long_name)
            info.size, info.mtime = 4, MTIME
            t.addfile(info, io.BytesIO(b"long"))
        result = self.extract(buffer.getvalue())
        self.assert_run(result, line("d/", 0) + line(long_name, 4), 0,
                        {"d": DIR, long_name: b"long"})


class EdgeCases(ExtractionCase):
    def test_directory_entry_reads_no_data(self):
        # Its size says one block, but the block behind it is the next
        # header.
        result = self.extract(header("d/", 512) + header("d/f", 1) +
                              data(b"f"))
        self.assert_run(result, line("d/", 512) + line("d/f", 1), 0,
                        {"d": DIR, "d/f": b"f"})

    def test_existing_directory_is_no_failure(self):
        os.mkdir(os.path.join(self.work, "d"))
        with open(os.path.join(self.work, "d", "old"), "wb") as f:
            f.write(b"old")
        result = self.extract(header("d/") + header("d/new", 3) +
                              data(b"new"))
        self.assert_run(result, line("d/", 0) + line("d/new", 3), 0,
                        {"d": DIR, "d/old": b"old", "d/new": b"new"})

    def test_existing_file_is_replaced_and_cut(self):
        with open(os.path.join(self.work, "f"), "wb") as f:
            f.write(b"x" * 2000)
        second = pattern(600, 7)
        # The same name twice: the later entry replaces the earlier file.
        result = self.extract(header("f", 3) + data(b"abc") +
                              header("f", 600) + data(second) +
                              header("g", 3) + data(b"ggg"))
        self.assert_run(result, line("f", 3) + line("f", 600) + line("g", 3),
                        0, {"f": second, "g": b"ggg"})

    def test_empty_file_reads_no_data(self):
        result = self.extract(header("e") + header("g", 1) + data(b"g"))
        self.assert_run(result, line("e", 0) + line("g", 1), 0,
                        {"e": b"", "g": b"g"})

    def test_negative_size_makes_an_empty_file(self):
        result = self.extract(header("n", size_field=b"-0000000001\0") +
                              header("g", 1) + data(b"g"))
        self.assert_run(result, line("n", -1) + line("g", 1), 0,
                        {"n": b"", "g": b"g"})

    def test_directory_that_cannot_be_made_is_passed_over(self):
        # Its parent is a file.
        result = self.extract(header("no", 1) + data(b"n") +
                              header("no/such/") + header("f", 1) +
                              data(b"f"))
        self.assert_run(result, line("no", 1) + line("no/such/", 0) +
                        line("f", 1), 0, {"no": b"n", "f": b"f"})

    def test_missing_parents_are_made(self):
        # An archive of files alone, as `tar cf a.tar $(git ls-files)`
        # makes, and parents that exist in part.
        os.mkdir(os.path.join(self.work, "d"))
        result = self.extract(header("docs/readme.txt", 2) + data(b"rd") +
                              header("d/sub/x", 1) + data(b"x") +
                              header("a/./b//c/") +
                              header("a/b/c/d/e", 1) + data(b"e"))
        self.assert_run(
            result, line("docs/readme.txt", 2) + line("d/sub/x", 1) +
            line("a/./b//c/", 0) + line("a/b/c/d/e", 1), 0,
            {"docs": DIR, "docs/readme.txt": b"rd", "d": DIR, "d/sub": DIR,
             "d/sub/x": b"x", "a": DIR, "a/b": DIR, "a/b/c": DIR,
             "a/b/c/d": DIR, "a/b/c/d/e": b"e"})

    def test_links_and_devices_are_plain_files(self):
        cases = [("sym", b"2", b""), ("hard", b"1", b""), ("chr", b"3", b""),
                 ("blk", b"4", b""), ("fifo", b"6", b""),
                 ("sym_with_data", b"2", b"hello")]
        archive = b""
        stdout = b""
        for name, kind, content in cases:
            block = bytearray(header(name, len(content), typeflag=kind))
            block[157:157 + 6] = b"secret"  # link name, never read
            archive += bytes(block) + data(content)
            stdout += line(name, len(content))
        result = self.extract(archive)
        self.assert_run(result, stdout, 0,
                        {name: content for name, _, content in cases})

    def test_files_that_cannot_be_created(self):
        # Entries before the failure stay; nothing behind it is processed;
        # no usage text follows the message.
        def in_the_way(kind, name):
            path = os.path.join(self.work, name)
            if kind == "dir":
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"in the way")
        cases = [
            # name, what is in the way, message name, tree left behind
            ("f", ("dir", "f"), b"f", {"f": DIR}),
            ("a/b", ("file", "a"), b"a\\b", {"a": b"in the way"}),
            ("a/b/c", ("file", "a"), b"a\\b\\c", {"a": b"in the way"}),
        ]
        for name, obstacle, shown, left in cases:
            with self.subTest(name=name):
                self.empty_work()
                if obstacle:
                    in_the_way(*obstacle)
                result = self.extract(
                    header("before", 2) + data(b"ok") + header(name, 700) +
                    data(pattern(700)) + header("after", 1) + data(b"z"))
                self.assert_run(
                    result,
                    line("before", 2) + line(name, 700) +
                    message("create", shown), 1,
                    dict(left, before=b"ok"))

    def test_cut_off_data_keeps_the_blocks_read(self):
        content = pattern(2048)
        for cut, kept in ((1024, 1024), (1024 + 300, 1024)):
            with self.subTest(archive_bytes=cut):
                self.empty_work()
                result = self.extract(
                    (header("d/") + header("d/f", 2048) + content)[:1024 + cut])
                self.assert_run(
                    result,
                    line("d/", 0) + line("d/f", 2048) + message("truncated"),
                    1, {"d": DIR, "d/f": content[:kept]})


def check_dangling_links_give_way(case, extract):
    """A dangling link under an entry's name is replaced by the new file,
    never followed: nothing is made where it leads, inside or out."""
    for target in (os.path.join(case.outside, "nothere"),
                   "../outside/gone/nothere", "missing/inside"):
        with case.subTest(target=target):
            case.empty_work()
            os.symlink(target, os.path.join(case.work, "dangling"))
            result = extract(header("dangling", 3) + data(b"abc"))
            case.assert_run(result, line("dangling", 3), 0, {"dangling": b"abc"})


@unittest.skipUnless(POSIX, "links and FIFOs on a POSIX file system")
class LinksOnDisk(ExtractionCase):
    """Links already in the current directory never carry a write out of it;
    a link that stays inside is followed."""

    def link(self, name, target):
        os.symlink(target, os.path.join(self.work, name))

    def test_links_that_lead_outside(self):
        secret = os.path.join(self.outside, "secret")
        cases = [
            # what is on disk, stored name, name in the message
            (("to_file", secret), "to_file", b"to_file"),
            (("to_dir", self.outside), "to_dir/new", b"to_dir\\new"),
            (("to_dir", self.outside), "to_dir/secret", b"to_dir\\secret"),
            (("up", "../outside"), "up/new", b"up\\new"),
            (("up_file", "../outside/secret"), "up_file", b"up_file"),
        ]
        for (name, target), stored, shown in cases:
            with self.subTest(stored=stored, target=target):
                self.empty_work()
                self.link(name, target)
                result = self.extract(header(stored, 3) + data(b"abc"))
                self.assert_run(result, line(stored, 3) +
                                message("create", shown), 1,
                                {name: ("link", os.fsencode(target))})

    def test_a_dangling_link_gives_way_wherever_it_leads(self):
        check_dangling_links_give_way(self, self.extract)

    def test_directory_through_a_link_outside_is_not_made(self):
        self.link("to_dir", self.outside)
        result = self.extract(header("to_dir/made/") + header("f", 1) +
                              data(b"f"))
        self.assert_run(result, line("to_dir/made/", 0) + line("f", 1), 0,
                        {"to_dir": ("link", os.fsencode(self.outside)),
                         "f": b"f"})

    def test_links_that_stay_inside_are_followed(self):
        os.mkdir(os.path.join(self.work, "sub"))
        with open(os.path.join(self.work, "real.txt"), "wb") as f:
            f.write(b"old content")
        self.link("inner", "sub")
        self.link("alias", "real.txt")
        self.link("roundabout", "sub/../real.txt")
        # Its target is missing: the link gives way to the file, which is
        # not made through it.
        self.link("ahead", "sub/ahead.txt")
        result = self.extract(header("inner/made/") +
                              header("inner/made/f", 1) + data(b"f") +
                              header("alias", 3) + data(b"new") +
                              header("roundabout", 4) + data(b"last") +
                              header("ahead", 2) + data(b"up"))
        self.assert_run(
            result,
            line("inner/made/", 0) + line("inner/made/f", 1) +
            line("alias", 3) + line("roundabout", 4) + line("ahead", 2), 0,
            {"sub": DIR, "sub/made": DIR, "sub/made/f": b"f",
             "real.txt": b"last", "ahead": b"up",
             "inner": ("link", b"sub"), "alias": ("link", b"real.txt"),
             "roundabout": ("link", b"sub/../real.txt")})

    def test_hard_link_to_a_file_outside_is_replaced_not_written(self):
        # The name gets a new file; the other name, outside, keeps the old
        # contents (extract() checks that nothing outside changed).
        os.link(os.path.join(self.outside, "secret"),
                os.path.join(self.work, "hard"))
        result = self.extract(header("hard", 3) + data(b"abc"))
        self.assert_run(result, line("hard", 3), 0, {"hard": b"abc"})


@unittest.skipUnless(POSIX, "FIFOs, sockets and device nodes are POSIX "
                            "objects")
class OnlyRegularFiles(ExtractionCase):
    def test_objects_that_are_not_written(self):
        check_not_written(self, self.extract)

    def test_the_archive_itself_is_not_written(self):
        # Extracted where it lies, an archive that holds an entry of its own
        # name is read to that entry and left whole.
        os.mkdir(os.path.join(self.work, "sub"))
        os.symlink("../a.tar", os.path.join(self.work, "sub", "alias"))
        for stored, shown in (("a.tar", b"a.tar"), ("//a.tar", b"a.tar"),
                              ("./a.tar", b".\\a.tar"),
                              ("sub/alias", b"sub\\alias")):
            with self.subTest(stored=stored):
                archive = (header("first", 2) + data(b"ok") +
                           header(stored, 1000) + data(pattern(1000)) +
                           header("after", 1) + data(b"z") + bytes(1024))
                with open(os.path.join(self.work, "a.tar"), "wb") as f:
                    f.write(archive)
                result = run(["x", "a.tar"], cwd=self.work)
                self.assert_outside_unchanged()
                self.assert_run(result, line("first", 2) +
                                line(stored, 1000) +
                                message("create", shown), 1,
                                {"first": b"ok", "a.tar": archive, "sub": DIR,
                                 "sub/alias": ("link", b"../a.tar")})


def fifo_alone(case, path, stack):
    os.mkfifo(path)
    return ("other", stat.S_IFIFO)


def fifo_read_outside(case, path, stack):
    # Its other name is outside, with a reader on it: whatever reached the
    # FIFO would come out there.
    outside = os.path.join(case.outside, "fifo")
    os.mkfifo(outside)
    stack.callback(os.unlink, outside)
    os.link(outside, path)
    reader = os.open(outside, os.O_RDONLY | os.O_NONBLOCK)
    stack.callback(os.close, reader)

    def nothing_came_out():
        # A writer that has come and gone leaves the reader a hang-up, even
        # when it wrote nothing: the FIFO was not even opened.
        events = select.poll()
        events.register(reader, select.POLLIN)
        case.assertEqual(events.poll(0), [], "the FIFO was opened")
        try:
            got = os.read(reader, 4096)
        except BlockingIOError:
            got = b""
        case.assertEqual(got, b"", "data reached the reader outside")
    stack.callback(nothing_came_out)
    return ("other", stat.S_IFIFO)


def socket_node(case, path, stack):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stack.callback(sock.close)
    sock.bind(path)
    return ("other", stat.S_IFSOCK)


def make_node(case, path, mode, device):
    try:
        os.mknod(path, mode | 0o600, device)
    except PermissionError as e:
        case.skipTest("mknod is not allowed here: %s" % e)


def null_device(case, path, stack):
    make_node(case, path, stat.S_IFCHR, os.makedev(1, 3))
    return ("other", stat.S_IFCHR)


def loop_device(case, path, stack):
    # A block device whose blocks are a file outside: anything written
    # through the node lands in that file.
    backing = os.path.join(case.outside, "disk.img")
    with open(backing, "wb") as f:
        f.write(bytes(64 * 1024))
    stack.callback(os.unlink, backing)
    losetup = shutil.which("losetup")
    if losetup is None:
        case.skipTest("losetup is not installed")
    made = subprocess.run([losetup, "-f", "--show", backing],
                          capture_output=True, text=True)
    if made.returncode != 0:
        case.skipTest("no loop device: %s" % made.stderr.strip())
    device = made.stdout.strip()
    stack.callback(subprocess.run, [losetup, "-d", device])
    make_node(case, path, stat.S_IFBLK, os.stat(device).st_rdev)
    return ("other", stat.S_IFBLK)


# What may stand under an entry's name without being written: everything
# that is not a regular file. (A file under another process's lease is
# replaced: test_replacement.py.)
NOT_WRITTEN = [
    ("FIFO without a reader", fifo_alone),
    ("FIFO with a reader on its name outside", fifo_read_outside),
    ("socket", socket_node),
    ("character device (/dev/null's numbers)", null_device),
    ("block device over a file outside", loop_device),
]


def check_not_written(case, extract):
    """Each object of NOT_WRITTEN under the name of an entry: the create
    message at once, status 1, the object as it was, nothing outside
    changed (`extract` checks that)."""
    for label, make in NOT_WRITTEN:
        with case.subTest(label), contextlib.ExitStack() as stack:
            case.empty_work()
            left = make(case, os.path.join(case.work, "obj"), stack)
            case.before = snapshot(case.base, case.work)
            started = time.monotonic()
            result = extract(header("first", 2) + data(b"ok") +
                             header("obj", 5) + data(b"hello") +
                             header("after", 1) + data(b"z"))
            took = time.monotonic() - started
            case.assert_run(result, line("first", 2) + line("obj", 5) +
                            message("create", b"obj"), 1,
                            {"first": b"ok", "obj": left})
            case.assertLess(took, 2.0, "the run waited on the object")

@unittest.skipUnless(POSIX, "openat2 is a Linux call")
class WithoutOpenat2(NoOpenat2Shim, ExtractionCase):
    """Where the kernel has no openat2, no symbolic link is followed on the
    way at all, inside or out; everything else is extracted as usual."""

    def extract_without_openat2(self, content):
        if self.shim is None:
            self.skipTest("no C compiler to build the openat2 stand-in")
        mark = os.path.join(self.archives, "openat2-called")
        result = self.extract(content, env_extra=h.preload_env(
            self.shim, ULBO_TEST_MARK=mark))
        if not os.path.exists(mark):
            self.skipTest("openat2 is not reached through syscall(); the "
                          "stand-in cannot take it away")
        return result

    def test_only_regular_files_are_written(self):
        check_not_written(self, self.extract_without_openat2)

    def test_a_dangling_link_gives_way(self):
        check_dangling_links_give_way(self, self.extract_without_openat2)

    def test_names_openat2_refuses_are_refused_the_same(self):
        # A name of half a million "./" took seconds per entry on the walk
        # without openat2, and one of 4,096 bytes was made there; openat2
        # refuses both at once.
        for name in ("./" * 500_000 + "f", "./" * 2047 + "ff"):
            with self.subTest(length=len(name)):
                archive = h.tarfile_archive([(name, MTIME, b"abc")],
                                            tarfile.GNU_FORMAT)
                self.empty_work()
                usual = self.extract(archive)
                self.assertEqual((usual.returncode, tree(self.work)), (1, {}))
                self.assertTrue(usual.stdout.endswith(
                    lines(message("create", name.replace("/", "\\").encode()))))
                self.empty_work()
                without = self.extract_without_openat2(archive)
                self.assertEqual((without.stdout, without.returncode),
                                 (usual.stdout, 1))
                self.assertEqual(tree(self.work), {})

    def test_no_link_is_followed(self):
        os.mkdir(os.path.join(self.work, "sub"))
        with open(os.path.join(self.work, "real.txt"), "wb") as f:
            f.write(b"old")
        links = {"inner": "sub", "alias": "real.txt",
                 "to_dir": self.outside,
                 "to_file": os.path.join(self.outside, "secret")}
        for name, target in links.items():
            os.symlink(target, os.path.join(self.work, name))
        on_disk = {"sub": DIR, "real.txt": b"old"}
        on_disk.update({name: ("link", os.fsencode(target))
                        for name, target in links.items()})
        cases = [("inner/f", b"inner\\f"), ("alias", b"alias"),
                 ("to_dir/new", b"to_dir\\new"), ("to_file", b"to_file")]
        for stored, shown in cases:
            with self.subTest(stored=stored):
                # A directory through a link is not made, silently; plain
                # directories and files still are.
                result = self.extract_without_openat2(
                    header("inner/d/") + header("to_dir/d/") +
                    header("plain/") + header("plain/f", 2) + data(b"ok") +
                    header(stored, 3) + data(b"abc"))
                self.assert_run(
                    result,
                    line("inner/d/", 0) + line("to_dir/d/", 0) +
                    line("plain/", 0) + line("plain/f", 2) + line(stored, 3) +
                    message("create", shown), 1,
                    dict(on_disk, plain=DIR, **{"plain/f": b"ok"}))
                shutil.rmtree(os.path.join(self.work, "plain"))


@unittest.skipUnless(POSIX, "file-size limits and tmpfs are POSIX host faults")
class WriteFaults(ExtractionCase):
    """Real faults, no stand-ins: the file keeps every byte that reached the
    disk, the run ends with the write or close message naming the file."""

    # Far more than any host buffers: the fault must show on a write.
    LARGE = 16 * 1024 * 1024

    def expected_failure(self, result, size):
        # For a small file, whether the fault shows on a write or on the
        # close depends on how much the host buffers; either names the
        # converted name.
        head = lines(line("first", 1000) + line("d/", 0) + line("d/big", size))
        expected = [head + lines(message("write", b"d\\big"))]
        if size < self.LARGE:
            expected.append(head + lines(message("close", b"d\\big")))
        self.assertIn(result.stdout, expected)
        self.assertEqual(result.returncode, 1)

    def archive(self, big):
        self.first = pattern(1000, 3)
        return (header("first", 1000) + data(self.first) + header("d/") +
                header("d/big", len(big)) + data(big) +
                header("after", 1) + data(b"z"))

    def test_file_size_limit(self):
        # Whether the limit's signal is ignored or at its default when the
        # run starts, it is a short write.
        for size, limit, on_signal in (
                (20_000, 10_000, signal.SIG_IGN),
                (20_000, 10_000, signal.SIG_DFL),
                (self.LARGE, 1_300_000, signal.SIG_IGN),
                (self.LARGE, 1_300_000, signal.SIG_DFL)):
            with self.subTest(size=size, limit=limit, signal=on_signal):
                self.empty_work()
                big = pattern(size, 9)
                result = self.extract(
                    self.archive(big),
                    preexec_fn=limit_file_size(limit, on_signal))
                self.expected_failure(result, size)
                # Everything up to the limit reached the disk.
                self.assertEqual(tree(self.work), as_tree(
                    {"first": self.first, "d": DIR, "d/big": big[:limit]}))

    def test_full_file_system(self):
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed")
        fs_size = 512 * 1024
        mount_point = os.path.join(self.base, "work")
        copy = os.path.join(self.archives, "copy")
        # In a mount namespace of its own (a user namespace too when not
        # root): mount a small tmpfs on `work`, extract there, and copy the
        # result out before the mount goes away.
        script = ('mount -t tmpfs -o size=%d ulbo-test "$1" || exit 97\n'
                  'cd "$1" || exit 97\n'
                  '"$2" x "$3"; status=$?\n'
                  'cp -R . "$4" || exit 98\n'
                  'exit $status\n') % fs_size
        for size in (200_000, self.LARGE):
            with self.subTest(size=size):
                shutil.rmtree(copy, ignore_errors=True)
                big = pattern(size, 11)
                fits = size < fs_size
                archive = self.archive_path(self.archive(big))
                result = subprocess.run(
                    [unshare, "-m" if os.geteuid() == 0 else "-rm", "sh",
                     "-c", script, "sh", mount_point, h.ULBO, archive, copy],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    stdin=subprocess.DEVNULL, timeout=60,
                    env=h.environment())
                # 97 and 98: the script's own set-up; unshare names itself
                # when it cannot make the namespace.
                if result.returncode in (97, 98) or \
                        result.stderr.startswith(b"unshare:"):
                    self.skipTest("cannot mount a tmpfs here: %s" %
                                  result.stderr.decode(errors="replace"))
                self.assert_outside_unchanged()
                self.assertEqual(tree(self.work), {},
                                 "the tmpfs was not where ulbo wrote")
                got = tree(copy)
                if fits:
                    # A file that fits is whole, and the run goes on.
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(got, as_tree({
                        "first": self.first, "d": DIR, "d/big": big,
                        "after": b"z"}))
                    continue
                self.expected_failure(result, size)
                self.assertEqual(set(got), {b"first", b"d", b"d/big"})
                self.assertEqual(got[b"first"], self.first)
                with open(os.path.join(copy, "d", "big"), "rb") as f:
                    on_disk = f.read()
                # What reached the disk is the start of the data, and the
                # file system was full: no more than a few pages short.
                self.assertTrue(big.startswith(on_disk),
                                "the %d bytes on disk are not the start of "
                                "the data" % len(on_disk))
                self.assertGreater(len(on_disk), fs_size - 64 * 1024)


@unittest.skipUnless(POSIX, "Windows keeps no directory modes")
class ReadOnlyTree(ExtractionCase):
    """A read-only tree of more directories than the host holds open at
    once, in the order a writer stores it (each directory followed by its
    contents), restores whole for a user who is not root, and every
    directory ends with its bits."""

    def test_more_read_only_directories_than_held(self):
        archive = header("ro/", mode_field=b"0000555\0")
        for i in range(70):
            archive += (header("ro/s%02d/" % i, mode_field=b"0000555\0") +
                        header("ro/s%02d/f" % i, 1, mode_field=b"0000444\0") +
                        data(b"f"))
        path = self.archive_path(archive + bytes(1024))
        run_as = {}
        if h.ROOT:
            # Root writes into any directory: the run goes as nobody.
            os.chmod(self.base, 0o755)
            os.chmod(self.work, 0o777)
            os.chmod(self.archives, 0o755)
            os.chmod(path, 0o644)

            def as_nobody():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            run_as = {"preexec_fn": as_nobody}

        def writable_again():
            for directory, _, _ in os.walk(self.work):
                os.chmod(directory, 0o755)
        self.addCleanup(writable_again)
        result = h.run(["x", path], cwd=self.work, **run_as)
        self.assert_outside_unchanged()
        self.assertEqual(result.returncode, 0, result.stdout[-80:])
        self.assertNotIn(h.sjis(h.MESSAGES["create"]), result.stdout)
        top = os.path.join(self.work, "ro")
        self.assertEqual(stat.S_IMODE(os.stat(top).st_mode), 0o555 & ~UMASK)
        for i in range(70):
            sub = os.path.join(top, "s%02d" % i)
            self.assertEqual(stat.S_IMODE(os.stat(sub).st_mode), 0o555 & ~UMASK)
            with open(os.path.join(sub, "f"), "rb") as f:
                self.assertEqual(f.read(), b"f")

    def test_directories_without_write_permission_still_receive_entries(self):
        # More of them than the host holds open at once: each gets its bits
        # by the end of the run, with its file inside.
        archive = b""
        for i in range(70):
            archive += (header("ro%02d/" % i, mode_field=b"0000555\0") +
                        header("ro%02d/sub/f" % i, 1) + data(b"f"))
        result = self.extract(archive + bytes(1024))
        self.addCleanup(lambda: [os.chmod(os.path.join(self.work, d), 0o755)
                                 for d in os.listdir(self.work)])
        self.assertEqual(result.returncode, 0)
        for i in range(70):
            d = os.path.join(self.work, "ro%02d" % i)
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o555 & ~UMASK)
            with open(os.path.join(d, "sub", "f"), "rb") as f:
                self.assertEqual(f.read(), b"f")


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


# Plays a racer who swaps a directory the run has just made, without owner
# rights, for one outside, and swaps it back once the run has opened it; or
# who moves one outside once the run has opened it.
SWAP_AFTER_MKDIR_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int swapped = -1;

int mkdirat(int dir, const char* name, mode_t mode) {
    static int (*real)(int, const char*, mode_t);
    if (real == NULL) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
    const int made = real(dir, name, mode);
    if (made == 0 && strcmp(name, "swapped") == 0 &&
        renameat2(dir, name, AT_FDCWD, getenv("ULBO_TEST_OTHER"), RENAME_EXCHANGE) == 0) {
        swapped = dir;
    }
    return made;
}

static int opened(int dir, const char* name, int flags, mode_t mode,
                  int (*real)(int, const char*, int, ...)) {
    const int fd = real(dir, name, flags, mode);
    if (swapped == dir && strcmp(name, "swapped") == 0) {
        renameat2(dir, name, AT_FDCWD, getenv("ULBO_TEST_OTHER"), RENAME_EXCHANGE);
        swapped = -1;
    }
    if (strcmp(name, "moved") == 0) renameat(dir, name, AT_FDCWD, getenv("ULBO_TEST_AWAY"));
    return fd;
}

#define OPENAT(symbol)                                                        \
    int symbol(int dir, const char* name, int flags, ...) {                  \
        static int (*real)(int, const char*, int, ...);                       \
        if (real == NULL) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #symbol); \
        va_list ap;                                                           \
        va_start(ap, flags);                                                  \
        const mode_t mode = (mode_t)va_arg(ap, int);                          \
        va_end(ap);                                                           \
        return opened(dir, name, flags, mode, real);                          \
    }
OPENAT(openat)
OPENAT(openat64)
"""


@unittest.skipUnless(POSIX, "Windows keeps no directory modes")
class DirectorySwappedAfterMaking(ExtractionCase):
    """A directory made without owner rights gets its bits when the run
    ends, by the descriptor opened right after it was made. A racer who
    swaps another directory in between those two steps, and back, must not
    have that directory's bits set where it stands then, outside; nor one
    who moves the new directory itself outside."""

    def test_bits_land_on_no_directory_outside(self):
        shim = h.build_preload(SWAP_AFTER_MKDIR_SOURCE, self.archives, "swap")
        if shim is None:
            self.skipTest("no C compiler to build the racer")
        os.chmod(self.outside, 0o755)
        away = os.path.join(self.outside, "away")
        path = self.archive_path(header("swapped/", mode_field=b"0000077\0") +
                                 header("moved/", mode_field=b"0000077\0") +
                                 header("kept/", mode_field=b"0000077\0") +
                                 bytes(1024))
        h.run(["x", path], cwd=self.work, env_extra=h.preload_env(
            shim, ULBO_TEST_OTHER=self.outside, ULBO_TEST_AWAY=away))
        self.assertTrue(os.path.exists(os.path.join(self.outside, "secret")),
                        "the racer's swap did not go back")
        self.assertEqual(stat.S_IMODE(os.stat(self.outside).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(away).st_mode) & 0o700, 0o700)
        # The racer's victims aside, the bits are set as ever.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.work, "kept")).st_mode),
                         0o077 & ~UMASK)


if __name__ == "__main__":
    unittest.main()
