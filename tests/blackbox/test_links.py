"""Symbolic and hard links on the POSIX host: symbolic links made as stored
after every other entry, wherever they lead, as `tar xf` makes them, and
never written through; hard links to any regular file inside, however many
files came before.

Each case runs in the `work` directory of ExtractionCase, beside the
sentinel tree that extract() checks afterwards; TreeOfOrdinaryFiles instead
restores real writers' archives of one tree (GNU tar, bsdtar, tarfile), its
last member a link leading outside, and compares with `tar xf`."""
import io
import os
import shutil
import subprocess
import tarfile
import unittest

import ulbo_harness as h
from ulbo_harness import (DIR, ExtractionCase, NoOpenat2Shim, WriterCase,
                          as_tree, data, describe, have, header, line, lines,
                          message, run, tree)

POSIX = h.HOST == "posix"


def shown(name):
    if isinstance(name, str):
        name = name.encode()
    return name.replace(b"/", b"\\")


def members(*entries):
    """A tarfile (GNU form) archive of (name, kind, link, content)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, kind, link, content in entries:
            info = tarfile.TarInfo(name)
            info.type, info.linkname, info.mtime = kind, link, 668182029
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.size = len(content)
            t.addfile(info, io.BytesIO(content))
    return out.getvalue()


SYM, HARD, FILE, DIRECTORY = (tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.REGTYPE,
                              tarfile.DIRTYPE)


def without_end(archive):
    """The archive's entries without its end blocks, for more to follow."""
    end = len(archive)
    while end >= 512 and archive[end - 512:end] == bytes(512):
        end -= 512
    return archive[:end]


@unittest.skipUnless(POSIX, "symbolic links of the POSIX host")
class LinksAsStored(ExtractionCase):
    def tar_x(self, archive):
        """The tree `tar xf` makes of `archive`, as describe() gives it."""
        if shutil.which("tar") is None:
            self.skipTest("GNU tar is not installed")
        theirs = os.path.join(self.archives, "by-tar")
        shutil.rmtree(theirs, ignore_errors=True)
        os.mkdir(theirs)
        subprocess.run(["tar", "--no-same-owner", "--no-same-permissions", "-xf",
                        self.archive_path(archive, "for-tar.tar")], cwd=theirs,
                       check=True, stdin=subprocess.DEVNULL)
        return describe(theirs)

    def test_a_tar_of_etc_restores_as_tar_does_and_twice(self):
        parts = [p for p in ("etc/alternatives", "etc/ssl/certs")
                 if os.path.isdir("/" + p)]
        if not parts or shutil.which("tar") is None:
            self.skipTest("no /etc/alternatives or /etc/ssl/certs, or no tar")
        made = subprocess.run(["tar", "cf", "-", "-C", "/"] + parts,
                              capture_output=True)
        if made.returncode != 0:
            self.skipTest("tar cannot read " + " ".join(parts))
        archive = made.stdout
        expected = self.tar_x(archive)
        self.assertTrue(any(kind == "link" and target.startswith("/")
                            for kind, target, *_ in expected[0].values()))
        listed = run(["t", self.archive_path(archive)]).stdout
        for attempt in ("first run", "second run over the first"):
            with self.subTest(attempt):
                result = self.extract(archive)
                self.assertEqual((result.returncode, result.stdout), (0, listed))
                self.assertEqual(describe(self.work), expected)

    def outward_links(self):
        secret = os.path.join(self.outside, "secret")
        return [("abs-dir", SYM, self.outside, b""), ("abs-file", SYM, secret, b""),
                ("up", SYM, "../outside", b""), ("sub/", DIRECTORY, "", b""),
                ("sub/up2", SYM, "../../outside/secret", b"")]

    def test_links_leading_outside_as_tar_makes_them_never_written_through(self):
        links = self.outward_links()
        expected = self.tar_x(members(*links))
        result = self.extract(members(*links))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(describe(self.work), expected)
        self.assertEqual(tree(self.work)[b"abs-dir"], ("link", os.fsencode(self.outside)))
        made = tree(self.work)
        # A following entry that tries to write through one of them: below
        # it, the create message, and the link is still made (a directory is
        # passed over as any that cannot be made, a link named); at its name,
        # the entry takes its place.
        through = [("abs-dir/new", FILE), ("abs-dir/secret", FILE), ("up/secret", FILE),
                   ("./up//secret", FILE), ("sub/up2/x", FILE), ("abs-dir/d/", DIRECTORY),
                   ("abs-dir/d/f", FILE), ("up/h", HARD), ("abs-dir/s", SYM)]
        for name, kind in through:
            with self.subTest(below=name):
                self.empty_work()
                link = {HARD: "sub/up2", SYM: "../x"}.get(kind, "")
                archive = members(*links, (name, kind, link,
                                           b"bad" if kind == FILE else b""))
                result = self.extract(without_end(archive) + header("after", 1) +
                                      data(b"a") + bytes(1024))
                goes_on = kind in (DIRECTORY, SYM)
                self.assertEqual(tree(self.work),
                                 made | ({b"after": b"a"} if goes_on else {}))
                entry = line(name.rstrip("/"), 0) if kind != FILE else line(name, 3)
                if kind == DIRECTORY:
                    self.assertEqual(result.returncode, 0)
                    self.assertTrue(result.stdout.endswith(lines(
                        line(name, 0) + line("after", 1))))
                elif kind == SYM:
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stdout.endswith(lines(
                        entry + message("link", shown(name)) + line("after", 1))))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stdout.endswith(lines(
                        entry + message("create", shown(name)))), result.stdout)
        for name, _, _, _ in links:
            if name.endswith("/"):
                continue
            with self.subTest(at=name):
                self.empty_work()
                result = self.extract(members(*links, (name, FILE, "", b"mine")))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(tree(self.work)[os.fsencode(name)], b"mine")

    def test_links_already_standing_are_not_written_through(self):
        # Made by an earlier run: a second archive below them is refused by
        # the confined opening; one at their names replaces them.
        self.extract(members(*self.outward_links()))
        for name in ("abs-dir/new", "abs-file/x", "up/secret", "sub/up2/y"):
            with self.subTest(name=name):
                result = self.extract(members((name, FILE, "", b"bad")))
                self.assertEqual(result.stdout, lines(
                    line(name, 3) + message("create", shown(name))))
                self.assertEqual(result.returncode, 1)
        result = self.extract(members(("f", FILE, "", b"F"),
                                      ("abs-dir", SYM, "elsewhere", b""),
                                      ("up", HARD, "f", b"")))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work)[b"abs-dir"], ("link", b"elsewhere"))
        self.assertEqual(tree(self.work)[b"up"], b"F")

    def test_links_whose_meaning_a_later_link_changes(self):
        # Guards a fault found by review: `l` climbs through `x`, which becomes
        # "." only after it. Both are made as stored, as tar makes them;
        # nothing is written through either, in this run or the next.
        for label, archive in (
                ("l, then x", members(("l", SYM, "x/..", b""), ("x", SYM, ".", b""))),
                ("d, x to d, l, x again",
                 members(("d/", DIRECTORY, "", b""), ("x", SYM, "d", b""),
                         ("l", SYM, "x/..", b""), ("x", SYM, ".", b"")))):
            with self.subTest(label):
                self.empty_work()
                expected = self.tar_x(archive)
                result = self.extract(archive)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(describe(self.work), expected)
                self.assertEqual(tree(self.work)[b"l"], ("link", b"x/.."))
                self.assertEqual(tree(self.work)[b"x"], ("link", b"."))
                for name in ("l/sentinel.txt", "x/l/sentinel.txt", "l/outside/secret"):
                    follow = self.extract(without_end(archive) +
                                          header(name, 3) + data(b"bad") + bytes(1024))
                    self.assertEqual(follow.returncode, 1)
                    self.assertTrue(follow.stdout.endswith(lines(
                        message("create", shown(name)))), follow.stdout)
                    again = self.extract(header(name, 3) + data(b"bad") + bytes(1024))
                    self.assertEqual(again.returncode, 1)

    def test_targets_that_come_later(self):
        # bsdtar's order: a link before what it names.
        archive = members(("a", SYM, "z", b""), ("dl", SYM, "zdir", b""),
                          ("in/up", SYM, "../zdir/f", b""), ("zdir/", DIRECTORY, "", b""),
                          ("zdir/f", FILE, "", b"F"), ("z", FILE, "", b"Z"),
                          ("h", HARD, "z", b""))
        expected = self.tar_x(archive)
        result = self.extract(archive)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(describe(self.work), expected)
        with open(os.path.join(self.work, "in", "up"), "rb") as f:
            self.assertEqual(f.read(), b"F")

    def test_links_that_cannot_be_made_are_named_and_the_run_goes_on(self):
        archive = members(("d/", DIRECTORY, "", b""), ("d/f", FILE, "", b"F"),
                          ("d", SYM, "x", b""), ("a", FILE, "", b"A"),
                          ("a/b", SYM, "..", b""), ("ok", SYM, "a", b""),
                          ("z", FILE, "", b"Z"))
        result = self.extract(archive)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(lines(
            line("z", 1) + message("link", b"d") + message("link", b"a\\b"))),
            result.stdout)
        self.assertEqual(tree(self.work), h.as_tree({
            "d": DIR, "d/f": b"F", "a": b"A", "ok": ("link", b"a"), "z": b"Z"}))
        # A hard link under a file: the create message, as for a file.
        result = self.extract(members(("a", FILE, "", b"A"), ("a/h", HARD, "a", b"")))
        self.assertTrue(result.stdout.endswith(lines(message("create", b"a\\h"))))
        self.assertEqual(result.returncode, 1)


@unittest.skipUnless(POSIX, "symbolic links of the POSIX host")
class HostileLinks(ExtractionCase):
    """What an archive's author tries against links made last."""

    def test_same_names_and_deep_chains(self):
        outside = self.outside
        cases = [
            # The last entry of a name wins, a directory included: its
            # contents then go into the directory.
            ("a link, then a directory of its name",
             [("d", SYM, outside, b""), ("d/", DIRECTORY, "", b""),
              ("d/f", FILE, "", b"F")], 0, {"d": DIR, "d/f": b"F"}),
            ("a directory, then a link of its name, then a file below",
             [("d/", DIRECTORY, "", b""), ("d", SYM, outside, b""),
              ("d/f", FILE, "", b"F")], 1, {"d": DIR}),
            ("a thousand links of one name",
             [("l", SYM, "/%d" % i, b"") for i in range(1000)], 0,
             {"l": ("link", b"/999")}),
            ("a chain of links, each through the one before",
             [("l0", SYM, ".", b"")] +
             [("l%d" % i, SYM, "l%d/l%d/.." % (i - 1, i - 1), b"") for i in range(1, 40)] +
             [("l39/l0/sentinel", FILE, "", b"bad")], 1,
             dict({"l0": ("link", b".")},
                  **{"l%d" % i: ("link", b"l%d/l%d/.." % (i - 1, i - 1))
                     for i in range(1, 40)})),
            ("deep below a link to .",
             [("a", SYM, ".", b""), ("/".join(["a"] * 300) + "/x", FILE, "", b"bad")],
             1, {"a": ("link", b".")}),
            ("a hard link of a link leading outside, then below it",
             [("s", SYM, outside, b""), ("h", HARD, "s", b""), ("h/f", FILE, "", b"bad")],
             1, {"s": ("link", os.fsencode(outside)), "h": ("link", os.fsencode(outside))}),
        ]
        for label, entries, status, expected in cases:
            with self.subTest(label):
                self.empty_work()
                result = self.extract(members(*entries))
                self.assertEqual(result.returncode, status, result.stdout[-300:])
                self.assertEqual(tree(self.work), h.as_tree(expected))

    def test_one_name_in_two_encodings(self):
        # In a UTF-8 locale a Shift_JIS name is written in UTF-8, so that a
        # native name and a pax path of the same characters are one name on
        # disk, where the names alone differ. Waiting links are told by the
        # name on disk: nothing goes below the link, and a later entry of its
        # name takes its place; never is anything written through it.
        native = "ア".encode("cp932")
        utf8 = "ア".encode("utf-8")

        def pax_record(key, value):
            rec = key + b"=" + value + b"\n"
            n = len(rec) + 3
            while len(b"%d " % n) + len(rec) != n:
                n += 1
            return b"%d " % n + rec

        def pax_path(name, size, typeflag=b"0", link=b""):
            rec = pax_record(b"path", name)
            return (header("././@PaxHeader", len(rec), typeflag=b"x") + data(rec) +
                    header("x", size, typeflag=typeflag, link_name=link))

        def pax_hard_link(name, target):
            # The target in a linkpath record: declared UTF-8, whatever the
            # names before it say of the writer's encoding.
            rec = pax_record(b"linkpath", target)
            return (header("././@PaxHeader", len(rec), typeflag=b"x") + data(rec) +
                    header(name, typeflag=b"1", link_name=b"x"))

        env = {"LC_ALL": "C.UTF-8"}
        secret = os.fsencode(self.outside)
        below = shown(utf8 + b"/secret")
        cases = [
            ("the link first, a file below it", header(native, typeflag=b"2",
                                                       link_name=secret) +
             pax_path(utf8 + b"/secret", 3) + data(b"bad"), message("create", below)),
            ("a file first, the link after", pax_path(utf8 + b"/secret", 3) + data(b"bad") +
             header(native, typeflag=b"2", link_name=secret), message("link", native)),
            ("a link below the other", header(native, typeflag=b"2", link_name=secret) +
             pax_path(utf8 + b"/secret", 0, b"2", b"../x"), message("link", below)),
        ]
        for label, archive, last in cases:
            with self.subTest(label):
                self.empty_work()
                result = self.extract(archive + bytes(1024), env_extra=env)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stdout.endswith(lines(last)), result.stdout)

        # Guards a fault found by review: the store told the two spellings
        # apart, so a link went through one leading inside, and a link given
        # way to by a later file of its name was still made over the file.
        native_name = native.decode("cp932").encode()
        trees = [
            ("a link below one leading inside", header(native, typeflag=b"2", link_name=b".") +
             pax_path(utf8 + b"/x", 0, b"2", b"t"), 1, {native_name: ("link", b".")}),
            ("a file after a link of its name", header(native, typeflag=b"2", link_name=b"t") +
             pax_path(utf8, 3) + data(b"new"), 0, {native_name: b"new"}),
            ("a hard link to the link in the other spelling", header(
                native, typeflag=b"2", link_name=b"t") + pax_hard_link("h", utf8),
             0, {native_name: ("link", b"t"), "h": ("link", b"t")}),
        ]
        for label, archive, status, expected in trees:
            with self.subTest(label):
                self.empty_work()
                result = self.extract(archive + bytes(1024), env_extra=env)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertEqual(tree(self.work), h.as_tree(expected))


@unittest.skipUnless(POSIX, "hard links of the POSIX host")
class ManyHardLinks(ExtractionCase):
    def test_links_to_early_and_late_files_of_seventy_thousand(self):
        count = 70000
        names = ["f%05d" % i for i in range(count)]
        targets = names[:1000] + names[-1000:] + names[::7]
        archive = bytearray()
        for name in names:
            archive += header(name)
        for i, target in enumerate(targets):
            archive += header("h%05d" % i, typeflag=b"1", link_name=target.encode())
        result = self.extract(bytes(archive) + bytes(1024), timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout[-300:])
        self.assertNotIn(h.sjis(h.MESSAGES["create"]), result.stdout)
        for i, target in enumerate(targets):
            self.assertEqual(os.stat(os.path.join(self.work, "h%05d" % i)).st_ino,
                             os.stat(os.path.join(self.work, target)).st_ino)


@unittest.skipUnless(POSIX, "the Windows host makes no symbolic links under Wine")
class LinksOnTheWay(NoOpenat2Shim, ExtractionCase):
    """Links whose meaning another link changes: a link below a link of the
    run is not made (it would go through it), one whose target climbs
    through another is made as stored, wherever it then leads. Once they
    stand, a second archive's entries below them are refused: nothing is
    written through them, with openat2 or without."""

    CASES = [
        # The second link's directory is reached through "a" -> ".".
        ("parent through a link to .",
         [("a", b"."), ("a/a/x", b"../../outside")], ["a/a/x"]),
        ("parent through a link to ..",
         [("sub/up", b".."), ("sub/up/x", b"../outside")], ["sub/up/x"]),
        ("missing parents below a link to .",
         [("a", b"."), ("a/a/new/x", b"../../../outside")], ["a/a/new/x"]),
        # The target itself steps through "a" -> "." and climbs out.
        ("target through a link to .",
         [("a", b"."), ("x", b"a/a/../../outside")], []),
        ("missing step in the target",
         [("a", b"."), ("x", b"a/a/none/../../../outside")], []),
    ]

    def test_links_on_the_way(self):
        self.check_all()

    def test_without_openat2_too(self):
        if self.shim is None:
            self.skipTest("no C compiler to build the openat2 stand-in")
        self.check_all(h.preload_env(self.shim))

    def check_all(self, env_extra=None):
        for label, links, left_out in self.CASES:
            with self.subTest(label):
                self.empty_work()
                archive = b"".join(header(name, typeflag=b"2", link_name=target)
                                   for name, target in links)
                result = self.extract(archive + bytes(1024), env_extra=env_extra)
                expected = b"".join(line(name, 0) for name, _ in links) + b"".join(
                    message("link", name.replace("/", "\\").encode())
                    for name in left_out)
                self.assertEqual(result.stdout, lines(expected))
                self.assertEqual(result.returncode, 1 if left_out else 0)
                made = {name: ("link", target) for name, target in links
                        if name not in left_out}
                if "sub/up" in made:
                    made["sub"] = DIR
                self.assertEqual(tree(self.work), {
                    os.fsencode(k): v for k, v in made.items()})
                # A second archive tries to write through what stands now:
                # below a link that leads outside it is refused, and nothing
                # outside changes either way (extract() checks).
                top = os.path.realpath(self.work)
                for name, target in links:
                    if name in left_out:
                        continue
                    path = os.path.realpath(os.path.join(self.work, name))
                    outward = os.path.commonpath([top, path]) != top
                    for below in (name + "/secret", name + "/new/f"):
                        result = self.extract(header(below, 3) + data(b"bad") +
                                              bytes(1024), env_extra=env_extra)
                        if outward:
                            self.assertEqual(result.stdout, lines(
                                line(below, 3) + message(
                                    "create", below.replace("/", "\\").encode())))


# The tree every writer archives in TreeOfOrdinaryFiles.
OLD = 668182029            # 1991-03-05 14:07:09 UTC
OLDER = 315532800          # 1980-01-01


def make_tree(root):
    """The tree every writer archives; returns the names in archive order
    (directories before what they hold, the link that leads outside last)."""
    def write(name, content, mode, mtime):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.utime(path, (mtime, mtime))

    os.makedirs(os.path.join(root, "src", "deep", "er"))
    write("configure", b"#!/bin/sh\necho configured\n", 0o755, OLD)
    write("src/private", b"mine\n", 0o600, OLDER)
    write("src/readme", b"read me\n", 0o644, OLD)
    write("src/tool", b"\x7fELF-ish\n", 0o755, OLDER)
    write("src/deep/er/data", b"d" * 3000, 0o644, OLD)
    os.link(os.path.join(root, "src/readme"), os.path.join(root, "src/readme.again"))
    os.link(os.path.join(root, "src/deep/er/data"), os.path.join(root, "data-link"))
    os.symlink("readme", os.path.join(root, "src/alias"))
    os.symlink("../src/deep/er/data", os.path.join(root, "src/deep/up-and-down"))
    os.symlink("src/deep", os.path.join(root, "deep-dir"))
    os.symlink("../outside/secret", os.path.join(root, "zz-out"))
    for d in ("src/deep/er", "src/deep", "src"):
        os.utime(os.path.join(root, d), (OLD, OLD))
    return ["configure", "data-link", "deep-dir", "src/", "src/alias",
            "src/deep/", "src/deep/er/", "src/deep/er/data",
            "src/deep/up-and-down", "src/private", "src/readme",
            "src/readme.again", "src/tool", "zz-out"]


@unittest.skipUnless(POSIX, "links, modes and holes on a POSIX file system")
class TreeOfOrdinaryFiles(WriterCase):
    def writers(self, source, names):
        """(label, archive path) of each writer at hand, members in `names`
        order."""
        out = []
        listing = os.path.join(self.base, "names")
        with open(listing, "w") as f:
            f.write("\n".join(n.rstrip("/") for n in names) + "\n")
        for fmt in ("gnu", "posix", "ustar"):
            path = os.path.join(self.base, "gnutar-%s.tar" % fmt)
            subprocess.run(["tar", "--format=" + fmt, "--no-recursion", "-T",
                            listing, "-cf", path], cwd=source, check=True,
                           stdin=subprocess.DEVNULL)
            out.append(("GNU tar " + fmt, path))
        if have("bsdtar"):
            path = os.path.join(self.base, "bsdtar.tar")
            subprocess.run(["bsdtar", "-n", "-T", listing, "-cf", path],
                           cwd=source, check=True, stdin=subprocess.DEVNULL)
            out.append(("bsdtar", path))
        for form, label in ((tarfile.GNU_FORMAT, "gnu"), (tarfile.PAX_FORMAT, "pax")):
            path = os.path.join(self.base, "tarfile-%s.tar" % label)
            with tarfile.open(path, "w", format=form) as t:
                for n in names:
                    t.add(os.path.join(source, n.rstrip("/")), arcname=n.rstrip("/"),
                          recursive=False)
            out.append(("tarfile " + label, path))
        return out

    def test_the_tree_as_tar_restores_it_a_link_leading_outside_included(self):
        source = self.fresh("source")
        names = make_tree(source)
        for label, archive in self.writers(source, names):
            with self.subTest(writer=label):
                expected = self.fresh(label + " by tar")
                self.tar_x(archive, expected)
                got = self.fresh(label + " by ulbo")
                result = self.ulbo_x(archive, got)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(describe(got), describe(expected))
                self.assertEqual(describe(got)[0]["zz-out"],
                                 ("link", "../outside/secret"))
                self.assertEqual(describe(got)[1],
                                 [["data-link", "src/deep/er/data"],
                                  ["src/readme", "src/readme.again"]])
                with open(os.path.join(self.outside, "secret"), "rb") as f:
                    self.assertEqual(f.read(), b"untouched\n")
                # The script runs.
                ran = subprocess.run([os.path.join(got, "configure")],
                                     capture_output=True)
                self.assertEqual(ran.stdout, b"configured\n")


@unittest.skipUnless(POSIX, "links of the POSIX host")
class LinksOverWhatStands(ExtractionCase):
    def test_hard_links(self):
        with open(os.path.join(self.work, "before"), "wb") as f:
            f.write(b"not this run's")
        with open(os.path.join(self.work, "taken"), "wb") as f:
            f.write(b"old")
        ok = (header("f", 3) + data(b"new") +
              header("taken", typeflag=b"1", link_name=b"f") +
              header("sub/dir/second", typeflag=b"1", link_name=b"f") +
              header("f", typeflag=b"1", link_name=b"f") +
              header("other", typeflag=b"1", link_name=b"before"))
        result = self.extract(ok + header("none", typeflag=b"1",
                                          link_name=b"missing") +
                              header("after", 1) + data(b"a"))
        self.assertEqual(result.stdout, lines(
            line("f", 3) + line("taken", 0) + line("sub/dir/second", 0) +
            line("f", 0) + line("other", 0) + line("none", 0) +
            message("create", b"none")))
        self.assertEqual(result.returncode, 1)
        # One file under three names, the file that stood under one of them
        # replaced; a file from before the run linked to as tar links it.
        self.assertEqual(tree(self.work), as_tree({
            "f": b"new", "taken": b"new", "sub": DIR, "sub/dir": DIR,
            "sub/dir/second": b"new", "before": b"not this run's",
            "other": b"not this run's"}))
        inode = os.stat(os.path.join(self.work, "f")).st_ino
        for name in ("taken", "sub/dir/second"):
            self.assertEqual(os.stat(os.path.join(self.work, name)).st_ino,
                             inode)
        self.assertEqual(os.stat(os.path.join(self.work, "other")).st_ino,
                         os.stat(os.path.join(self.work, "before")).st_ino)

    def test_symbolic_links_replace_what_stood_there(self):
        os.mkdir(os.path.join(self.work, "d"))
        with open(os.path.join(self.work, "d", "file"), "wb") as f:
            f.write(b"old")
        os.symlink("elsewhere", os.path.join(self.work, "d", "link"))
        result = self.extract(
            header("d/file", typeflag=b"2", link_name=b"../t") +
            header("d/link", typeflag=b"2", link_name=b"../t") +
            header("new/deep", typeflag=b"2", link_name=b"../t") +
            header("t", 1) + data(b"t") + bytes(1024))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.work), as_tree({
            "d": DIR, "d/file": ("link", b"../t"), "d/link": ("link", b"../t"),
            "new": DIR, "new/deep": ("link", b"../t"), "t": b"t"}))


if __name__ == "__main__":
    unittest.main()
