#!/usr/bin/env python3
"""Writes the seeds of the cpuid_profile, set_memory_attributes and cpu_policy
fuzzers (corpus/<name>/); each function below says what its seeds hold, in
the input layout its fuzzer's source describes."""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
PROFILES = HERE.parent.parent / "profiles"


def write(name, seeds):
    folder = HERE / "corpus" / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for file, data in seeds.items():
        (folder / file).write_bytes(data if isinstance(data, bytes) else data.encode())


def cpuid_profile():
    """Small real dumps as they are, the first two processors of a larger one,
    and synthetic profile names (the first line of an input)."""
    seeds = {}
    for dump in ("GenuineIntel0000F43_P4_Prescott", "GenuineIntel0010661_ConroeL"):
        seeds[dump + ".txt"] = (PROFILES / (dump + "_CPUID.txt")).read_bytes()
    haswell = (PROFILES / "GenuineIntel00306C3_Haswell_CPUID.txt").read_text(errors="replace")
    sections = haswell.split("------[ ")
    seeds["haswell-two-processors.txt"] = "------[ ".join(sections[:3])
    for shape in ("synthetic-1x1x1", "synthetic-2x16x2", "synthetic-4x4x4", "synthetic-1x65x1"):
        seeds[shape] = shape + "\n"
    write("cpuid_profile", seeds)


UC, WC, WT, WB, WP, NONE = 0, 1, 2, 3, 4, 5


def request(attribute, shape, base, unit, length):
    return struct.pack("<BBHBH", attribute, shape, base, unit, length)


def set_memory_attributes():
    """Byte 0 the pair count (0: 2, 1: 8, 2: 10), byte 1 the initial layout,
    then 7-byte requests (set_memory_attributes_fuzz.cpp)."""
    gib = 30 - 12  # alignment and unit codes are powers of two above 4 KiB
    seeds = {
        # A PC's memory map: WB below 2 GiB and from 4 GiB, the ROM areas WP.
        "pc-map": bytes([2, 2]) + request(WB, gib, 0, gib, 2) + request(WB, gib, 4, gib, 4)
        + request(WP, 0x80, 0xC0, 0, 0x40),
        # More ranges than two pairs hold: the budget runs out.
        "budget": bytes([0, 0]) + request(WB, gib, 1, gib, 1) + request(WT, gib, 2, gib, 1)
        + request(WC, gib, 3, gib, 1),
        # A length that is no power of two (the subtractive split) and UC inside WB.
        "split": bytes([1, 1]) + request(WB, 20, 3, 20, 7) + request(UC, 20, 4, 12, 3),
        # Refused: zero length, an unaligned base, two types at once.
        "refused": bytes([2, 0]) + request(WB, 8, 1, 8, 0) + request(WB, 0x20 | 8, 1, 8, 1)
        + request(6, 8, 1, 8, 1),
        # Below 1 MiB: fixed ranges of each size, one cut across.
        "fixed": bytes([2, 3]) + request(UC, 0x80, 0xA0, 0, 0x20) + request(WT, 0x80, 0x0, 0, 0x11)
        + request(WB, 0x80, 0xF8, 0, 0x10),
    }
    write("set_memory_attributes", seeds)


def patch(signature, flags, revision):
    """A 2048-byte update (DataSize 0) whose dwords sum to 0."""
    header = [1, revision, 0x01012024, signature, 0, 1, flags, 0, 0]
    body = list(header) + [0] * ((2048 - 36) // 4)
    body[4] = (-sum(body)) & 0xFFFFFFFF
    return struct.pack("<%dI" % len(body), *body)


def policy(profile=0, cpus=7, revision=2, flags=(1, 0), absent=0, factors_fail=0, info_fail=0, selection=0,
           copies=0, smi=0xB2, mode=0, value1=0, s3=0, factors=(1, 1, 1, 64), info=bytes(72)):
    head = struct.pack("<12B", profile, cpus, revision, flags[0], flags[1], absent, factors_fail, info_fail, selection,
                       copies, smi, 0)
    return head + struct.pack("<3I4I", mode, value1, s3, *factors) + info


def cpu_policy():
    """PolicyInput (cpu_policy_fuzz.cpp), then a patch when copies is set."""
    info = struct.pack("<QIIHHHHH6xQQH6xQHH4x", 0, 0, 0x2B, 5, 3400, 6, 100, 6, 0xFF, 0xFF, 9, 0, 7, 8)
    seeds = {
        "default": policy(),
        "mwait-x2apic-all-features": policy(flags=(0xFF, 0x3F)),
        "bsp-selection": policy(selection=1, cpus=7),
        "factors-fail": policy(factors_fail=1),
        "factors-wrap": policy(factors=(0x10000, 0x10000, 1, 1)),
        "two-processors": policy(factors=(1, 1, 1, 2)),
        "no-members": policy(absent=0x1F),
        "platform-data": policy(info=info, info_fail=1),
        "io-apic-wire": policy(s3=1, profile=1),
        "old-revision": policy(revision=1, profile=2, flags=(0, 0x30)),
        "patches": policy(copies=2) + patch(0x306C3, 0x01, 0x20),
    }
    write("cpu_policy", seeds)


if __name__ == "__main__":
    cpuid_profile()
    set_memory_attributes()
    cpu_policy()
