#!/usr/bin/env python3
"""'procsim microcode check' against an independent reading of the published
update format (update_format.py), patch by patch, on generated valid and
corrupted patches; 'procsim microcode make' and a boot with '--microcode'.

Where the driver's rules and the published format disagree, the case says
so and the test holds the driver to its own rule: such a case fails when
either side changes."""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_format  # noqa: E402

PROCSIM = os.environ["PROCSIM"]
TIMEOUT = 120
HASWELL = 0x000306C3
OTHER = 0x000306C4


def run(*args):
    return subprocess.run([PROCSIM, *map(str, args)], capture_output=True, timeout=TIMEOUT)


class Files:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.count = 0

    def write(self, data):
        self.count += 1
        path = os.path.join(self.dir.name, "patch%d.bin" % self.count)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def make(self, *args):
        self.count += 1
        path = os.path.join(self.dir.name, "made%d.bin" % self.count)
        result = run("microcode", "make", *args, "-o", path)
        assert result.returncode == 0, result.stderr
        with open(path, "rb") as f:
            return f.read()


def check(files, data, signature, platform_id=0):
    result = run("microcode", "check", files.write(data), "--signature", "%X" % signature, "--platform-id",
                 platform_id, "--json")
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


def put(data, offset, value):
    out = bytearray(data)
    struct.pack_into("<I", out, offset, value & 0xFFFFFFFF)
    return bytes(out)


def get(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


class CheckAgreesWithThePublishedFormat(unittest.TestCase):
    def setUp(self):
        self.files = Files()

    def tearDown(self):
        self.files.dir.cleanup()

    def cases(self):
        """(name, patch, signature, platform ID, difference): difference is
        None where both readings must agree, else (driver well_formed,
        driver matches) where the driver's own rules decide otherwise."""
        make = self.files.make
        base = ["--signature", "306C3", "--platforms", "3", "--revision", "1C"]
        ext = base + ["--extended", "306C4:1", "406C3:2"]
        vendor_ext = update_format.build(HASWELL, 0x02, 0x22, entries=[(OTHER, 0x01)])
        own_ext = update_format.build(HASWELL, 0x02, 0x22, entries=[(OTHER, 0x01)], entry_checksums="own")
        return [
            ("valid, header", make(*base), HASWELL, 1, None),
            ("valid, header, another platform", make(*base), HASWELL, 2, None),
            ("valid, another processor", make(*base), OTHER, 0, None),
            ("valid, extended entry", make(*ext), OTHER, 0, None),
            ("valid, extended entry, its platform bit missing", make(*ext), OTHER, 1, None),
            ("valid, second extended entry", make(*ext), 0x406C3, 1, None),
            ("valid, 2048-byte form", make(*base, "--data-size", "0"), HASWELL, 0, None),
            ("valid, platform 7", make("--signature", "306C3", "--platforms", "80", "--revision", "5"), HASWELL, 7,
             None),
            ("corrupt header", make(*base, "--corrupt", "header"), HASWELL, 0, None),
            ("corrupt data", make(*base, "--corrupt", "data"), HASWELL, 0, None),
            ("corrupt data, extended entry", make(*ext, "--corrupt", "data"), OTHER, 0, None),
            ("corrupt extended, entry", make(*ext, "--corrupt", "extended"), OTHER, 0, None),
            # The driver sums header and data only when the header names the
            # processor: a broken extended table does not stop the match.
            ("corrupt extended, header", make(*ext, "--corrupt", "extended"), HASWELL, 0, (False, True)),
            ("header version 2", put(make(*base), 0, 2), HASWELL, 0, None),
            ("DataSize not a multiple of 4", put(make(*base), 28, 974), HASWELL, 0, None),
            ("TotalSize below DataSize + 48", put(make(*base), 32, 1000), HASWELL, 0, None),
            ("truncated", make(*base)[:700], HASWELL, 0, None),
            # A vendor's entry checksum is the header checksum for that
            # processor; an entry whose own three dwords merely sum to 0 serves
            # nobody.
            ("vendor extended entry", vendor_ext, OTHER, 0, None),
            ("entry whose own dwords sum to 0", own_ext, OTHER, 0, None),
            ("vendor patch, header", vendor_ext, HASWELL, 1, None),
            # The driver needs only multiples of 4 and room for the table.
            ("TotalSize not a multiple of 1024", update_format.build(HASWELL, 1, 3, data_size=1000), HASWELL, 0,
             (True, True)),
            ("extended area longer than its table",
             update_format.build(HASWELL, 2, 3, data_size=968, entries=[(HASWELL, 1)], total_size=2048), HASWELL, 0, (True, True)),
            # DataSize 0 makes it a 2048-byte update; the driver ignores TotalSize.
            ("2048-byte form with TotalSize 4096", self._legacy_with_total(make(*base, "--data-size", "0"), 4096),
             HASWELL, 0, (True, True)),
        ]

    @staticmethod
    def _legacy_with_total(patch, total):
        patch = put(patch, 32, total)
        # Rebalance the checksum over the 2048 bytes.
        return put(patch, 16, (get(patch, 16) - total) & 0xFFFFFFFF)

    def test_every_patch_is_judged_as_the_published_format_judges_it_or_as_documented(self):
        reached = set()
        for name, patch, signature, platform_id, difference in self.cases():
            with self.subTest(name):
                # A TotalSize below the file's length leaves the rest as a
                # second piece: the first entry is the patch.
                driver = check(self.files, patch, signature, platform_id)[0]
                well_formed, _reason, _fields = update_format.parse(patch)
                matches = update_format.serves(patch, signature, platform_id)
                reached.add((well_formed, matches))
                if difference is None:
                    self.assertEqual(driver["well_formed"], well_formed, driver["reason"])
                    self.assertEqual(driver["matches"], matches, driver["reason"])
                else:
                    self.assertNotEqual((driver["well_formed"], driver["matches"]), (well_formed, matches),
                                        "documented as a difference")
                    self.assertEqual((driver["well_formed"], driver["matches"]), difference, driver["reason"])
        # The cases cover accepted, refused and malformed patches.
        self.assertTrue({(True, True), (True, False), (False, False)} <= reached)

    def test_patches_back_to_back_give_one_entry_each(self):
        make = self.files.make
        patches = [make("--signature", "306C3", "--platforms", "1", "--revision", "%X" % r) for r in (5, 6)]
        patches.append(make("--signature", "306C4", "--platforms", "1", "--revision", "7", "--data-size", "0"))
        path = self.files.write(b"".join(patches) + b"\x01\x00\x00\x00")
        result = run("microcode", "check", path, "--signature", "306C3", "--json")
        self.assertEqual(result.returncode, 1, "the trailing piece and the other processor's patch")
        entries = json.loads(result.stdout)
        self.assertEqual([e["offset"] for e in entries], [0, 1024, 2048, 4096])
        self.assertEqual([e["revision"] for e in entries[:3]], ["0x00000005", "0x00000006", "0x00000007"])
        self.assertEqual([e["matches"] for e in entries], [True, True, False, False])
        self.assertEqual([e["well_formed"] for e in entries], [True, True, True, False])
        self.assertIn("truncated", entries[3]["reason"])
        for key in ("file", "well_formed", "reason", "signature", "platforms", "revision", "extended", "matches"):
            self.assertIn(key, entries[0])

    def test_without_a_signature_only_the_structure_is_judged(self):
        path = self.files.write(self.files.make("--signature", "306C3", "--platforms", "1", "--revision", "5",
                                                "--extended", "306C4:2"))
        result = run("microcode", "check", path, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        entry = json.loads(result.stdout)[0]
        self.assertIsNone(entry["matches"])
        self.assertTrue(entry["well_formed"])
        self.assertEqual(entry["extended"], [{"signature": "0x000306C4", "platforms": "0x00000002",
                                              "checksum_ok": True}])

    def test_bad_usage_exits_2(self):
        for args in (["microcode"], ["microcode", "make", "--signature", "1"], ["microcode", "check"],
                     ["microcode", "check", "/nonexistent/file"], ["microcode", "make", "--signature", "1",
                     "--platforms", "1", "--revision", "1", "--corrupt", "extended", "-o", "/dev/null"]):
            with self.subTest(args):
                self.assertEqual(run(*args).returncode, 2)


class BootWithMicrocode(unittest.TestCase):
    def test_every_processor_runs_the_patch_and_pcr1_holds_its_measurement(self):
        files = Files()
        try:
            other = files.make("--signature", "306C4", "--platforms", "1", "--revision", "9")
            first = files.make("--signature", "306C3", "--platforms", "1", "--revision", "1C")
            second = files.make("--signature", "306C3", "--platforms", "1", "--revision", "2C", "--seed", "5")
            path = files.write(other + first)
            result = run("boot", "--json", "--microcode", path, files.write(second))
            self.assertEqual(result.returncode, 0, result.stderr)
            report = json.loads(result.stdout)
        finally:
            files.dir.cleanup()
        microcode = report["microcode"]
        self.assertEqual(len(microcode), len(report["processors"]))
        for entry in microcode:
            self.assertEqual(entry["revision"], "0x0000001C")
            # Haswell: odd APIC IDs are the second threads of their cores.
            self.assertEqual(entry["status"], "EFI_NOT_FOUND" if entry["apic_id"] % 2 else "EFI_SUCCESS")
        events = report["tpm"]["events"]
        self.assertEqual(len(events), 1)
        digest = hashlib.sha1(second).digest()
        self.assertEqual(events[0]["digest"], digest.hex())
        self.assertEqual((events[0]["pcr"], events[0]["type"]), (1, 9))
        self.assertEqual(report["tpm"]["pcr1"], hashlib.sha1(bytes(20) + digest).hexdigest())


if __name__ == "__main__":
    unittest.main()
