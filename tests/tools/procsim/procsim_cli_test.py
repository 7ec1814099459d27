#!/usr/bin/env python3
"""procsim as scripts use it: the JSON report's keys, every profile by name and
by path, and the one-line errors with exit code 2."""
import json
import os
import subprocess
import sys
import unittest

PROCSIM = os.environ["PROCSIM"]
PROFILE_DIR = os.environ["PROFILE_DIR"]
TIMEOUT = 120


def run(*args):
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=TIMEOUT)


def boot_json(*args):
    result = run("boot", "--json", *args)
    report = json.loads(result.stdout)
    return result, report


class ReportTest(unittest.TestCase):
    def test_default_platform_report(self):
        result, report = boot_json()
        self.assertEqual(result.returncode, 0, result.stderr)
        for key in ("profile", "entry_status", "protocols", "status_codes", "processors"):
            self.assertIn(key, report)
        self.assertEqual(report["entry_status"], "EFI_SUCCESS")
        self.assertIn("EFI_CPU_ARCH_PROTOCOL", report["protocols"])
        self.assertIn("MTRR_SYNC_PROTOCOL", report["protocols"])
        self.assertEqual(len(report["processors"]), 8)
        self.assertEqual([p["bsp"] for p in report["processors"]].count(True), 1)
        for code in report["status_codes"]:
            self.assertRegex(code["type"], r"^0x[0-9A-F]{8}$")
            self.assertRegex(code["value"], r"^0x[0-9A-F]{8}$")
            self.assertIsInstance(code["data_size"], int)

    def test_missing_policy_is_reported_not_fatal(self):
        result, report = boot_json("--no-protocol", "policy")
        self.assertEqual(report["entry_status"], "EFI_NOT_FOUND")
        self.assertIn("EFI_CPU_ARCH_PROTOCOL", report["protocols"])
        self.assertEqual(result.returncode, 1)

    def test_every_profile_boots_by_name_and_by_path(self):
        names = run("profiles").stdout.split()
        files = sorted(f for f in os.listdir(PROFILE_DIR) if f.endswith("_CPUID.txt"))
        self.assertEqual(sorted(names), sorted(f[: -len("_CPUID.txt")] for f in files))
        for name in names:
            for selector in (name, os.path.join(PROFILE_DIR, name + "_CPUID.txt")):
                with self.subTest(profile=selector):
                    result, report = boot_json("--profile", selector)
                    self.assertEqual(report["profile"], name)
                    self.assertEqual(report["entry_status"], "EFI_SUCCESS", result.stderr)
                    self.assertGreaterEqual(len(report["processors"]), 1)
                    self.check_numbering(report)

    def check_numbering(self, report):
        """Every processor is numbered exactly once or parked; the BSP is 0 and
        the APs follow in increasing APIC ID."""
        processors = report["processors"]
        numbered = [p for p in processors if p["number"] is not None]
        self.assertEqual(sorted(p["number"] for p in numbered), list(range(len(numbered))))
        for p in processors:
            self.assertNotEqual(p["number"] is None, not p["parked"], p)
        bsp = [p for p in processors if p["bsp"]]
        self.assertEqual(len(bsp), 1)
        self.assertEqual(bsp[0]["number"], 0)
        aps = sorted((p for p in numbered if not p["bsp"]), key=lambda p: p["number"])
        self.assertEqual([p["apic_id"] for p in aps], sorted(p["apic_id"] for p in aps))
        self.assertEqual(report["mp"]["number_of_cpus"], len(numbered))
        # Processors the start-up can number (APIC ID below 64) are numbered.
        for p in processors:
            if p["apic_id"] < 64:
                self.assertIsNotNone(p["number"], p)


class ExceptionTest(unittest.TestCase):
    REPORTED = [0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19]

    def test_clean_boot_has_no_exceptions(self):
        _, report = boot_json()
        self.assertEqual(report["exceptions"], [])

    def test_raised_exception_gives_exactly_one_report_and_stops_the_processor(self):
        for vector in self.REPORTED + [7]:
            with self.subTest(vector=vector):
                _, report = boot_json("--raise-exception", "0:%d" % vector)
                self.assertEqual(report["entry_status"], "EFI_SUCCESS")
                codes = [c for c in report["status_codes"] if c["type"] == "0x90000002"]
                stops = [s for s in report["stops"] if s["processor"] == 0 and s["index"] == 0]
                self.assertEqual(len(stops), 1)
                self.assertEqual(stops[0]["vector"], vector)
                if vector == 7:
                    self.assertEqual(codes, [])
                    self.assertEqual(report["exceptions"], [])
                    continue
                self.assertEqual(len(codes), 1)
                self.assertEqual(codes[0]["value"], "0x%08X" % (0x03051000 + vector))
                self.assertEqual(codes[0]["data_size"], 856)
                self.assertEqual(len(report["exceptions"]), 1)
                exception = report["exceptions"][0]
                self.assertEqual((exception["processor"], exception["vector"]), (0, vector))
                self.assertEqual(exception["status_value"], "0x%08X" % (0x03051000 + vector))


class ErrorTest(unittest.TestCase):
    def test_bad_input_gives_one_line_and_exit_2(self):
        cases = [
            ("boot", "--cpus", "0"),
            ("boot", "--frobnicate"),
            ("boot", "--no-protocol", "nonsense"),
            ("boot", "--profile", "/nonexistent/file_CPUID.txt"),
            ("boot", "--profile", "NoSuchProfile"),
            ("boot", "--msr", "zz=1"),
            ("explode",),
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_malformed_profile_file_is_an_error(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "procsim_bad_%d_CPUID.txt" % os.getpid())
        with open(path, "w") as f:
            f.write("------[ Logical CPU #0 ]------\nCPUID 00000000: garbage\n")
        try:
            result = run("boot", "--profile", path)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
