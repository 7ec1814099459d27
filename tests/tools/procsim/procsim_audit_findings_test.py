#!/usr/bin/env python3
"""The configuration audit from the command line: every profile of the
repository passes it with the default policy (procsim boot --audit), and each
of its checks reports a register that --change-msr changed behind the
driver's back, naming the processor, the register, the value expected and the
value found."""
import concurrent.futures
import json
import os
import subprocess
import unittest

PROCSIM = os.environ["PROCSIM"]
TIMEOUT = 300
# Every processor must check in for the audit to see it: simulated time slow
# enough for a loaded host.
os.environ["PROCSIM_TIME_DILATION"] = str(max(float(os.environ.get("PROCSIM_TIME_DILATION", "1")), 10.0))


def run(*args):
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=TIMEOUT)


class AuditFindingsTest(unittest.TestCase):
    def test_every_profile_passes_with_the_default_policy(self):
        listed = run("profiles")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        profiles = listed.stdout.split() + ["synthetic-2x16x2"]
        self.assertGreaterEqual(len(profiles), 20)

        def audit(profile):
            return profile, run("boot", "--audit", "--json", "--profile", profile)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for profile, result in pool.map(audit, profiles):
                with self.subTest(profile=profile):
                    self.assertEqual(result.returncode, 0, result.stderr)
                    report = json.loads(result.stdout)
                    self.assertEqual(report["audit"]["findings"], [])
                    self.assertTrue(report["audit"]["passed"])
                    self.assertEqual(len(report["audit"]["checks"]), 6)

    def test_each_check_reports_a_register_changed_behind_the_drivers_back(self):
        # The default profile (Haswell, four cores of two threads) with the
        # default policy; (check, processor, register, expected, found).
        cases = [
            ("2:0x3A=0x0", [("feature-control", 2, "MSR 0x3A", "0x1", "0x0"),
                            ("feature-control", 2, "MSR 0x3A", "0x1", "0x0"),
                            ("restore-log", 2, "MSR 0x3A in the restore log", "0x0", "0x1")]),
            # One AES configuration per core: both threads of core 0 show it.
            ("1:0x13C=0x2", [("aes-locked", 0, "MSR 0x13C", "0x3", "0x2"),
                             ("aes-locked", 1, "MSR 0x13C", "0x3", "0x2"),
                             ("restore-log", 0, "MSR 0x13C in the restore log", "0x2", "0x3")]),
            ("3:0x1A0=0x11888", [("execute-disable", 3, "MSR 0x1A0 bit 34", "0x400000000", "0x0")]),
            ("6:0x2E=0x400", [("restore-log", 6, "MSR 0x2E in the restore log", "0x400", "0x0")]),
            ("2:0x200=0x10000006", [("mtrrs", 2, "MSR 0x200", "0x6", "0x10000006")]),
            ("5:0x8B=0x2A00000000",
             [("microcode", 5, "IA32_BIOS_SIGN_ID revision of signature 0x306C3", "0x0", "0x2A")]),
        ]
        for change, expected in cases:
            with self.subTest(change=change):
                result = run("audit", "--json", "--change-msr", change)
                self.assertEqual(result.returncode, 1, result.stderr)
                findings = json.loads(result.stdout)["findings"]
                self.assertEqual([(f["check"], f["processor"], f["register"], f["expected"], f["found"])
                                  for f in findings], expected)
        # The same from procsim boot: the report, then the audit, exit code 1.
        result = run("boot", "--audit", "--change-msr", "2:0x200=0x10000006")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("\nConfiguration audit\n", result.stdout)
        self.assertIn("  mtrrs            FAILED identical MTRRs on every processor\n", result.stdout)
        self.assertIn("  mtrrs: processor 2 (APIC ID 2): MSR 0x200 expected 0x6, found 0x10000006\n", result.stdout)
        self.assertIn("the configuration audit has 1 finding", result.stdout)


if __name__ == "__main__":
    unittest.main()
