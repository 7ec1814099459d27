#!/usr/bin/env python3
"""procsim s3 and the ready-to-boot step as engineers use them: the resume
replayed from the SMRAM copy with and without a legacy BIOS, a patch and
SetMemoryAttributes requests; its JSON; what it says when the platform keeps
no copy; and its usage errors."""
import json
import os
import subprocess
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
TIMEOUT = 180


def run(*args):
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=TIMEOUT)


class S3Test(unittest.TestCase):
    def test_resume_comes_back_as_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            requests = os.path.join(folder, "requests.txt")
            with open(requests, "w") as f:
                f.write("# a device window, a frame buffer\n0xC0000000 0x10000000 0x1\n0xD0000000 0x1000000 0x2\n")
            patch = os.path.join(folder, "patch.bin")
            made = run("microcode", "make", "--signature", "306C3", "--platforms", "FF", "--revision", "30", "-o", patch)
            self.assertEqual(made.returncode, 0, made.stderr)
            for extra in ((), ("--legacy-bios", "--microcode", patch, "--feature-flags", "01,01")):
                with self.subTest(extra=extra):
                    result = run("s3", "--json", "--requests", requests, *extra)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    report = json.loads(result.stdout)
                    resume = report["resume"]
                    self.assertTrue(resume["resumed"], resume)
                    self.assertEqual(resume["differences"], [])
                    self.assertEqual(resume["suspend_problems"], [])
                    self.assertEqual(resume["processors_restored"], report["mp"]["number_of_cpus"])
                    # The restore log was replayed and compared, not only the MTRRs.
                    self.assertGreater(len(report["msr_log"]), 0)
                    self.assertGreater(resume["msrs_compared"], 0)
                    self.assertEqual([r["status"] for r in report["requests"]], ["EFI_SUCCESS"] * 2)
                    self.assertEqual(report["s3"]["size"], resume["block_size"])
                    self.assertEqual([r["name"] for r in report["s3"]["regions"]][-1], "MicrocodePatches")
                    legacy = "--legacy-bios" in extra
                    self.assertEqual(report["ebda"]["after"] != report["ebda"]["before"], legacy)
                    self.assertEqual(report["idle_mode"]["mode"], 2 if legacy else 1)
            text = run("s3")
            self.assertEqual(text.returncode, 0, text.stderr)
            self.assertIn("No difference from the state before the suspend", text.stdout)

    def test_without_a_copy_there_is_nothing_to_resume(self):
        result = run("s3", "--no-protocol", "smm-control")
        self.assertEqual(result.returncode, 1)
        self.assertIn("holds no copy", result.stdout)
        boot = json.loads(run("boot", "--json", "--ready-to-boot", "--no-protocol", "smm-control").stdout)
        self.assertIsNone(boot["s3"])
        self.assertEqual(boot["idle_mode"]["mode"], 1)

    def test_usage_errors(self):
        for args in (("s3", "--requests", "/nonexistent/requests.txt"), ("s3", "--raise-exception", "1:6"),
                     ("s3", "--ready-to-boot")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
