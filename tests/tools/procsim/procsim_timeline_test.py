#!/usr/bin/env python3
"""procsim boot --trace and --timeline as trace viewers and people read them:
the trace is trace-event JSON whose every event has name, ph, ts, pid and
tid and whose begin/end pairs match, on several profiles and scenarios; the
SVG is well-formed XML with one lane per processor, folded by package on a
64-processor machine."""
import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

PROCSIM = os.environ["PROCSIM"]
# What is checked is the shape of the files, not the timing: simulated time
# slow enough that even a heavily loaded host starts every AP in the window.
os.environ["PROCSIM_TIME_DILATION"] = str(max(float(os.environ.get("PROCSIM_TIME_DILATION", "1")), 10.0))
README = os.environ["README"]
TIMEOUT = 180
SVG = "{http://www.w3.org/2000/svg}"


def boot(folder, *args):
    """procsim boot with both files; returns (result, report, trace, svg root)."""
    trace = os.path.join(folder, "t.json")
    picture = os.path.join(folder, "t.svg")
    result = subprocess.run([PROCSIM, "boot", "--json", "--trace", trace, "--timeline", picture, *args],
                            capture_output=True, text=True, timeout=TIMEOUT)
    report = json.loads(result.stdout)
    with open(trace) as f:
        events = json.load(f)["traceEvents"]
    return result, report, events, ElementTree.parse(picture).getroot()


def threads(events):
    """(pid, tid) -> thread name."""
    return {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}


def items(events, pid, tid):
    return [e for e in events if e["pid"] == pid and e["tid"] == tid and e["ph"] in "Bi"]


def processor_thread(events, apic_id):
    """The (pid, tid) whose name gives this APIC ID."""
    for key, name in threads(events).items():
        if re.search(r"APIC ID 0x%X\b" % apic_id, name):
            return key
    raise AssertionError("no thread for APIC ID 0x%X in %s" % (apic_id, sorted(threads(events).values())))


class TraceFormatTest(unittest.TestCase):
    def check_trace(self, events, report):
        stacks = {}
        last = {}
        for event in events:
            for key in ("name", "ph", "ts", "pid", "tid"):
                self.assertIn(key, event, event)
            self.assertIn(event["ph"], ("B", "E", "i", "M"), event)
            thread = (event["pid"], event["tid"])
            if event["ph"] == "M":
                continue
            self.assertGreaterEqual(event["ts"], last.get(thread, 0), event)
            last[thread] = event["ts"]
            if event["ph"] == "B":
                stacks.setdefault(thread, []).append(event)
            elif event["ph"] == "E":
                open_spans = stacks.get(thread, [])
                self.assertTrue(open_spans, "an end without a begin: %s" % event)
                self.assertEqual(open_spans.pop()["name"], event["name"])
        for thread, open_spans in stacks.items():
            self.assertEqual(open_spans, [], "spans never ended on %s" % (thread,))
        # A track per processor, named by its number and APIC ID, and the sequence.
        names = threads(events)
        self.assertEqual(len(names), 1 + len(report["processors"]))
        self.assertIn("start-up sequence", names.values())
        for p in report["processors"]:
            name = names[processor_thread(events, p["apic_id"])]
            if p["number"] is not None:
                self.assertTrue(name.startswith("CPU %d" % p["number"]), name)

    def test_profiles_give_valid_traces_and_pictures(self):
        cases = [
            ("GenuineIntel00306C3_Haswell", 8),
            ("GenuineIntel00206D5_SandyBridgeEP", 32),  # two sockets
            ("synthetic-2x16x2", 64),
            ("GenuineIntel0010661_ConroeL", 1),
            ("AuthenticAMD0800F11_K17_Zen2", 16),
        ]
        for profile, count in cases:
            with self.subTest(profile=profile), tempfile.TemporaryDirectory() as folder:
                result, report, events, svg = boot(folder, "--profile", profile)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(report["processors"]), count)
                self.check_trace(events, report)
                sequence = [e["name"] for e in items(events, 1, 0)]
                self.assertEqual(sequence[0], "CpuDriverEntry returned EFI_SUCCESS")
                self.assertIn("MP start-up", sequence)
                self.assertTrue(any(n.startswith("check-in wait") for n in sequence), sequence)
                for p in report["processors"]:
                    names = [e["name"] for e in items(events, *processor_thread(events, p["apic_id"]))]
                    if p["bsp"]:
                        self.assertIn("sent INIT to all but self", names)
                    else:
                        self.assertIn("arrived in the start-up code", names)
                        # (An AP the host was too loaded to start in the window is left unnumbered.)
                        if p["number"] is not None:
                            self.assertIn("AP initialisation", names)
                lanes = svg.findall(".//%sg[@data-processor]" % SVG)
                self.assertEqual(sorted(int(g.get("data-processor")) for g in lanes), list(range(count)))
                own = [g for g in lanes if "lane" in g.get("class")]
                folded = svg.findall(".//%sg[@data-package]" % SVG)
                if count <= 32:
                    self.assertEqual((len(own), folded), (count, []))
                else:
                    self.assertEqual(len(folded), 2)
                    self.assertEqual(sum(int(g.get("data-processors")) for g in folded) + len(own), count)

    def test_the_steps_say_where_the_entry_point_ended(self):
        with tempfile.TemporaryDirectory() as folder:
            result, report, events, _ = boot(folder, "--no-protocol", "policy")
            self.assertEqual(result.returncode, 1)
            self.check_trace(events, report)
            steps = [e for e in items(events, 1, 0) if e["cat"] == "step"]
            self.assertEqual([e["name"] for e in steps],
                             ["CpuDriverEntry returned EFI_NOT_FOUND", "descriptor tables and exception reporters",
                              "install EFI_CPU_ARCH_PROTOCOL", "install MTRR_SYNC_PROTOCOL", "GCD synchronisation",
                              "locate the platform policy"])
            self.assertEqual(steps[-1]["args"]["status"], "EFI_NOT_FOUND")
            self.assertTrue(steps[-1]["args"]["failed"])
            self.assertEqual(steps[1]["args"].get("status"), None)

    def test_a_procedure_from_the_platform_that_faults(self):
        with tempfile.TemporaryDirectory() as folder:
            result, report, events, _ = boot(folder, "--raise-exception", "2:6", "--bist-fail", "3:1",
                                             "--absent-ap", "5")
            self.assertEqual(result.returncode, 1)
            self.check_trace(events, report)
            two = [p for p in report["processors"] if p["number"] == 2][0]
            on_two = items(events, *processor_thread(events, two["apic_id"]))
            run = [e for e in on_two if e["name"] == "RaiseOnThisProcessor"]
            self.assertEqual(len(run), 1, [e["name"] for e in on_two])
            self.assertEqual(run[0]["cat"], "procedure")
            self.assertEqual(run[0]["args"]["caller"], "--raise-exception: PI StartupThisAP(RaiseOnThisProcessor, 2)")
            self.assertEqual(run[0]["args"]["ended"], "stopped")
            names = [e["name"] for e in on_two if e["ts"] >= run[0]["ts"]]
            self.assertIn("exception #UD", names)
            self.assertTrue(any(n.startswith("stopped: ") for n in names), names)
            calls = [e for e in items(events, 1, 0) if e["cat"] == "call"]
            self.assertEqual([c["args"]["caller"] for c in calls], ["--raise-exception"])
            names = threads(events)
            self.assertTrue(names[processor_thread(events, 3)].endswith("disabled: self-test failed"))
            self.assertTrue(names[processor_thread(events, 5)].startswith("unnumbered"))
            absent = [e["name"] for e in items(events, *processor_thread(events, 5))]
            self.assertNotIn("arrived in the start-up code", absent)

    def test_microcode_attempts_and_their_results(self):
        with tempfile.TemporaryDirectory() as folder:
            patch = os.path.join(folder, "patch.bin")
            made = subprocess.run([PROCSIM, "microcode", "make", "--signature", "306C3", "--platforms", "FF",
                                   "--revision", "20", "-o", patch], capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(made.returncode, 0, made.stderr)
            result, report, events, _ = boot(folder, "--microcode", patch)
            self.assertEqual(result.returncode, 0, result.stderr)
            loaded = 0
            for p in report["processors"]:
                spans = [e for e in items(events, *processor_thread(events, p["apic_id"])) if e["cat"] == "microcode"]
                self.assertTrue(spans, p)
                loaded += sum(1 for e in spans if e["name"] == "microcode update loaded: revision 0x20")
            # One load per core: the second thread of a core finds the revision there.
            self.assertEqual(loaded, len({(p["package"], p["core"]) for p in report["processors"]}))

    def test_the_readme_command_shows_arrivals_and_the_wait(self):
        """What a new user runs after make run, word for word from the README."""
        with open(README) as f:
            text = f.read()
        found = re.search(r"^    (\./build/host/tools/procsim/procsim boot [^\n]*\\\n\s+[^\n]*)$", text, re.M)
        self.assertIsNotNone(found, "the README shows no procsim boot command for the timeline")
        words = shlex.split(found.group(1).replace("\\\n", " "))
        self.assertEqual(words[-4:], ["--trace", "t.json", "--timeline", "t.svg"])
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run([os.path.abspath(PROCSIM)] + words[1:], cwd=folder, capture_output=True, text=True,
                                    timeout=TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(folder, "t.json")) as f:
                events = json.load(f)["traceEvents"]
            svg = ElementTree.parse(os.path.join(folder, "t.svg")).getroot()
        # The sequence, and the two packages of the two sockets.
        processes = [e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "process_name"]
        self.assertEqual(processes, ["firmware (on the BSP)", "package 0", "package 1"])
        # Every AP's lane, numbered or (on a host too loaded for the window) not.
        labels = ["".join(t.itertext()) for g in svg.findall(".//%sg[@data-processor]" % SVG)
                  for t in g.iter(SVG + "text") if t.get("class") == "lane-label"]
        aps = [label for label in labels if "BSP" not in label]
        self.assertEqual(len(aps), 31, labels)
        for label in aps:
            self.assertRegex(label, r"· arrived \d+\.\d+ ms")
        wait = svg.find(".//%sg[@id='check-in-wait']" % SVG)
        self.assertRegex("".join(wait.itertext()).strip(), r"^check-in wait \d+\.\d+ (ms|us)$")

    def test_a_file_that_cannot_be_written_is_refused_before_the_boot(self):
        for option in ("--trace", "--timeline"):
            with self.subTest(option=option):
                result = subprocess.run([PROCSIM, "boot", option, "/nonexistent-folder/t"], capture_output=True,
                                        text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.strip(),
                                 "procsim boot: %s: cannot write /nonexistent-folder/t" % option)


if __name__ == "__main__":
    unittest.main()
