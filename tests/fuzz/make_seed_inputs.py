#!/usr/bin/env python3
"""Writes the seeds of the cpuid_profile, set_memory_attributes, cpu_policy and
microcode_match fuzzers (corpus/<name>/); each function below says what its
seeds hold, in the input layout its fuzzer's source describes."""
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


def patch(signature, flags, revision, data_size=0, extended=()):
    """An update whose dwords sum to 0: the 2048-byte form when data_size is
    0, else data_size bytes of data and an extended signature table of the
    (signature, flags) entries; header, data and table must come to a
    multiple of 1024 bytes."""
    if data_size == 0:
        total, words = 2048, 2048 // 4
    else:
        table = 20 + 12 * len(extended) if extended else 0
        total = 48 + data_size + table
        assert total % 1024 == 0
        words = total // 4
    body = [1, revision, 0x01012024, signature, 0, 1, flags, data_size, 0 if data_size == 0 else total, 0, 0, 0]
    body += [0x11111111 * (i % 7) for i in range(words - len(body))]
    if data_size:
        for i in range(12 + data_size // 4, words):
            body[i] = 0
    body[4] = (-sum(body)) & 0xFFFFFFFF
    if extended:
        at = 12 + data_size // 4
        body[at] = len(extended)
        for n, (entry_signature, entry_flags) in enumerate(extended):
            e = at + 5 + 3 * n
            body[e], body[e + 1] = entry_signature, entry_flags
            # The entry's checksum: what the header's would be with its
            # signature and flags in place.
            body[e + 2] = (body[3] + body[6] + body[4] - entry_signature - entry_flags) & 0xFFFFFFFF
        body[at + 1] = (-sum(body[at:at + 5 + 3 * len(extended)])) & 0xFFFFFFFF
        body[4] = 0
        body[4] = (-sum(body)) & 0xFFFFFFFF
    return struct.pack("<%dI" % len(body), *body)


def microcode_match():
    """The processor (signature, platform ID, running revision, pass), then a
    patch (microcode_match_fuzz.cpp)."""
    def processor(signature, platform, revision=0, pre_boot=1):
        return struct.pack("<IBBBx", signature, platform, revision, pre_boot)
    seeds = {
        "matches": processor(0x306C3, 0) + patch(0x306C3, 0x01, 0x20),
        "other-platform": processor(0x306C3, 4) + patch(0x306C3, 0x01, 0x20),
        "older-revision": processor(0x306C3, 0, revision=0x30, pre_boot=0) + patch(0x306C3, 0x01, 0x20),
        "data-size": processor(0x306C3, 0) + patch(0x306C3, 0x01, 0x21, data_size=4096 - 48),
        "extended-entry": processor(0x506E3, 1) + patch(0x306C3, 0x01, 0x22, data_size=2048 - 48 - 44,
                                                       extended=[(0x406E3, 0x02), (0x506E3, 0x02)]),
        "bad-checksum": processor(0x306C3, 0) + patch(0x306C3, 0x01, 0x20)[:16] + b"\1\0\0\0"
        + patch(0x306C3, 0x01, 0x20)[20:],
    }
    write("microcode_match", seeds)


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
    microcode_match()
