#!/usr/bin/env python3
"""Writes the seeds (corpus/hob_list/) and the regression inputs
(regressions/hob_list/) of the hob_list fuzzer.

An input is a HOB list from its phase hand-off table on; the fuzzer sets the
table's EfiEndOfHobList to the last 8 bytes of the input rounded up to whole
8-byte units. The regression inputs are the malformed shapes that made the
walk or the BIST reader read past the list.
"""
import pathlib
import struct
import uuid

HERE = pathlib.Path(__file__).resolve().parent
BIST = uuid.UUID("BE644001-E7D4-48B1-B096-8BA047BC7AE7").bytes_le
OTHER = uuid.UUID("11111111-2222-3333-0405-060708090A0B").bytes_le


def header(kind, length):
    return struct.pack("<HHI", kind, length, 0)


def handoff(search=OTHER):
    # Version 9, full configuration; the memory fields carry the GUID the
    # fuzzer also searches for; EfiEndOfHobList is the fuzzer's to set.
    return header(1, 56) + struct.pack("<II", 9, 0) + search + bytes(24)


def hob(kind, length, body=b""):
    return header(kind, length) + body.ljust(max(length - 8, 0), b"\0")


def guid_hob(name, data=b""):
    data = data.ljust((len(data) + 7) & ~7, b"\0")
    return header(4, 24 + len(data)) + name + data


def bist(*entries):
    return b"".join(struct.pack("<II", apic, result) for apic, result in entries)


def resource(kind, base, length):
    return header(3, 48) + bytes(16) + struct.pack("<IIQQ", kind, 7, base, length)


END = header(0xFFFF, 8)

SEEDS = {
    "end-only": handoff() + END,
    "bist-header-only": handoff() + guid_hob(BIST) + END,
    "bist-and-other": handoff() + resource(0, 0, 0xA0000) + guid_hob(BIST, bist((0, 0), (1, 0x40), (2, 0)))
    + guid_hob(OTHER, b"\x07\x08\x09") + guid_hob(BIST, bist((3, 5))) + END,
    "guid-hob-shorter-than-its-name": handoff() + hob(4, 16) + guid_hob(BIST) + END,
    "platform": handoff() + resource(0, 0, 0xA0000) + resource(5, 0xA0000, 0x60000)
    + resource(0, 0x100000, 0x7FF00000) + resource(1, 0xFEC00000, 0x1000) + resource(1, 0xFEE00000, 0x1000)
    + guid_hob(BIST, bist((0, 0), (2, 0x55))) + END,
}

REGRESSIONS = {
    "length-jumps-past-the-end-hob": handoff() + header(3, 0x1000) + guid_hob(BIST) + END,
    # A step of 22 lands 2 bytes before the end: the next header's length
    # lies past the list.
    "header-cut-off-at-the-end": handoff() + header(3, 22) + bytes(8) + END,
    "no-end-hob": handoff() + hob(3, 8),
    "guid-name-past-the-end": handoff() + hob(3, 48) + header(4, 24),
    "bist-hob-longer-than-the-list": handoff() + header(4, 24 + 64) + BIST + bist((2, 0x40)) + END,
    "length-not-a-multiple-of-8": handoff() + header(3, 20) + bytes(12) + header(3, 12)[:4] + END,
}

for folder, inputs in (("corpus", SEEDS), ("regressions", REGRESSIONS)):
    target = HERE / folder / "hob_list"
    target.mkdir(parents=True, exist_ok=True)
    for name, data in inputs.items():
        (target / name).write_bytes(data)
