#!/usr/bin/env python3
"""The driver's reading of every processor profile against decoders that
share nothing with it:

- Debian's `cpuid` tool, run as a black box on the same dump converted to its
  raw input format: family, model and stepping of every logical processor
  (against what the driver recorded), and the boot processor's leaf 4 caches
  (against the Data Hub's cache records: level, type, size, ways);
- the topology rules of the processor vendor's manuals, written out below
  (leaf 0xB levels; leaves 1 and 4 before it), and the dump's own
  "allcpu: Package P / ... / Thread T" lines: the location (package, core,
  thread) the PI MP services report for every logical processor. The tool's
  own APIC-ID split is not used: for leaf 0xB it shifts the package out by
  the core level's width plus the SMT width, although the core level's
  shift already includes the SMT bits (the two-socket Sandy Bridge-EP dump
  shows it: the tool puts x2APIC ID 0x20 in package 0 as core 16; the dump
  and the manuals put it in package 1)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
PROFILE_DIR = os.environ["PROFILE_DIR"]
CPUID = shutil.which("cpuid")
TIMEOUT = 300

SECTION = re.compile(r"^-+\[ (?:CPUID Registers / )?Logical CPU #(\d+) \]-+$")
OTHER_SECTION = re.compile(r"^-+\[ .* \]-+$")
LEAF = re.compile(r"^CPUID ([0-9A-Fa-f]{8}): ([0-9A-Fa-f]{8})-([0-9A-Fa-f]{8})-([0-9A-Fa-f]{8})-([0-9A-Fa-f]{8})"
                  r"(?:.*\[SL ([0-9A-Fa-f]+)\])?")

# SMBIOS associativity codes of the cache records, by number of ways.
WAYS_OF_CODE = {4: 2, 5: 4, 7: 8, 9: 12, 8: 16, 10: 24, 11: 32, 12: 48, 13: 64}
# SMBIOS system cache types by CPUID leaf 4 cache type.
LEAF4_TYPE_OF_SYSTEM_TYPE = {4: 1, 3: 2, 5: 3}


def raw_dump(path):
    """The dump as `cpuid -r` prints it: 'CPU n:' then one line per leaf and
    sub-leaf. Repeated leaves without a sub-leaf mark are numbered in order."""
    lines = []
    cpu = None
    seen = {}
    with open(path, encoding="utf-8", errors="replace") as dump:
        for line in dump:
            line = line.strip()
            section = SECTION.match(line)
            if section:
                cpu = len([x for x in lines if x.startswith("CPU ")])
                lines.append("CPU %d:" % cpu)
                seen = {}
                continue
            if OTHER_SECTION.match(line):
                cpu = None
                continue
            leaf = LEAF.match(line)
            if leaf is None or cpu is None:
                continue
            number = int(leaf.group(1), 16)
            if leaf.group(6) is not None:
                sub = int(leaf.group(6), 16)
            else:
                sub = seen.get(number, 0)
            seen[number] = sub + 1
            regs = [int(leaf.group(i), 16) for i in range(2, 6)]
            lines.append("   0x%08x 0x%02x: eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x" % (number, sub, *regs))
    return "\n".join(lines) + "\n"


def profile_leaves(path):
    """Per logical processor: its leaves {(leaf, sub-leaf): (eax, ebx, ecx,
    edx)} and the dump's own (package, thread) of its allcpu line."""
    cpus = []
    for line in raw_dump(path).splitlines():
        if line.startswith("CPU "):
            cpus.append({"leaves": {}, "allcpu": None})
            continue
        m = re.match(r"^\s+0x([0-9a-f]{8}) 0x([0-9a-f]{2}): eax=0x(\w+) ebx=0x(\w+) ecx=0x(\w+) edx=0x(\w+)", line)
        cpus[-1]["leaves"][(int(m.group(1), 16), int(m.group(2), 16))] = tuple(int(m.group(i), 16) for i in range(3, 7))
    index = -1
    with open(path, encoding="utf-8", errors="replace") as dump:
        for line in dump:
            if SECTION.match(line.strip()):
                index += 1
            m = re.match(r"^allcpu: Package (\d+) / Core (\d+) / Thread (\d+)", line.strip())
            if m and 0 <= index < len(cpus):
                cpus[index]["allcpu"] = (int(m.group(1)), int(m.group(3)))
    return cpus


def mask(bits):
    return (1 << bits) - 1


def width(count):
    """Bits that address count IDs (count rounded up to a power of two)."""
    bits = 0
    while (1 << bits) < count:
        bits += 1
    return bits


def manual_topology(leaves):
    """(package, core, thread) by the vendor manual's rules."""
    highest = leaves[(0, 0)][0]
    level0 = leaves.get((0xB, 0))
    if highest >= 0xB and level0 is not None and level0[1] & 0xFFFF:
        # Leaf 0xB: each level's EAX[4:0] shifts the x2APIC ID to the next
        # level's ID; the core level's shift leaves the package ID.
        x2apic = level0[3]
        shifts = {}
        sub = 0
        while (0xB, sub) in leaves:
            eax, _, ecx, _ = leaves[(0xB, sub)]
            level_type = (ecx >> 8) & 0xFF
            if level_type == 0:
                break
            shifts.setdefault(level_type, eax & 0x1F)
            sub += 1
        smt = shifts.get(1, 0)
        core = shifts.get(2, smt)
        return x2apic >> core, (x2apic >> smt) & mask(core - smt), x2apic & mask(smt)
    # Leaves 1 and 4: addressable logical-processor IDs per package (valid
    # with HTT) and addressable core IDs per package.
    _, ebx, _, edx = leaves[(1, 0)]
    apic = ebx >> 24
    logical = (ebx >> 16) & 0xFF if edx & (1 << 28) else 1
    cores = 1
    if highest >= 4 and (4, 0) in leaves and leaves[(4, 0)][0] & 0x1F:
        cores = (leaves[(4, 0)][0] >> 26) + 1
    core_bits = width(cores)
    smt_bits = width(max(1, (1 << width(logical)) // (1 << core_bits)))
    return apic >> (smt_bits + core_bits), (apic >> smt_bits) & mask(core_bits), apic & mask(smt_bits)


def decode(raw):
    """Per processor of `cpuid -f`: family, model, stepping and the leaf 4
    caches."""
    with tempfile.NamedTemporaryFile("w", suffix=".raw", delete=False) as f:
        f.write(raw)
        name = f.name
    try:
        out = subprocess.run([CPUID, "-f", name], capture_output=True, text=True, timeout=TIMEOUT, check=True).stdout
    finally:
        os.unlink(name)
    cpus = []
    cache = None
    in_leaf4 = False
    for line in out.splitlines():
        if re.match(r"^CPU \d+:$", line):
            cpus.append({"caches": []})
            in_leaf4 = False
            continue
        if not cpus:
            continue
        cpu = cpus[-1]
        m = re.match(r"^\s+\((family|model) synth\)\s+= 0x[0-9a-f]+ \((\d+)\)", line)
        if m and m.group(1) not in cpu:
            cpu[m.group(1)] = int(m.group(2))
            continue
        m = re.match(r"^\s+stepping id\s+= 0x[0-9a-f]+ \((\d+)\)", line)
        if m and "stepping" not in cpu:
            cpu["stepping"] = int(m.group(1))
            continue
        if re.match(r"^   \S", line):
            in_leaf4 = line.startswith("   deterministic cache parameters (4):")
            continue
        if in_leaf4:
            if re.match(r"^\s+--- cache \d+ ---", line):
                cache = {}
                cpu["caches"].append(cache)
                continue
            m = re.match(r"^\s+cache type\s+= .* \((\d+)\)", line)
            if m:
                cache["type"] = int(m.group(1))
            m = re.match(r"^\s+cache level\s+= 0x[0-9a-f]+ \((\d+)\)", line)
            if m:
                cache["level"] = int(m.group(1))
            m = re.match(r"^\s+ways of associativity\s+= 0x[0-9a-f]+ \((\d+)\)", line)
            if m:
                cache["ways"] = int(m.group(1))
            m = re.match(r"^\s+\(size synth\)\s+= (\d+)", line)
            if m:
                cache["bytes"] = int(m.group(1))
    return cpus


def boot(profile_path):
    result = subprocess.run([PROCSIM, "boot", "--json", "--profile", profile_path], capture_output=True, text=True,
                            timeout=TIMEOUT)
    return result, json.loads(result.stdout)


def driver_caches(report):
    """The cache records in groups of ten: level, leaf 4 type, bytes, ways."""
    records = [r for r in report["datahub"] if r["subclass"] == "cache"]
    caches = []
    for i in range(0, len(records), 10):
        group = records[i:i + 10]
        by_type = {r["type"]: r for r in group}
        size = by_type[1]["value"]
        caches.append({
            "level": by_type[1]["sub_instance"],
            "type": LEAF4_TYPE_OF_SYSTEM_TYPE.get(by_type[8]["value"], 0),
            "bytes": size["value"] << size["exponent"],
            "ways_code": by_type[9]["value"],
        })
    return caches


class CpuidOracleTest(unittest.TestCase):
    def test_every_profile_agrees_with_the_cpuid_tool(self):
        self.assertIsNotNone(CPUID, "the 'cpuid' package is not installed")
        profiles = sorted(f for f in os.listdir(PROFILE_DIR) if f.endswith("_CPUID.txt"))
        self.assertGreater(len(profiles), 10)
        for name in profiles:
            with self.subTest(profile=name):
                path = os.path.join(PROFILE_DIR, name)
                oracle = decode(raw_dump(path))
                dump = profile_leaves(path)
                result, report = boot(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                processors = report["processors"]
                self.assertEqual(len(processors), len(oracle))
                self.assertGreaterEqual(len([p for p in processors if p["number"] is not None]), min(2, len(processors)))
                intel = name.startswith("GenuineIntel")
                for index, (mine, theirs) in enumerate(zip(processors, oracle)):
                    where = "%s processor %d (APIC ID %d)" % (name, index, mine["apic_id"])
                    # Only processors the start-up numbered report anything
                    # (the procsim tests check which those are).
                    if mine["number"] is None:
                        continue
                    for key in ("family", "model", "stepping"):
                        self.assertEqual(mine[key], theirs[key], "%s: %s" % (where, key))
                    if intel:
                        package, core, thread = manual_topology(dump[index]["leaves"])
                        location = {"package": package, "core": core, "thread": thread}
                        self.assertEqual(mine["location"], location, where)
                        if dump[index]["allcpu"] is not None:
                            self.assertEqual((package, thread), dump[index]["allcpu"], where + ": allcpu line")

                # The boot processor's identification record.
                ident = [r for r in report["datahub"] if r["subclass"] == "processor" and r["type"] == 6]
                self.assertEqual(len(ident), 1)
                for key in ("family", "model", "stepping"):
                    self.assertEqual(ident[0]["value"][key], oracle[0][key], "%s: record 6 %s" % (name, key))

                # Caches of levels 1 to 4, in leaf 4 order.
                expected = [c for c in oracle[0]["caches"] if 1 <= c["level"] <= 4]
                mine = driver_caches(report)
                self.assertEqual(len(mine), len(expected), name)
                for logged, cache in zip(mine, expected):
                    what = "%s: L%d type %d" % (name, cache["level"], cache["type"])
                    self.assertEqual(logged["level"], cache["level"], what)
                    self.assertEqual(logged["type"], cache["type"], what)
                    self.assertEqual(logged["bytes"], cache["bytes"], what)
                    if cache["ways"] in WAYS_OF_CODE.values():
                        self.assertEqual(WAYS_OF_CODE.get(logged["ways_code"]), cache["ways"], what)
                    else:
                        self.assertEqual(logged["ways_code"], 2, what)  # unknown


if __name__ == "__main__":
    unittest.main(verbosity=2)
