#!/usr/bin/env python3
"""Writes the initramfs the QEMU firmware hands to Linux: a cpio archive (newc) with a
static busybox, the /init script and the console device node.

The archive is written here rather than by cpio(1), so that the device node needs no
privileges and the bytes depend only on the inputs (no time stamps, fixed inode numbers).
"""
import argparse
import os
import stat
import sys

DIRECTORIES = ["bin", "dev", "proc", "sys", "sbin", "usr", "usr/bin", "usr/sbin"]


class Archive:
    def __init__(self):
        self.data = bytearray()
        self.inode = 1

    def _pad(self):
        self.data += b"\0" * (-len(self.data) % 4)

    def add(self, name, mode, contents=b"", rdev=(0, 0)):
        encoded = name.encode() + b"\0"
        fields = [self.inode, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(contents), 0, 0,
                  rdev[0], rdev[1], len(encoded), 0]
        self.inode += 1
        self.data += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        self._pad()
        self.data += contents
        self._pad()

    def finish(self):
        self.add("TRAILER!!!", 0)
        return bytes(self.data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--busybox", required=True, help="a statically linked busybox")
    parser.add_argument("--init", required=True, help="the /init script")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()

    archive = Archive()
    for directory in DIRECTORIES:
        archive.add(directory, stat.S_IFDIR | 0o755)
    archive.add("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1))
    with open(args.busybox, "rb") as f:
        archive.add("bin/busybox", stat.S_IFREG | 0o755, f.read())
    with open(args.init, "rb") as f:
        archive.add("init", stat.S_IFREG | 0o755, f.read())

    temporary = args.output + ".tmp"
    with open(temporary, "wb") as f:
        f.write(archive.finish())
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
