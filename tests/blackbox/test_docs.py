"""The four pages a user reads (README.md, README.ja.md, ulbo.1,
man/ja/ulbo.1) say the same where a script can see it: the message texts,
the usage text, the commands shown and the table of forms are the same
bytes in each, and the texts are those the program writes.

The program's texts come from frontend/messages.cpp, read two ways: the
readable comment above each entry and the bytes below it, which must be
that comment in code page 932. The built binary's usage text is checked
as well.
"""
import os
import re
import shutil
import subprocess
import unittest

import ulbo_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = ("README.md", "README.ja.md", "ulbo.1", os.path.join("man", "ja", "ulbo.1"))


def read(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def c_literals_to_bytes(text):
    """The bytes of the C string literals in `text` (only the escapes the
    message table uses: \\xHH, \\0 and plain characters)."""
    out = bytearray()
    for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', text):
        i = 0
        while i < len(literal):
            c = literal[i]
            if c == "\\":
                nxt = literal[i + 1]
                if nxt == "x":
                    m = re.match(r"[0-9a-fA-F]{1,2}", literal[i + 2:])
                    out.append(int(m.group(0), 16))
                    i += 2 + len(m.group(0))
                    continue
                out.extend({"n": b"\n", "0": b"\0", "\\": b"\\", '"': b'"'}[nxt])
                i += 2
                continue
            out.extend(c.encode("ascii"))
            i += 1
    return bytes(out)


def program_texts():
    """(messages, usage): the readable texts of frontend/messages.cpp, each
    checked against the bytes the code holds."""
    with open(os.path.join(ROOT, "frontend", "messages.cpp"), encoding="utf-8") as f:
        source = f.read()
    table = source[source.index("const message messages[] = {"):source.index("};")]
    messages = []
    for comment, body in re.findall(r"// ([^\n]*)\n\s*\{(.*?)\},", table, re.S):
        readable = comment.replace("%s", "")
        code = c_literals_to_bytes(body.rsplit(",", 1)[0])
        if code != readable.encode("cp932"):
            raise AssertionError(f"messages.cpp: the bytes under '{comment}' are not its text")
        messages.append(readable)
    usage_src = source[source.index("const char MSG_USAGE[] ="):]
    usage_src = usage_src[:usage_src.index(";")]
    usage = c_literals_to_bytes(usage_src)
    readable = "".join(re.sub(r"^\s*//", "", line).split("  (")[0].rstrip() + "\n"
                       for line in usage_src.splitlines() if line.strip().startswith("//"))
    # The comments put one space after "//" before the line's own spaces.
    readable = "".join(line[1:] + "\n" for line in readable.splitlines())
    if usage != readable.encode("cp932"):
        raise AssertionError("messages.cpp: the usage bytes are not their comments")
    return messages, usage.decode("cp932")


def roff_plain(text):
    """A roff text's characters, as the markdown pages write them."""
    text = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)", "", text)
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\(em", "\u2014"),
                          ("\\(rs", "\\"), ("\\&", ""), ("\\:", ""), ("\\~", " ")):
        text = text.replace(escape, plain)
    return text


def markdown_plain(text):
    return text.replace("\\|", "|").replace("`", "")


def markdown_table_after(text, marker):
    """The body rows (lists of cells) of the first table after `marker`."""
    rest = text[text.index(marker):].splitlines()[1:]
    rows = []
    for line in rest:
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        rows.append(cells)
    return rows[2:]  # the heading and the rule


def section(roff, name):
    start = roff.index(".SH " + name + "\n")
    end = roff.find("\n.SH ", start + 1)
    return roff[start:end if end >= 0 else len(roff)]


def ex_blocks(roff):
    return [block.strip("\n").splitlines()
            for block in re.findall(r"^\.EX\n(.*?)^\.EE$", roff, re.S | re.M)]


def split_bytes_cell(cell):
    """A cell of several signatures, each page with its own separator."""
    return [part.strip() for part in re.split(r",|、", cell) if part.strip()]


class PagesAgree(unittest.TestCase):
    """Each check names the page that differs."""

    @classmethod
    def setUpClass(cls):
        cls.messages, cls.usage = program_texts()
        cls.pages = {page: read(page) for page in PAGES}

    # --- messages -----------------------------------------------------

    def page_messages(self, page):
        text = self.pages[page]
        if page.endswith(".md"):
            rows = markdown_table_after(text, "<!-- messages")
            return [re.sub(r"NAME$", "", row[0]) for row in rows]
        diag = section(text, "DIAGNOSTICS" if page == "ulbo.1" else "診断")
        if page == "ulbo.1":
            # The Japanese text is shown where the device can: `.ie \n(uj .B TEXT`.
            found = re.findall(r"^\.ie \\n\(uj \.BI? (\S+)(?: NAME)?$", diag, re.M)
        else:
            found = re.findall(r"^\.TP\n\.BI? (\S+)(?: NAME)?$", diag, re.M)
        return [roff_plain(t) for t in found]

    def test_messages(self):
        for page in PAGES:
            with self.subTest(page=page):
                shown = self.page_messages(page)
                self.assertEqual(sorted(shown), sorted(self.messages),
                                 f"{page}: its messages are not the program's")
                self.assertEqual(shown, self.page_messages("README.md"),
                                 f"{page}: the messages stand in another order than in README.md")

    # --- usage --------------------------------------------------------

    def page_usage(self, page):
        text = self.pages[page]
        if page.endswith(".md"):
            lines = text.splitlines()
            first = next(i for i, l in enumerate(lines) if "使い方 :" in l)
            return "".join(l[4:] + "\n" for l in lines[first:first + 4])
        block = next(b for b in ex_blocks(text) if any("使い方" in l for l in b))
        return "".join(roff_plain(l) + "\n" for l in block)

    def test_usage(self):
        for page in PAGES:
            with self.subTest(page=page):
                self.assertEqual(self.page_usage(page), self.usage,
                                 f"{page}: the usage text differs from the program's")

    @unittest.skipUnless(h.ULBO, "ULBO names no binary")
    def test_usage_is_what_the_binary_writes(self):
        result = h.run([])
        self.assertEqual(result.stdout, h.lines(self.usage.encode("cp932")))

    # --- commands -----------------------------------------------------

    def readme_code(self, page):
        return [l[4:] for l in self.pages[page].splitlines() if l.startswith("    ")]

    def examples(self, page):
        name = "EXAMPLES" if page == "ulbo.1" else "例"
        return [roff_plain(l) for b in ex_blocks(section(self.pages[page], name)) for l in b]

    def test_commands(self):
        self.assertEqual(self.readme_code("README.ja.md"), self.readme_code("README.md"),
                         "README.ja.md: its commands and code lines differ from README.md's")
        self.assertEqual(self.examples("man/ja/ulbo.1".replace("/", os.sep)),
                         self.examples("ulbo.1"),
                         "man/ja/ulbo.1: its EXAMPLES differ from ulbo.1's")
        uses = [l for l in self.readme_code("README.md")
                if re.search(r"(^|\| )ulbo ", l)]
        self.assertTrue(uses, "README.md shows no ulbo command")
        for line in uses:
            with self.subTest(command=line):
                self.assertIn(line, self.examples("ulbo.1"),
                              "a command README.md shows is not among the manual's EXAMPLES")
        entry_line = "src/main.c 1234 Tue Mar 05 14:07:09 1991"
        for page in PAGES:
            with self.subTest(page=page):
                self.assertIn(entry_line, self.pages[page])

    # --- table of forms -----------------------------------------------

    def forms(self, page):
        text = self.pages[page]
        if page.endswith(".md"):
            rows = markdown_table_after(text, "<!-- forms")
            rows = [[markdown_plain(c) for c in row[:3]] for row in rows]
        else:
            table = text[text.index(".TS", text.index(".\\\" forms")):]
            table = table[:table.index(".TE")].splitlines()
            body = table[table.index("_") + 1:]
            rows = [[roff_plain(c) for c in line.split(";")[:3]] for line in body]
        return [(form, split_bytes_cell(names), split_bytes_cell(signature))
                for form, names, signature in rows]

    def test_forms(self):
        reference = self.forms("README.md")
        self.assertGreater(len(reference), 1)
        for page in PAGES[1:]:
            with self.subTest(page=page):
                self.assertEqual(self.forms(page), reference,
                                 f"{page}: its table of forms differs from README.md's")

    # --- rendering ------------------------------------------------------

    @unittest.skipUnless(shutil.which("groff") and shutil.which("preconv"),
                         "groff is not installed")
    def test_manual_pages_render_without_warnings(self):
        for page, devices in (("ulbo.1", ("ascii", "utf8")),
                              (os.path.join("man", "ja", "ulbo.1"), ("utf8",))):
            for device in devices:
                with self.subTest(page=page, device=device):
                    result = subprocess.run(
                        ["groff", "-t", "-k", "-ww", "-man", "-T" + device,
                         os.path.join(ROOT, page)],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr.decode("utf-8", "replace"), "")
                    if device == "ascii":
                        # The English page on a device without Japanese still
                        # gives every message in English.
                        plain = re.sub(rb".\x08", b"", result.stdout)
                        self.assertTrue(b"Not a tar file" in plain,
                                        "no English rendering of the messages")


if __name__ == "__main__":
    unittest.main()
