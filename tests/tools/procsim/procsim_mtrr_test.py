#!/usr/bin/env python3
"""The MTRR and GCD parts of procsim: the registers every processor holds
after the start-up, the GCD map, and 'procsim mtrr' trying a memory map."""
import json
import os
import subprocess
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
TIMEOUT = 120

# The typical layout on the default profile (39 address bits, RAM up to
# 0x50000000): WB [0, 1 GiB) and [1 GiB, 1.25 GiB), UC default.
TYPICAL_PAIRS = [{"base": "0x6", "mask": "0x7FC0000800"}, {"base": "0x40000006", "mask": "0x7FF0000800"}]


def run(*args):
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=TIMEOUT)


def valid_pairs(mtrrs):
    return [p for p in mtrrs["variable"] if int(p["mask"], 16) & 0x800]


def mtrr_json(requests, *args):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(requests)
        path = f.name
    try:
        result = run("mtrr", "--requests", path, "--json", *args)
    finally:
        os.unlink(path)
    return result, (json.loads(result.stdout) if result.returncode != 2 else None)


class BootReportTest(unittest.TestCase):
    def test_every_processor_keeps_the_mtrrs_it_was_given(self):
        result = run("boot", "--json", "--cpus", "4")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)
        first = report["processors"][0]["mtrrs"]
        self.assertEqual(first["vcnt"], 10)
        self.assertEqual(first["maxphyaddr"], 39)
        self.assertEqual(first["def_type"], "0xC00")
        self.assertEqual(len(first["fixed"]), 11)
        self.assertEqual(first["fixed"][0], "0x606060606060606")
        self.assertEqual(first["fixed"][2], "0x0")
        self.assertEqual(len(first["variable"]), 10)
        self.assertEqual(valid_pairs(first), TYPICAL_PAIRS)
        for processor in report["processors"]:
            self.assertEqual(processor["mtrrs"], first)

    def test_gcd_follows_the_mtrrs(self):
        report = json.loads(run("boot", "--json").stdout)
        gcd = report["gcd"]
        self.assertTrue(gcd)
        for d in gcd:
            self.assertRegex(d["base"], r"^0x[0-9A-F]+$")
            self.assertRegex(d["attributes"], r"^0x[0-9A-F]+$")

        def attributes_at(address):
            for d in gcd:
                base, length = int(d["base"], 16), int(d["length"], 16)
                if base <= address < base + length:
                    return int(d["attributes"], 16) & 0x1F
            return None

        self.assertEqual(attributes_at(0x10000000), 0x8)  # RAM: WB
        self.assertEqual(attributes_at(0x20000), 0x8)  # below 640 KiB: WB
        self.assertEqual(attributes_at(0xFEE00000), 0x1)  # local APIC: UC


class MtrrCommandTest(unittest.TestCase):
    def test_requests_from_a_clean_layout(self):
        requests = "\n".join([
            "# base length attribute",
            "0x100000 0xDFF00000 0x8",  # 3.5 GiB of RAM: 4 GiB WB with 512 MiB UC on top
            "D0000000 10000000 2",  # frame buffer inside the WB block: refused
            "0xC0000 0x8000 0x1000",  # video BIOS: WP
            "0x1000 0x1000 0x8",  # inside a 64 KiB fixed sub-range
            "",
        ])
        result, report = mtrr_json(requests, "--initial", "clean", "--vcnt", "8", "--cpus", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([r["status"] for r in report["requests"]],
                         ["EFI_SUCCESS", "EFI_ACCESS_DENIED", "EFI_SUCCESS", "EFI_UNSUPPORTED"])
        self.assertEqual(report["requests"][1]["base"], "0xD0000000")
        bsp = report["processors"][0]["mtrrs"]
        self.assertEqual(len(bsp["variable"]), 8)
        self.assertEqual(valid_pairs(bsp), [{"base": "0x6", "mask": "0x7F00000800"},
                                            {"base": "0xE0000000", "mask": "0x7FE0000800"}])
        self.assertEqual(bsp["fixed"][3], "0x505050505050505")
        self.assertEqual(bsp["fixed"][0], "0x0")

    def test_a_wc_request_without_wc_support_is_refused_and_the_next_runs(self):
        # IA32_MTRRCAP without write-combining (bit 10): a WC pair would be a
        # #GP inside the write bracket, so the request is refused before it.
        result, report = mtrr_json("0xD0000000 0x10000000 0x2\n0x100000 0x100000 0x8\n", "--msr", "FE=10A")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(report["entry_status"], "EFI_SUCCESS")
        self.assertEqual([(r["status"], r["stopped"]) for r in report["requests"]],
                         [("EFI_UNSUPPORTED", False), ("EFI_SUCCESS", False)])
        self.assertEqual(report["stops"], [])
        self.assertEqual(report["exceptions"], [])
        self.assertNotIn("stopped", report["processors"][0]["condition"])

    def test_usage_errors(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("0x100000 0x1000\n")
            bad = f.name
        try:
            for args, message in [(("mtrr",), "--requests"),
                                  (("mtrr", "--requests", bad), "line 1"),
                                  (("mtrr", "--requests", "/nonexistent/requests"), "cannot read"),
                                  (("boot", "--initial", "fancy"), "--initial")]:
                with self.subTest(args=args):
                    result = run(*args)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(message, result.stderr)
        finally:
            os.unlink(bad)


if __name__ == "__main__":
    unittest.main()
