"""TZ unset: the times in the machine's own zone, as `date` and `tar tv`
show them. The zone is pinned by running ulbo in a mount namespace of its
own with a zone file bind-mounted on /etc/localtime (as root, or in a user
namespace of its own), so the machine's real zone plays no part.

Under Wine the Windows host reads the system time zone, which Wine makes
from the same /etc/localtime (TZ in the Linux environment would reach
ulbo.exe too, and is TZ set): Asia/Tokyo becomes Tokyo Standard Time and
America/New_York Eastern Standard Time, with Wine's yearly rules for
2000-2007 (the US rules before 2007 in 2000-2006). Wine knows no zone's
older history, so the history cases are the POSIX host's alone.

TZ set: the time text field by field, and each simple form of TZ
(LocalTimeText; the Windows host's own reading of TZ is test_windows')."""
import datetime
import os
import shutil
import subprocess
import tempfile
import unittest
from zoneinfo import ZoneInfo

import ulbo_harness as h
from ulbo_harness import ZERO_BLOCK, ArchiveFiles, header, lines, time_text

POSIX = h.HOST == "posix"
ZONES = "/usr/share/zoneinfo"
INT64_MAX = 2 ** 63 - 1
INT64_MIN = -2 ** 63
T = 668182029  # the harness's default mtime: Tue Mar 05 14:07:09 1991 UTC
HOUR = 3600


def utc(*fields):
    return int(datetime.datetime(*fields, tzinfo=datetime.timezone.utc)
               .timestamp())


def base256(value):
    raw = (value % (1 << 95)).to_bytes(12, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


def line(name, size, mtime=T, offset=0):
    """One entry line; `name` is bytes or a str taken as UTF-8."""
    if isinstance(name, str):
        name = name.encode("utf-8")
    return name + b" %d %s\n" % (size, time_text(mtime, offset).encode())


def shown(zone, seconds):
    """The time as the line shows it, in `zone` as Python's zoneinfo reads
    the same zone files."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    offset = moment.astimezone(ZoneInfo(zone)).utcoffset()
    return time_text(seconds, int(offset.total_seconds()))


# (zone, [(mtime, expected text or None for zoneinfo's)], hosts)
CASES = [
    # The case of a user in Japan: 09:30 UTC is 18:30 there, as `date`
    # shows it with /etc/localtime so set.
    ("Asia/Tokyo", [(utc(2024, 4, 1, 9, 30), "Mon Apr 01 18:30:00 2024"),
                    (utc(1991, 3, 5, 14, 7, 9), None)], ("posix", "windows")),
    # Daylight time and the rules of the year: in 2006 the US still began it
    # in April, so 20 March was standard time, as it was not in 2024.
    ("America/New_York", [(utc(2024, 1, 15, 12), "Mon Jan 15 07:00:00 2024"),
                          (utc(2024, 7, 1, 12), "Mon Jul 01 08:00:00 2024"),
                          (utc(2006, 3, 20, 12), "Mon Mar 20 07:00:00 2006"),
                          (utc(2024, 3, 20, 12), "Wed Mar 20 08:00:00 2024"),
                          (utc(2006, 10, 30, 12), None)],
     ("posix", "windows")),
    # Each side of each change, asked after a moment earlier in the same
    # stretch: an offset kept for a stretch never crosses a change (the
    # host asks its zone once per stretch, not per moment).
    ("America/New_York", [(utc(2024, 2, 1), None), (utc(2024, 3, 10, 6, 59, 59), None),
                          (utc(2024, 3, 10, 7), None), (utc(2024, 3, 8, 12), None),
                          (utc(2024, 3, 12), None), (utc(2024, 7, 1), None),
                          (utc(2024, 11, 3, 5, 59, 59), None), (utc(2024, 11, 3, 6), None),
                          (utc(2024, 12, 31, 23, 59, 59), None), (utc(2025, 1, 1), None),
                          (utc(2024, 2, 2), None)],
     ("posix", "windows")),
    # Far from now: the rule of the last years holds on (EST in December
    # at the int64 end), on both hosts.
    ("America/New_York", [(INT64_MAX, "Sun Dec 04 10:30:07 292277026596")],
     ("posix", "windows")),
    # History only the zone files know: daylight time in Japan in 1950,
    # British Standard Time (UTC+1 all year) in 1970, New York's local mean
    # time before 1883, up to the int64 start.
    ("Asia/Tokyo", [(utc(1950, 7, 1), "Sat Jul 01 10:00:00 1950")], ("posix",)),
    ("Europe/London", [(utc(1970, 1, 15, 12), "Thu Jan 15 13:00:00 1970")],
     ("posix",)),
    ("America/New_York", [(utc(1800, 1, 1), "Tue Dec 31 19:03:58 1799"),
                          (INT64_MIN, "Sun Jan 27 03:33:50 -292277022657")],
     ("posix",)),
]


class SystemZone(unittest.TestCase):

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="ulbo-zone-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)

    def list_in_zone(self, zone, archive):
        """`ulbo t ARCHIVE` with TZ unset and /etc/localtime bind-mounted
        to `zone`'s file, in a mount namespace of its own."""
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed")
        if not os.path.exists("/etc/localtime"):
            self.skipTest("no /etc/localtime to mount a zone on")
        if not os.path.exists(os.path.join(ZONES, zone)):
            self.skipTest("no zone file for %s (tzdata)" % zone)
        script = ('mount --bind "$1" /etc/localtime || exit 97\n'
                  'shift\nexec "$@"\n')
        command = [unshare, "-m" if os.geteuid() == 0 else "-rm", "sh", "-c",
                   script, "sh", os.path.join(ZONES, zone)] + h.WRAPPER + [
                       h.ULBO, "t", archive]
        for _ in range(3):
            result = subprocess.run(command, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, timeout=120,
                                    env=h.environment(None))
            if result.returncode == 97 or result.stderr.startswith(b"unshare:"):
                self.skipTest("cannot mount a zone on /etc/localtime here: %s"
                              % result.stderr.decode(errors="replace"))
            # Under an emulator, no output at all is its failing to start.
            if result.stdout or not h.WRAPPER:
                break
        return result

    def test_tz_unset_shows_the_machine_zone(self):
        for zone, moments, hosts in CASES:
            if h.HOST not in hosts:
                continue
            with self.subTest(zone=zone, first=moments[0][0]):
                archive = os.path.join(self.base, "a.tar")
                with open(archive, "wb") as f:
                    f.write(b"".join(header("t%d" % i, mtime_field=base256(m))
                                     for i, (m, _) in enumerate(moments)) +
                            bytes(1024))
                result = self.list_in_zone(zone, archive)
                expected = b"".join(
                    b"t%d 0 %s\n" % (i, (text or shown(zone, m)).encode())
                    for i, (m, text) in enumerate(moments))
                self.assertEqual(result.stdout, lines(expected))
                self.assertEqual(result.returncode, 0)


class LocalTimeText(ArchiveFiles):
    def test_time_text(self):
        # Written out by hand: the fields, their zero padding, the names.
        for mtime, text in (
            (T, "Tue Mar 05 14:07:09 1991"),
            (utc(2001, 2, 5, 9, 3, 4), "Mon Feb 05 09:03:04 2001"),
            (0, "Thu Jan 01 00:00:00 1970"),
            (2 ** 31, "Tue Jan 19 03:14:08 2038"),
            (utc(2100, 1, 1), "Fri Jan 01 00:00:00 2100"),
            (-1, "Wed Dec 31 23:59:59 1969"),
            (-2 ** 31 - 1, "Fri Dec 13 20:45:51 1901"),
        ):
            with self.subTest(text):
                field = (b"%011o\0" % mtime if mtime >= 0
                         else base256(mtime))
                self.assertListing(header("f", mtime_field=field),
                                   b"f 0 " + text.encode() + b"\n")

    def test_local_time_follows_tz(self):
        times = (T, utc(1999, 12, 31, 15), utc(2000, 2, 28, 20, 30),
                 utc(2000, 1, 1, 2, 15), utc(2040, 7, 1, 23, 59, 59))
        archive = b"".join(header("t%d" % i, mtime=m)
                           for i, m in enumerate(times)) + ZERO_BLOCK * 2
        for tz, offset in (("GMT0", 0), ("", 0), ("JST-9", 9 * HOUR),
                           ("IST-5:30", 5 * HOUR + 30 * 60),
                           ("NPT-5:45", 5 * HOUR + 45 * 60),
                           ("EST5", -5 * HOUR)):
            with self.subTest(tz=tz):
                out = b"".join(line("t%d" % i, 0, m, offset)
                               for i, m in enumerate(times))
                self.assertListing(archive, out, tz=tz)


if __name__ == "__main__":
    unittest.main()
