#!/usr/bin/env python3
"""procsim as scripts and engineers use it: the JSON report and its documented
keys, the text report, every profile by name and by path, exceptions on any
processor, the stress command's own checks, and the one-line errors with exit
code 2."""
import json
import os
import re
import subprocess
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
PROFILE_DIR = os.environ["PROFILE_DIR"]
README = os.environ["README"]
TIMEOUT = 120
HASWELL = os.path.join(PROFILE_DIR, "GenuineIntel00306C3_Haswell_CPUID.txt")


def run(*args, env=None, timeout=TIMEOUT):
    """procsim with the repository's default profile folder unless env says otherwise."""
    environment = {k: v for k, v in os.environ.items() if k != "PROCSIM_PROFILE_DIR"}
    environment.update(env or {})
    return subprocess.run([PROCSIM, *args], capture_output=True, text=True, timeout=timeout, env=environment)


def boot_json(*args):
    result = run("boot", "--json", *args)
    return result, json.loads(result.stdout)


def write_profile(folder, name, transform_leaf1=None, twin=None):
    """A copy of the Haswell dump with every processor's leaf 1 rewritten
    (transform_leaf1(registers) -> registers), or with logical processor #twin
    dumped a second time at the end."""
    with open(HASWELL) as f:
        text = f.read()
    if transform_leaf1 is not None:
        def leaf1(match):
            regs = [int(x, 16) for x in match.group(1).split("-")]
            return "CPUID 00000001: " + "-".join("%08X" % r for r in transform_leaf1(regs))
        text = re.sub(r"CPUID 00000001: ([0-9A-F]{8}(?:-[0-9A-F]{8}){3})", leaf1, text)
    if twin is not None:
        sections = re.split(r"(?=------\[ )", text)
        copy = [s for s in sections if "Logical CPU #%d " % twin in s][0]
        count = sum(1 for s in sections if "Logical CPU #" in s)
        text += copy.replace("Logical CPU #%d " % twin, "Logical CPU #%d " % count)
    path = os.path.join(folder, name + "_CPUID.txt")
    with open(path, "w") as f:
        f.write(text)
    return path


def json_paths(value, prefix="", depth=3):
    """Key paths down to depth levels: "mp.idle_mode", "processors[].mtrrs.vcnt"."""
    paths = set()
    if depth == 0:
        return paths
    if isinstance(value, dict):
        for key, item in value.items():
            path = prefix + ("." if prefix else "") + key
            paths.add(path)
            paths |= json_paths(item, path, depth - 1)
    elif isinstance(value, list):
        for item in value:
            paths |= json_paths(item, prefix + "[]", depth)
    return paths


def documented_paths(readme, reported):
    """The keys the README's table names: each row's keys, and the keys a row
    lists after a colon as those of the objects it holds."""
    table = readme[readme.index("| Key | What it holds |"):]
    table = table[: table.index("\n\n")]
    paths = set()
    for row in table.splitlines()[2:]:
        _, keys, what, _ = row.split("|")
        names = re.findall(r"`([a-z_0-9]+(?:(?:\[\])?\.[a-z_0-9]+)*)`", keys)
        paths.update(names)
        if ":" in what and len(names) == 1:
            for child in re.findall(r"`([a-z_0-9]+)`", what.split(":", 1)[1]):
                listed = "%s[].%s" % (names[0], child)
                paths.add(listed if listed in reported else "%s.%s" % (names[0], child))
    return paths


class ReportTest(unittest.TestCase):
    def test_default_platform_report(self):
        result, report = boot_json()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(report["entry_status"], "EFI_SUCCESS")
        self.assertIn("EFI_CPU_ARCH_PROTOCOL", report["protocols"])
        self.assertIn("MTRR_SYNC_PROTOCOL", report["protocols"])
        self.assertEqual(len(report["processors"]), 8)
        self.assertEqual([p["bsp"] for p in report["processors"]].count(True), 1)
        self.assertEqual({p["condition"] for p in report["processors"]}, {"idle"})
        self.assertEqual([(p["package"], p["core"], p["thread"]) for p in report["processors"][:3]],
                         [(0, 0, 0), (0, 0, 1), (0, 1, 0)])
        self.assertEqual(report["warnings"], [])
        for code in report["status_codes"]:
            self.assertRegex(code["type"], r"^0x[0-9A-F]{8}$")
            self.assertRegex(code["value"], r"^0x[0-9A-F]{8}$")
            self.assertIsInstance(code["data_size"], int)
        codes = report["status_codes"]
        self.assertEqual((codes[0]["kind"], codes[0]["severity"], codes[0]["processor"]), ("progress", None, 0))
        for code in codes[1:]:
            self.assertEqual(code["kind"], "error", code)
            self.assertIn(code["severity"], ("minor", "major", "unrecovered"), code)

    def test_documented_keys_are_the_reported_ones(self):
        reported = set()
        with tempfile.TemporaryDirectory() as folder:
            requests = os.path.join(folder, "requests.txt")
            with open(requests, "w") as f:
                f.write("0x100000 0x100000 0x8\n")
            patch = os.path.join(folder, "patch.bin")
            made = run("microcode", "make", "--signature", "306C3", "--platforms", "FF", "--revision", "20", "-o", patch)
            self.assertEqual(made.returncode, 0, made.stderr)
            for args in (("boot", "--json", "--absent-ap", "3", "--raise-exception", "2:6"),
                         ("boot", "--json", "--microcode", patch),
                         ("boot", "--json", "--ready-to-boot", "--legacy-bios"),
                         ("boot", "--json", "--audit", "--change-msr", "2:0x200=0x10000006", "--microcode", patch),
                         ("mtrr", "--json", "--requests", requests)):
                reported |= json_paths(json.loads(run(*args).stdout))
        with open(README) as f:
            documented = documented_paths(f.read(), reported)
        self.assertEqual(documented, reported)

    def test_missing_policy_is_reported_not_fatal(self):
        result, report = boot_json("--no-protocol", "policy")
        self.assertEqual(report["entry_status"], "EFI_NOT_FOUND")
        self.assertIn("EFI_CPU_ARCH_PROTOCOL", report["protocols"])
        self.assertEqual(result.returncode, 1)

    def test_every_profile_boots_by_name_and_by_path(self):
        names = run("profiles").stdout.split()
        files = sorted(f for f in os.listdir(PROFILE_DIR) if f.endswith("_CPUID.txt"))
        self.assertGreaterEqual(len(files), 20)
        self.assertEqual(sorted(names), sorted(f[: -len("_CPUID.txt")] for f in files))
        for name in names:
            for selector in (name, os.path.join(PROFILE_DIR, name + "_CPUID.txt")):
                with self.subTest(profile=selector):
                    result, report = boot_json("--profile", selector)
                    self.assertEqual(report["profile"], name)
                    self.assertEqual(report["entry_status"], "EFI_SUCCESS", result.stderr)
                    self.assertGreaterEqual(len(report["processors"]), 1)
                    self.check_numbering(report)

    def test_processors_beyond_the_limit_park_on_stacks_of_their_own(self):
        result, report = boot_json("--profile", "GenuineIntel00306C3_Haswell", "--max-cpus", "3")
        self.assertEqual(result.returncode, 0, result.stderr)
        processors = report["processors"]
        numbered = [p for p in processors if p["number"] is not None]
        parked = [p for p in processors if p["parked"]]
        self.assertEqual((len(numbered), len(parked)), (3, 5))
        stacks = [p["stack_pointer"] for p in processors if not p["bsp"]]
        self.assertNotIn(None, stacks)
        self.assertEqual(len(set(stacks)), len(stacks), "two processors on one stack")
        # Each parked one is named by a status code, and none stopped.
        unnumbered = [c for c in report["status_codes"] if c["value"] == "0x00010004"]
        self.assertEqual(len(unnumbered), 5)
        self.assertEqual(report["stops"], [])

    def test_the_platform_states_the_machines_processors_so_the_package_count_ends_the_wait(self):
        # One package of 8 with the thread-count MSR: the platform's limit is
        # the machine's by default, so the count ends the wait; a limit with
        # room for more processors keeps it open for its full time.
        for options, limit, ended in (((), 8, "count"), (("--max-cpus", "16"), 16, "time-out")):
            with self.subTest(options=options):
                result, report = boot_json("--profile", "GenuineIntel00306C3_Haswell", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(report["mp"]["max_cpus"], limit)
                self.assertEqual(report["mp"]["number_of_cpus"], 8)
                self.assertEqual(report["mp"]["wait_ended"], ended)

    def test_an_ap_that_hangs_in_its_initialisation_is_disabled_and_the_boot_ends(self):
        result, report = boot_json("--profile", "GenuineIntel00306C3_Haswell", "--hang-ap", "5")
        self.assertEqual(result.returncode, 0, result.stderr)
        by_apic = {p["apic_id"]: p for p in report["processors"]}
        self.assertEqual(by_apic[5]["condition"], "disabled: self-test failed")
        self.assertEqual({p["condition"] for a, p in by_apic.items() if a != 5}, {"idle"})
        self.assertIn("0x00011004", [c["value"] for c in report["status_codes"]])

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


class TextReportTest(unittest.TestCase):
    def test_parked_and_disabled_processors_are_summarised_by_cause(self):
        args = ("boot", "--profile", "GenuineIntel00306F2_HaswellEP", "--bist-fail", "3:1", "--absent-ap", "5")
        text = run(*args).stdout
        verbose = run(*args, "--verbose").stdout
        for report in (text, verbose):
            self.assertTrue(all(len(line) <= 100 for line in report.splitlines()), report)
        self.assertIn("Processors   72 found, 35 numbered, 37 parked, 1 disabled", text)
        self.assertIn("36 parked: APIC ID \u2265 64: APIC IDs 64-73, 80-87, 96-105, 112-119", text)
        self.assertIn("1 parked: no answer to the start-up IPI: APIC ID 5", text)
        self.assertIn("1 disabled: self-test failed: APIC ID 3", text)
        self.assertNotIn("parked: APIC ID \u2265 64\n", text)  # no row of its own
        self.assertEqual(verbose.count("parked: APIC ID \u2265 64\n"), 36)
        warnings = text[text.index("\nWarnings (3)\n"):]
        self.assertIn("36 processors parked, APIC ID \u2265 64", warnings)
        self.assertIn("1 processor disabled, self-test failed (number 3)", warnings)
        self.assertIn("host processor: self-test failed", text)

    def test_mtrrs_are_decoded_into_ranges_and_folded(self):
        text = run("boot").stdout
        self.assertIn("MTRRs of every processor (8): enabled, default UC, 2 of 10 variable pairs used", text)
        for row in (r"0x000000000000-0x00000009FFFF\s+640 KiB\s+WB\s+fixed",
                    r"0x0000000A0000-0x0000000BFFFF\s+128 KiB\s+UC\s+fixed",
                    r"0x000000000000-0x00003FFFFFFF\s+1 GiB\s+WB\s+pair 0",
                    r"0x000040000000-0x00004FFFFFFF\s+256 MiB\s+WB\s+pair 1"):
            self.assertRegex(text, row)
        self.assertRegex(text, r"BSP\s+progress\s+-\s+0x00011007")
        self.assertIn("\nNo warnings\n", text)


class DataHubTest(unittest.TestCase):
    def test_records_are_decoded_with_their_english_strings(self):
        result, report = boot_json("--cpus", "2", "--core-voltage", "1100")
        self.assertEqual(result.returncode, 0, result.stderr)
        records = report["datahub"]
        for record in records:
            self.assertEqual(set(record), {"subclass", "instance", "sub_instance", "type", "name", "size", "value"})
            self.assertIn(record["subclass"], ("processor", "cache"))
        by_name = {(r["subclass"], r["name"], r["instance"], r["sub_instance"]): r for r in records}
        self.assertEqual(by_name[("processor", "version", 1, 0xFFFF)]["value"]["text"], report["brand"])
        self.assertEqual(by_name[("processor", "voltage", 1, 0xFFFF)]["value"], {"value": 1100, "exponent": -3})
        self.assertEqual(by_name[("processor", "apic_id", 2, 0xFFFF)]["value"], 1)
        self.assertEqual(by_name[("cache", "socket_designation", 1, 3)]["value"]["text"], "L3-Cache")
        for p in report["processors"]:
            self.assertEqual((p["signature"], p["family"], p["model"], p["stepping"]), ("0x000306C3", 6, 60, 3))
            self.assertEqual(p["location"], {"package": p["package"], "core": p["core"], "thread": p["thread"]})
        self.assertEqual([p["location"] for p in report["processors"]],
                         [{"package": 0, "core": 0, "thread": 0}, {"package": 0, "core": 0, "thread": 1}])
        text = run("boot", "--cpus", "2").stdout
        self.assertIn("Data Hub records (", text)
        self.assertIn('text="%s"' % report["brand"], text)


class ExceptionTest(unittest.TestCase):
    REPORTED = [0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19]

    def test_clean_boot_has_no_exceptions(self):
        _, report = boot_json()
        self.assertEqual(report["exceptions"], [])

    def test_raised_exception_gives_exactly_one_report_and_stops_the_processor(self):
        # On the BSP every vector; on APs (through the MP services) a few.
        cases = [(0, v) for v in self.REPORTED + [7]] + [(3, 6), (1, 13), (7, 14), (5, 7)]
        for processor, vector in cases:
            with self.subTest(processor=processor, vector=vector):
                result, report = boot_json("--raise-exception", "%d:%d" % (processor, vector))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(report["entry_status"], "EFI_SUCCESS")
                codes = [c for c in report["status_codes"] if c["type"] == "0x90000002"]
                stops = [s for s in report["stops"] if s["processor"] == processor]
                self.assertEqual(len(report["stops"]), 1)
                self.assertEqual(len(stops), 1)
                self.assertEqual(stops[0]["vector"], vector)
                if vector == 7:
                    self.assertEqual(codes, [])
                    self.assertEqual(report["exceptions"], [])
                    continue
                self.assertEqual(len(codes), 1)
                self.assertEqual(codes[0]["value"], "0x%08X" % (0x03051000 + vector))
                self.assertEqual(codes[0]["data_size"], 856)
                self.assertEqual(codes[0]["processor"], processor)
                self.assertEqual(len(report["exceptions"]), 1)
                exception = report["exceptions"][0]
                self.assertEqual((exception["processor"], exception["vector"]), (processor, vector))
                self.assertEqual(exception["status_value"], "0x%08X" % (0x03051000 + vector))
                self.assertEqual(report["processors"][processor]["condition"].split(":")[0], "stopped")


    def test_firmware_on_other_selectors_boots_and_reports_exceptions(self):
        # 0x08 is 32-bit data in the driver's GDT: the first interrupt would
        # shut the processor down unless the driver moved it onto its own.
        result, report = boot_json("--firmware-selectors", "0x08:0x10")
        self.assertEqual((result.returncode, report["entry_status"], report["stops"]), (0, "EFI_SUCCESS", []),
                         result.stderr)
        result, report = boot_json("--firmware-selectors", "0x08:0x10", "--raise-exception", "0:6")
        self.assertEqual([(e["processor"], e["vector"]) for e in report["exceptions"]], [(0, 6)])
        self.assertEqual([s["vector"] for s in report["stops"]], [6], result.stderr)


class StressTest(unittest.TestCase):
    def test_one_processor_passes(self):
        result = run("stress", "--cpus", "1", "--seconds", "5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("1 processors", result.stdout)

    def test_idle_mode_the_processor_cannot_run_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = write_profile(folder, "NoMonitor", lambda r: [r[0], r[1], r[2] & ~(1 << 3), r[3]])
            result = run("stress", "--profile", path, "--idle-mode", "2", timeout=30)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("MONITOR", result.stderr)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
            # Modes it can run are taken.
            self.assertEqual(run("stress", "--profile", path, "--idle-mode", "1", "--seconds", "1").returncode, 0)

    def test_a_call_that_does_not_return_ends_the_run(self):
        result = run("stress", "--seed", "5", "--hang-call", "2", "--watchdog", "2", "--cpus", "4")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("hung (seed 5, call 2: PI StartupThisAP(forever", result.stderr)
        states = re.findall(r"processor (\d+)( BSP)? \(APIC ID \d+\): state (\w+)", result.stderr)
        self.assertEqual([s[0] for s in states], ["0", "1", "2", "3"])
        self.assertEqual(states[0][1], " BSP")
        self.assertIn("busy", [s[2] for s in states])


class ErrorTest(unittest.TestCase):
    def test_bad_input_gives_one_line_and_exit_2(self):
        folder = tempfile.mkdtemp()
        duplicate = write_profile(folder, "Twins", twin=5)
        requests = os.path.join(folder, "requests.txt")
        with open(requests, "w") as f:
            f.write("# nothing\n")
        cases = [
            (("boot", "--cpus", "0"), "--cpus"),
            (("boot", "--cpus", "65"), "--cpus"),
            (("boot", "--cpus", "4", "--cpus", "2"), "--cpus"),
            (("boot", "--frobnicate"), "--frobnicate"),
            (("boot", "stray"), "stray"),
            (("boot", "--no-protocol", "nonsense"), "nonsense"),
            (("boot", "--profile", "/nonexistent/file_CPUID.txt"), "cannot read"),
            (("boot", "--profile", "NoSuchProfile"), "no such profile"),
            (("boot", "--profile", ""), "empty"),
            (("boot", "--profile", duplicate), "logical processors #5 and #8 have the same initial APIC ID 0x5"),
            (("boot", "--profile", "synthetic-3x16x2"), "96 processors"),
            (("boot", "--profile", "synthetic-0x4x2"), "packages must be 1 to 64"),
            (("boot", "--profile", "synthetic-axbxc"), "synthetic-PxCxT"),
            (("boot", "--msr", "zz=1"), "--msr"),
            (("boot", "--core-voltage", "8000"), "--core-voltage"),
            (("boot", "--firmware-selectors", "0x0C:0x10"), "multiples of 8"),
            (("boot", "--firmware-selectors", "0x10:0x10"), "twice"),
            (("boot", "--firmware-selectors", "0x08"), "CS:DS"),
            (("boot", "--absent-ap", "0"), "boot processor"),
            (("boot", "--absent-ap", "200"), "APIC ID 200"),
            (("boot", "--cpus", "4", "--absent-ap", "6"), "APIC ID 6"),
            (("boot", "--late-ap", "0:100"), "boot processor"),
            (("boot", "--bist-fail", "99:1"), "APIC ID 99"),
            (("boot", "--bist-hob", "64:1"), "APIC ID 64"),
            (("boot", "--bist-fail", "2:1", "--bist-fail", "2:5"), "twice"),
            (("boot", "--raise-exception", "99:13"), "no processor 99"),
            (("boot", "--raise-exception", "1:32"), "0 to 31"),
            (("boot", "--bist-fail", "2:1", "--raise-exception", "2:6"), "runs no procedure"),
            (("boot", "--profile", "GenuineIntel00306F2_HaswellEP", "--raise-exception", "40:6"), "numbered no processor 40"),
            (("boot", "--change-msr", "2:0x200"), "CPU:INDEX=VALUE"),
            (("boot", "--change-msr", "9:0x200=1"), "no processor 9"),
            (("boot", "--absent-ap", "7", "--change-msr", "7:0x200=1"), "numbered no processor 7"),
            (("boot", "--requests", requests), "--requests"),
            (("mtrr",), "--requests"),
            (("mtrr", "--requests", folder), "folder"),
            (("mtrr", "--requests", requests), "no request"),
            (("mtrr", "--raise-exception", "0:6", "--requests", requests), "--raise-exception"),
            (("stress", "--cpus", "0"), "--cpus"),
            (("stress", "--seconds", "inf"), "--seconds"),
            (("stress", "--seconds", "1e20"), "--seconds"),
            (("stress", "--seconds", "nan"), "--seconds"),
            (("stress", "--seconds", "-1"), "--seconds"),
            (("stress", "--seed", "-1"), "--seed"),
            (("stress", "--seed", "18446744073709551616"), "--seed"),
            (("stress", "--time-dilation", "1e9"), "--time-dilation"),
            (("stress", "--time-dilation", "0"), "--time-dilation"),
            (("stress", "--idle-mode", "4"), "--idle-mode"),
            (("stress", "--requests", requests), "--requests"),
            (("profiles", "--json"), "--json"),
            (("explode",), "explode"),
            ((), "command"),
        ]
        environment_cases = [
            (("boot",), {"PROCSIM_TIME_DILATION": "abc"}, "PROCSIM_TIME_DILATION"),
            (("boot",), {"PROCSIM_TIME_DILATION": "0"}, "PROCSIM_TIME_DILATION"),
            (("stress", "--seconds", "1"), {"PROCSIM_TIME_DILATION": "nan"}, "PROCSIM_TIME_DILATION"),
            (("boot",), {"PROCSIM_PROFILE_DIR": "/nonexistent"}, "PROCSIM_PROFILE_DIR"),
            (("boot", "--profile", HASWELL), {"PROCSIM_PROFILE_DIR": "/nonexistent"}, "PROCSIM_PROFILE_DIR"),
            (("profiles",), {"PROCSIM_PROFILE_DIR": "/nonexistent"}, "PROCSIM_PROFILE_DIR"),
            (("profiles",), {"PROCSIM_PROFILE_DIR": folder + "/requests.txt"}, "PROCSIM_PROFILE_DIR"),
        ]
        try:
            for args, env, says in [(a, {}, s) for a, s in cases] + environment_cases:
                with self.subTest(args=args, env=env):
                    # A refused input runs nothing: no hang can outlast this.
                    result = run(*args, env=env, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                    self.assertIn(says, result.stderr)
        finally:
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
            os.rmdir(folder)

    def test_an_empty_profile_folder_lists_nothing_and_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run("profiles", env={"PROCSIM_PROFILE_DIR": folder})
            self.assertEqual(result.returncode, 2)
            self.assertIn("no profiles", result.stderr)

    def test_malformed_profile_file_is_an_error(self):
        with tempfile.NamedTemporaryFile("w", suffix="_CPUID.txt") as f:
            f.write("------[ Logical CPU #0 ]------\nCPUID 00000000: garbage\n")
            f.flush()
            result = run("boot", "--profile", f.name)
            self.assertEqual(result.returncode, 2)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
