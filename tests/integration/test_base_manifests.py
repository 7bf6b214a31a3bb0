"""Bases written by another FTN implementation, listed by `corvane-tool base`,
must give exactly what their manifests list."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("CORVANE_TOOL", "corvane-tool")
FIXTURES = os.environ.get("CORVANE_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))


def unescape(field):
    """Manifest text: \\xHH stands for a byte."""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]), field.encode("ascii"))


def as_bytes(value):
    """corvane-tool writes every byte as the code point of the same value."""
    return value.encode("latin-1")


def read_manifest(path):
    rows = []
    header = None
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#") or not line:
                continue
            cells = line.split("\t")
            if header is None:
                header = cells
                continue
            rows.append(dict(zip(header, cells)))
    return rows


def run_tool(*args):
    out = subprocess.run([TOOL, "base", *args], capture_output=True, check=False)
    return out.returncode, [json.loads(l) for l in out.stdout.decode("ascii").splitlines()], out.stderr


def kludge_lines(text):
    """Lines of a kludge text: split at ^A and CR, empty pieces dropped."""
    return [l for l in re.split(rb"[\x01\r\n]", text) if l]


def kludge_value(kludges, name):
    for line in kludge_lines(kludges):
        head, _, value = line.partition(b" ")
        if head.rstrip(b":").lower() == name.lower().encode():
            return value.strip()
    return b""


def body_lines(text):
    lines = text.split(b"\r")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


# Kludges that a JAM base keeps in subfields but other bases carry in the text.
TRAILING = (b"SEEN-BY:", b"PATH:", b"Via")


class ManifestTest(unittest.TestCase):
    def check_base(self, path, manifest, folder=False, *extra):
        code, got, err = run_tool(path, *extra)
        self.assertEqual(code, 0, err)
        want = [r for r in read_manifest(manifest) if r["status"] == "active"]
        self.assertEqual(len(got), len(want))
        for row, rec in zip(want, got):
            with self.subTest(n=row["n"]):
                self.assertNotIn("error", rec)
                self.assertEqual(rec["n"], int(row["n"]))
                if folder:
                    self.assertEqual(rec["msgid"], row["uid"] + ".msg")
                else:
                    self.assertEqual(rec["msgid"], int(row["uid"]))
                self.assertEqual(rec["written"], row["date"])
                self.assertEqual(rec["attr"] & 0xFFFF, int(row["attr"], 16))
                for key, col in (("from", "from"), ("to", "to"), ("subject", "subject")):
                    self.assertEqual(as_bytes(rec[key]), unescape(row[col]))
                self.assertEqual(rec["orig"], row["orig"])
                self.assertEqual(rec["dest"], row["dest"])
                kludges, text = as_bytes(rec["kludges"]), as_bytes(rec["text"])
                self.assertEqual(kludge_value(kludges, "MSGID"), unescape(row["msgid"]))
                self.assertEqual(kludge_value(kludges, "REPLY"), unescape(row["reply"]))
                leading = [l for l in kludge_lines(kludges) if not l.startswith(TRAILING)]
                self.assertEqual(b"".join(b"\x01" + l for l in leading), unescape(row["ctrl"]))
                shown = [l for l in body_lines(text) if not l.startswith(b"\x01") and not l.startswith(b"SEEN-BY: ")]
                self.assertEqual(len(shown), int(row["body_lines"]))
                every = kludge_lines(kludges) + body_lines(text)
                self.assertEqual(sum(l.startswith(b"SEEN-BY:") for l in every), int(row["seenby"]))
                self.assertEqual(sum(l.lstrip(b"\x01").startswith(b"PATH:") for l in every), int(row["path"]))

    def test_squish(self):
        self.check_base(os.path.join(FIXTURES, "bases", "talk"), os.path.join(FIXTURES, "bases", "talk.manifest.txt"))

    def test_jam(self):
        self.check_base(os.path.join(FIXTURES, "bases", "jamtalk"),
                        os.path.join(FIXTURES, "bases", "jamtalk.manifest.txt"))

    def test_jam_with_deleted_message(self):
        self.check_base(os.path.join(FIXTURES, "bases", "jamdeleted"),
                        os.path.join(FIXTURES, "bases", "jamdeleted.manifest.txt"))

    def test_msg_folder(self):
        self.check_base(os.path.join(FIXTURES, "netmail"), os.path.join(FIXTURES, "netmail", "netmail.manifest.txt"),
                        True)

    def test_explicit_type_and_extension(self):
        code, got, _ = run_tool(os.path.join(FIXTURES, "bases", "talk.sqd"), "--type", "squish")
        self.assertEqual(code, 0)
        self.assertEqual(len(got), 12)

    def test_missing_base_is_not_created(self):
        with tempfile.TemporaryDirectory() as tmp:
            for kind in ("squish", "jam"):
                code, got, err = run_tool(os.path.join(tmp, "nothing"), "--type", kind)
                self.assertEqual(code, 1)
                self.assertIn(b"Unable open base", err)
            self.assertEqual(os.listdir(tmp), [])

    def test_damaged_message_is_listed_as_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ("talk.sqd", "talk.sqi"):
                shutil.copy(os.path.join(FIXTURES, "bases", name), tmp)
            base = os.path.join(tmp, "talk")
            with open(base + ".sqi", "r+b") as f:  # message 3 points past the end of .sqd
                f.seek(2 * 12)
                f.write((0x7FFFFF00).to_bytes(4, "little"))
            code, got, _ = run_tool(base)
            self.assertEqual(code, 0)
            self.assertEqual([r["n"] for r in got], list(range(1, 13)))
            self.assertIn("error", got[2])
            self.assertEqual(set(got[2]), {"n", "error"})
            self.assertNotIn("error", got[3])


if __name__ == "__main__":
    unittest.main()
