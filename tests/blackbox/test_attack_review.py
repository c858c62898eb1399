"""ulbo x against hostile archives (POSIX host): what a review as an
archive's author found, each case asserting the sound behaviour.

Each case runs in the `work` directory of ExtractionCase, beside the sentinel
tree that extract() checks afterwards."""
import os
import stat
import unittest

import ulbo_harness as h
from ulbo_harness import DIR, data, header, lines, message, tree
from ulbo_harness import ExtractionCase, NoOpenat2Shim, line
from ulbo_harness import in_namespace

POSIX = h.HOST == "posix"
ROOT = POSIX and os.geteuid() == 0
UMASK = os.umask(0)
os.umask(UMASK)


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
        if ROOT:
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


@unittest.skipUnless(POSIX, "signals and /proc are the POSIX host's")
class StoppedBySignal(ExtractionCase):
    """Without /proc a replacement's new contents go to a named file beside
    the old one; a run that a signal ends (SIGTERM, SIGHUP) leaves nothing
    of it, and the old file whole."""

    # The archive comes through a FIFO: the run makes the new file, takes
    # the first bytes of its data and waits for more, and is ended then.
    SCRIPT = (
        'mount -t tmpfs none /proc || exit 97\n'
        'cd "$1" && mkfifo "$4" || exit 97\n'
        '"$2" x "$4" >/dev/null & pid=$!\n'
        'exec 3>"$4"\n'
        'head -c 8192 "$3" >&3\n'
        'tries=0\n'
        'until ls -a | grep -q "^\\.ulbo-"; do\n'
        '  tries=$((tries + 1)); [ $tries -gt 1000 ] && break; sleep 0.01\n'
        'done\n'
        'kill -"$5" $pid; wait $pid; echo "status $?"\n')

    def test_signal_leaves_no_temporary_file(self):
        for signal_name, status in (("TERM", 143), ("HUP", 129)):
            with self.subTest(signal_name):
                self.empty_work()
                with open(os.path.join(self.work, "obj"), "wb") as f:
                    f.write(b"OLD")
                archive = self.archive_path(header("obj", 100000) +
                                            data(bytes(100000)) + bytes(1024))
                fifo = os.path.join(self.archives, "fifo-" + signal_name)
                result = in_namespace(self, self.SCRIPT, self.work, h.ULBO,
                                      archive, fifo, signal_name)
                self.assertEqual(result.stdout, b"status %d\n" % status,
                                 result.stderr)
                self.assertEqual(tree(self.work), {b"obj": b"OLD"})


if __name__ == "__main__":
    unittest.main()
