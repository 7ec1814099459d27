#!/usr/bin/env python3
"""procsim sweep --fail-allocations: every page and pool allocation of a boot
fails once, and each of those boots must end with what the driver owes for
that allocation. These tests are the driver's allocation-failure suite: a
case that fails names the allocation, the boot's status and what differed."""
import json
import os
import subprocess
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
# Every boot of a sweep is bounded by --boot-timeout; this bounds the sweep.
TIMEOUT = 1500
# Sites every boot of the default platform reaches.
DEFAULT_SITES = {
    "GCD memory-space map", "microcode patch list", "driver device path", "HII package list", "MP block",
    "AP wake-up page", "AP stacks", "wake-up page backup", "IDT copy for the APs", "GDT copy for the APs",
    "machine-check IRETQ stub", "Data Hub record buffer", "HII language list",
}


def sweep(*args):
    result = subprocess.run([PROCSIM, "sweep", "--fail-allocations", "--json", "--jobs", "3", *args],
                            capture_output=True, text=True, timeout=TIMEOUT)
    return result, (json.loads(result.stdout) if result.stdout else None)


def failures(report):
    return ["%s %d %s: %s" % (c["kind"], c["k"], c["site"], c["problems"]) for c in report["cases"] if not c["passed"]]


class SweepChecks(unittest.TestCase):
    def check_passes(self, result, report):
        self.assertEqual(failures(report), [])
        self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
        reference = report["reference"]
        self.assertEqual(reference["entry_status"], "EFI_SUCCESS")
        self.assertEqual(len(report["cases"]), reference["page_allocations"] + reference["pool_allocations"])
        # Every k of both kinds, each once.
        for kind, count in (("page", reference["page_allocations"]), ("pool", reference["pool_allocations"])):
            self.assertEqual(sorted(c["k"] for c in report["cases"] if c["kind"] == kind), list(range(1, count + 1)))


class SweepTest(SweepChecks):

    def test_every_allocation_of_the_default_platform(self):
        result, report = sweep()
        self.check_passes(result, report)
        self.assertEqual({c["site"] for c in report["cases"]}, DEFAULT_SITES)
        by_site = {c["site"]: c for c in report["cases"]}
        # Start-up failures end the entry point; MP failures only cost the MP
        # services; a lost Data Hub buffer costs its records only.
        self.assertEqual(by_site["driver device path"]["entry_status"], "EFI_OUT_OF_RESOURCES")
        self.assertNotIn("EFI_MP_SERVICES_PROTOCOL", by_site["MP block"]["protocols"])
        self.assertIn("EFI_MP_SERVICES_PROTOCOL", by_site["Data Hub record buffer"]["protocols"])

    def test_microcode_copies_and_the_bist_list(self):
        # Two patches the BSP takes (one of them larger than a page) and one
        # of another stepping, and a BIST HOB that overrides two processors.
        with tempfile.TemporaryDirectory() as folder:
            patches = []
            for name, signature, revision, size in (("a", "306C3", "20", "0"), ("b", "306C3", "21", "8192"),
                                                    ("c", "506E3", "5", "0")):
                path = os.path.join(folder, name + ".bin")
                made = subprocess.run([PROCSIM, "microcode", "make", "--signature", signature, "--platforms", "1",
                                       "--revision", revision, "--data-size", size, "-o", path],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(made.returncode, 0, made.stderr)
                patches.append(path)
            result, report = sweep("--microcode", *patches, "--bist-hob", "2:0", "--bist-hob", "3:5",
                                   "--bist-fail", "2:7")
        self.check_passes(result, report)
        sites = [c["site"] for c in report["cases"]]
        self.assertEqual(sites.count("microcode patch copy"), 2)
        self.assertIn("BIST list", sites)

    def test_a_boot_that_does_not_end_is_killed_and_fails_the_sweep(self):
        # A thousand times slower than the host, no boot ends in a second.
        result, report = sweep("--boot-timeout", "1", "--time-dilation", "1000", "--cpus", "2")
        self.assertEqual(result.returncode, 1)
        self.assertIsNone(report)
        self.assertIn("fault-free boot failed: the boot did not end within 1 s", result.stderr)

    def test_options_it_refuses(self):
        for args in ([], ["--fail-allocations", "--fail-page-allocation", "3"], ["--fail-allocations", "--jobs", "0"]):
            result = subprocess.run([PROCSIM, "sweep", *args], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 2, (args, result.stderr))
            self.assertEqual(result.stdout, "")


# Its own ctest: python3 procsim_sweep_test.py Sweep64Test
class Sweep64Test(SweepChecks):
    def test_every_allocation_of_64_processors(self):
        result, report = sweep("--profile", "synthetic-2x16x2")
        self.check_passes(result, report)
        self.assertEqual(sum(c["site"] == "Data Hub record buffer" for c in report["cases"]), 65)


if __name__ == "__main__":
    unittest.main()
