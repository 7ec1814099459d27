#!/usr/bin/env python3
"""Boots the QEMU test firmware (which carries procinit.efi) once and checks its report.

The firmware prints its progress on the serial line, then one JSON object (the
run report), and ends QEMU through isa-debug-exit: QEMU's exit status is
(code << 1) | 1, so 1 means the firmware's own checks passed. This script then
checks the report against what the QEMU command line asked for.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU not installed).
"""
import argparse
import hashlib
import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
EXIT_PASSED, EXIT_FAILED, EXIT_FAULT = 1, 3, 5
EXIT_MEANING = {
    EXIT_PASSED: "firmware checks passed",
    EXIT_FAILED: "firmware checks failed",
    EXIT_FAULT: "unexpected exception in the firmware",
    0: "QEMU ended without the debug exit (triple fault or reset?)",
}
# Every run starts on a fresh machine with these devices; the kernel and the
# processor model come from the test case.
QEMU_BASE = ["-accel", "tcg", "-m", "512", "-serial", "stdio", "-display", "none", "-no-reboot",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-machine", "q35"]


def parse_topology(smp):
    """(cpus, sockets, cores, threads) of a -smp value such as '4' or 'sockets=2,cores=3,threads=2'."""
    fields = {}
    for part in smp.split(","):
        if "=" in part:
            key, value = part.split("=", 1)
            fields[key] = int(value)
        else:
            fields["cpus"] = int(part)
    sockets, cores, threads = fields.get("sockets"), fields.get("cores", 1), fields.get("threads", 1)
    if sockets is None:
        # QEMU's default for a bare count: one single-threaded core per socket.
        sockets = fields.get("cpus", 1) // (cores * threads)
    cpus = fields.get("cpus", sockets * cores * threads)
    return cpus, sockets, cores, threads


def expected_apic_ids(sockets, cores, threads):
    """APIC IDs QEMU gives: thread, core and package fields, each as wide as its count needs."""
    thread_bits = math.ceil(math.log2(threads)) if threads > 1 else 0
    core_bits = math.ceil(math.log2(cores)) if cores > 1 else 0
    return sorted((s << (core_bits + thread_bits)) | (c << thread_bits) | t
                  for s in range(sockets) for c in range(cores) for t in range(threads))


def run_qemu(command, timeout):
    """Runs QEMU; returns (exit status or None on time-out, serial output, seconds)."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    output = b""
    timed_out = False
    while True:
        remaining = timeout - (time.monotonic() - start)
        if remaining <= 0:
            timed_out = True
            process.send_signal(signal.SIGKILL)  # only the QEMU this script started
            break
        ready, _, _ = select.select([process.stdout], [], [], min(remaining, 0.5))
        if ready:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
    status = process.wait()
    output += process.stdout.read() or b""
    return (None if timed_out else status), output.decode("latin-1").replace("\r", ""), time.monotonic() - start


def find_report(serial):
    for line in serial.splitlines():
        if line.startswith('{"profile"'):
            try:
                return json.loads(line)
            except ValueError as error:
                print("the report line is not valid JSON (%s)" % error)
                return None
    return None


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def check_report(report, args, image_bytes, check):
    cpus, sockets, cores, threads = parse_topology(args.smp)

    image = report.get("image", {})
    digest = hashlib.sha256(image_bytes).hexdigest()
    check.expect(image.get("size") == len(image_bytes) and image.get("sha256") == digest,
                 "embedded image is not %s: firmware carries %s bytes with SHA-256 %s, the file has %d bytes with %s "
                 "(rebuild the host build after the firmware build: it embeds the image)"
                 % (args.image, image.get("size"), image.get("sha256"), len(image_bytes), digest))

    platform = report.get("platform", {})
    check.expect(platform.get("cpus") == cpus, "QEMU reports %s processors, expected %d" % (platform.get("cpus"), cpus))
    check.expect(platform.get("vendor") == "GenuineIntel", "vendor %s" % platform.get("vendor"))

    failed = [c for c in report.get("checks", []) if not c.get("passed")]
    for c in failed:
        check.failures.append("firmware check '%s' failed: %s" % (c.get("name"), c.get("detail")))

    check.expect(report.get("entry_status") == args.entry_status,
                 "CpuDriverEntry returned %s, expected %s" % (report.get("entry_status"), args.entry_status))

    protocols = set(report.get("protocols", []))
    for name in args.protocol:
        check.expect(name in protocols, "the driver did not install %s (installed: %s)" % (name, sorted(protocols)))

    # Processor numbering is checked once the driver's MP services exist: the
    # BSP the machine started on is number 0, the APs follow in increasing APIC
    # ID. A scenario may move the BSP role (--bsp-number) and leave processors
    # disabled (--disabled).
    mp = {"EFI_MP_SERVICES_PROTOCOL", "FRAMEWORK_EFI_MP_SERVICES_PROTOCOL"}
    if protocols & mp:
        check.expect(mp <= protocols, "only one of the MP protocols is installed: %s" % sorted(protocols & mp))
        processors = report.get("processors", [])
        apic_ids = expected_apic_ids(sockets, cores, threads)
        bsp_apic = platform.get("bsp_apic_id")
        order = [bsp_apic] + [a for a in apic_ids if a != bsp_apic]
        got = [(p.get("number"), p.get("apic_id"), p.get("bsp")) for p in processors]
        if sockets > 1:
            # QEMU's MSR_CORE_THREAD_COUNT counts one package's threads: the
            # start-up stops waiting once that many processors have reported,
            # so with fewer host cores than virtual processors the later ones
            # may miss the numbering. Those numbered are still the BSP and
            # then APs in increasing APIC ID, at least one package's worth.
            numbered = [a for a in order if a in {p.get("apic_id") for p in processors}]
            check.expect(len(numbered) >= cores * threads,
                         "only %d processors numbered, fewer than the %d threads of a package"
                         % (len(numbered), cores * threads))
            order = numbered
        want = [(n, a, n == args.bsp_number) for n, a in enumerate(order)]
        check.expect(got == want, "processors (number, APIC ID, BSP): got %s, expected %s" % (got, want))
        # QEMU's processors all pass their self-test and stay enabled unless
        # the scenario disabled them.
        unhealthy = [p.get("number") for p in processors if not p.get("healthy")]
        check.expect(not unhealthy, "processors reported unhealthy: %s" % unhealthy)
        disabled = sorted(p.get("number") for p in processors if not p.get("enabled"))
        check.expect(disabled == sorted(args.disabled),
                     "processors disabled: %s, expected %s" % (disabled, sorted(args.disabled)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="the QEMU test firmware (ELF32 multiboot image)")
    parser.add_argument("--image", required=True, help="the procinit.efi the firmware build wrote")
    parser.add_argument("--smp", default="1", help="QEMU -smp value")
    parser.add_argument("--cpu", default="Skylake-Client,+monitor", help="QEMU -cpu value")
    parser.add_argument("--scenario", default="boot")
    parser.add_argument("--entry-status", default="EFI_SUCCESS")
    parser.add_argument("--protocol", action="append", default=[], help="a protocol the driver must install")
    parser.add_argument("--bsp-number", type=int, default=0, help="processor number of the BSP at the report")
    parser.add_argument("--disabled", type=int, action="append", default=[],
                        help="a processor number the scenario leaves disabled")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--qemu", default=os.environ.get("QEMU", "qemu-system-x86_64"))
    args = parser.parse_args()

    qemu = shutil.which(args.qemu)
    if qemu is None:
        print("SKIPPED: %s is not installed (Debian package qemu-system-x86)" % args.qemu)
        return SKIP
    if not os.path.exists(args.image):
        print("FAILED: %s is missing: build the firmware first (cmake --preset firmware && "
              "cmake --build build/firmware), then rebuild the host build" % args.image)
        return 1
    with open(args.image, "rb") as f:
        image_bytes = f.read()

    command = [qemu] + QEMU_BASE + ["-smp", args.smp, "-cpu", args.cpu, "-kernel", args.kernel,
                                    "-append", "scenario=" + args.scenario]
    print("$ " + " ".join(command))
    status, serial, seconds = run_qemu(command, args.timeout)
    print(serial.rstrip())
    print("--- QEMU %s after %.2f s" % ("timed out" if status is None else "exit status %d" % status, seconds))

    check = Checker()
    if status is None:
        check.failures.append("QEMU did not end within %.0f s" % args.timeout)
    else:
        check.expect(status == EXIT_PASSED, "QEMU exit status %d: %s" % (status, EXIT_MEANING.get(status, "?")))
    report = find_report(serial)
    if check.expect(report is not None, "no JSON report on the serial line"):
        check_report(report, args, image_bytes, check)

    for failure in check.failures:
        print("FAILED: " + failure)
    if not check.failures:
        print("PASSED: %s, -smp %s, -cpu %s" % (args.scenario, args.smp, args.cpu))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
