#!/usr/bin/env python3
"""procsim audit and the feature report keys as scripts use them: a clean
platform passes with exit code 0; a finding names the check, the processor,
the register, the value expected and found, with exit code 1; the policy
options reach the driver."""
import json
import os
import subprocess
import unittest

PROCSIM = os.environ["PROCSIM"]
TIMEOUT = 120


def run(*args):
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=TIMEOUT)


class AuditTest(unittest.TestCase):
    def test_clean_platform_passes(self):
        for flags in ("0x0000", "0x3FFF"):
            with self.subTest(flags=flags):
                result = run("audit", "--json", "--policy-flags", flags)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                report = json.loads(result.stdout)
                self.assertEqual(report["entry_status"], "EFI_SUCCESS")
                self.assertTrue(report["passed"])
                self.assertEqual(report["findings"], [])
                self.assertEqual([c["name"] for c in report["checks"]],
                                 ["feature-control", "aes-locked", "execute-disable", "restore-log", "mtrrs",
                                  "microcode"])

    def test_finding_names_processor_register_and_values(self):
        # 56 processors with nine banks and every flag on outgrow the log.
        result = run("audit", "--json", "--profile", "GenuineIntel0050657_CascadeLakeW", "--policy-flags", "0x3FFF")
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout)
        self.assertFalse(report["passed"])
        self.assertEqual(len(report["findings"]), 1)
        finding = report["findings"][0]
        self.assertEqual(set(finding), {"check", "processor", "index", "apic_id", "register", "expected", "found"})
        self.assertEqual(finding["check"], "restore-log")
        self.assertEqual(finding["register"], "MSR restore log")
        self.assertIn("full at 1024 records", finding["found"])
        text = run("audit", "--profile", "GenuineIntel0050657_CascadeLakeW", "--policy-flags", "0x3FFF")
        self.assertEqual(text.returncode, 1)
        self.assertIn("restore-log      FAILED", text.stdout)
        self.assertIn("Findings (1)", text.stdout)

    def test_a_boot_that_fails_is_a_finding(self):
        result = run("audit", "--json", "--no-protocol", "policy")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.stdout)["findings"][0]["check"], "boot")


class PolicyOptionsTest(unittest.TestCase):
    def test_policy_word_revision_and_report_keys(self):
        # VMX (byte 0 bit 4), machine check (bit 7), x2APIC (byte 1 bit 1);
        # revision 1 leaves the prefetchers alone.
        result = run("boot", "--json", "--policy-flags", "0x0290", "--policy-revision", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(report["features"], {"capability": "0x77", "enabled": "0x52"})
        for p in report["processors"]:
            msrs = {m["msr"]: int(m["value"], 16) for m in p["msrs"]}
            self.assertEqual(msrs["0x3A"], 0x5)
            self.assertEqual(msrs["0x1A4"], 0)
            self.assertEqual(msrs["0x1B"] & 0xC00, 0xC00)
            self.assertEqual(msrs["0x400"], 0xFFFFFFFFFFFFFFFF)
            records = [r for r in report["msr_log"] if r["apic_id"] == p["apic_id"]]
            self.assertEqual([r["msr"] for r in records if r["msr"] == "0x3A"], ["0x3A", "0x3A"])

    def test_bsp_selection_moves_the_role_to_the_lower_stepping(self):
        result = run("boot", "--json", "--bsp-selection", "16", "--signature-of", "6:306C2")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual([p["apic_id"] for p in report["processors"] if p["bsp"]], [6])

    def test_both_spellings_of_the_flags_are_refused(self):
        result = run("boot", "--policy-flags", "0x1", "--feature-flags", "1,0")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        for bad in (("--policy-flags", "0x10000"), ("--policy-revision", "256")):
            self.assertEqual(run("boot", *bad).returncode, 2, bad)


if __name__ == "__main__":
    unittest.main(verbosity=2)
