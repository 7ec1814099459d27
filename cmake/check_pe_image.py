#!/usr/bin/env python3
"""Checks that an image is what the firmware loads as a boot-service driver:
PE32+, machine AMD64, subsystem 11, base relocations present, no imports;
then prints its size and the size of each section (what it occupies in
memory and in the file). With --json FILE the sizes are written there too."""
import json
import struct
import sys


def sections(data):
    """[(name, virtual size, size in the file)] of every section header."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    found = []
    for i in range(count):
        name, virtual_size, _, raw_size = struct.unpack_from("<8sIII", data, table + 40 * i)
        found.append((name.rstrip(b"\0").decode("ascii", "replace"), virtual_size, raw_size))
    return found


def main(path):
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        return "no MZ header"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return "no PE signature"
    machine, sections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    if machine != 0x8664:
        return "machine 0x%04X is not AMD64" % machine
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if magic != 0x20B:
        return "optional header magic 0x%X is not PE32+" % magic
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    if subsystem != 11:
        return "subsystem %d is not EFI boot-service driver (11)" % subsystem
    count = struct.unpack_from("<I", data, opt + 108)[0]
    directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
    imports = directories[1] if count > 1 else (0, 0)
    relocs = directories[5] if count > 5 else (0, 0)
    if imports[0] != 0 or imports[1] != 0:
        return "the image has an import table"
    if relocs[1] == 0:
        return "the image has no base relocations"
    if characteristics & 0x0001:
        return "relocations stripped"
    return None


if __name__ == "__main__":
    path = sys.argv[1]
    error = main(path)
    if error:
        print("%s: %s" % (path, error), file=sys.stderr)
        sys.exit(1)
    print("%s: PE32+ AMD64 EFI boot-service driver, relocations, no imports" % path)
    data = open(path, "rb").read()
    found = sections(data)
    print("  %-8s %9s %9s" % ("section", "in memory", "in file"))
    for name, virtual_size, raw_size in found:
        print("  %-8s %9d %9d" % (name, virtual_size, raw_size))
    print("  %-8s %9s %9d bytes (%.1f KiB)" % ("image", "", len(data), len(data) / 1024))
    if len(sys.argv) == 4 and sys.argv[2] == "--json":
        with open(sys.argv[3], "w") as f:
            json.dump({"image_bytes": len(data),
                       "sections": [{"name": n, "virtual_size": v, "file_size": r} for n, v, r in found]}, f, indent=1)
