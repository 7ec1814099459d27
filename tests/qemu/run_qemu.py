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
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import hang_dump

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
    sockets, cores, threads = fields.get("sockets"), fields.get("cores"), fields.get("threads", 1)
    if sockets is None and cores is None:
        # A bare count on q35 (QEMU 6.2 and later): one socket of that many
        # single-threaded cores.
        sockets, cores = 1, fields.get("cpus", 1) // threads
    elif sockets is None:
        sockets = fields.get("cpus", cores * threads) // (cores * threads)
    elif cores is None:
        cores = fields.get("cpus", sockets * threads) // (sockets * threads)
    cpus = fields.get("cpus", sockets * cores * threads)
    return cpus, sockets, cores, threads


def expected_apic_ids(sockets, cores, threads):
    """APIC IDs QEMU gives: thread, core and package fields, each as wide as its count needs."""
    thread_bits = math.ceil(math.log2(threads)) if threads > 1 else 0
    core_bits = math.ceil(math.log2(cores)) if cores > 1 else 0
    return sorted((s << (core_bits + thread_bits)) | (c << thread_bits) | t
                  for s in range(sockets) for c in range(cores) for t in range(threads))


def run_qemu(command, timeout, on_line=None, pinned=None, on_timeout=None):
    """Runs QEMU; returns (exit status or None on time-out, serial output, seconds).

    on_line(line, answer) sees each serial line as it comes; answer(bytes)
    writes to the firmware's serial input. On a time-out on_timeout(serial
    output so far) runs before QEMU is ended."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.PIPE,
                               preexec_fn=(lambda: os.sched_setaffinity(0, pinned)) if pinned else None)

    def answer(data):
        process.stdin.write(data)
        process.stdin.flush()

    output = b""
    seen = 0
    timed_out = False
    while True:
        remaining = timeout - (time.monotonic() - start)
        if remaining <= 0:
            if on_timeout is not None:
                # What the serial line carried up to now, then the look.
                drain_end = time.monotonic() + 1.0
                while time.monotonic() < drain_end and select.select([process.stdout], [], [], 0.2)[0]:
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    output += chunk
                if process.poll() is not None:
                    break  # it ended after all
                on_timeout(output.decode("latin-1").replace("\r", ""))
                if process.poll() is not None:
                    break  # it ended while it was looked at
            timed_out = True
            process.send_signal(signal.SIGKILL)  # only the QEMU this script started
            break
        ready, _, _ = select.select([process.stdout], [], [], min(remaining, 0.5))
        if ready:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            output += chunk
            while on_line is not None and b"\n" in output[seen:]:
                end = output.index(b"\n", seen)
                on_line(output[seen:end].decode("latin-1").replace("\r", ""), answer)
                seen = end + 1
    status = process.wait()
    output += process.stdout.read() or b""
    return (None if timed_out else status), output.decode("latin-1").replace("\r", ""), time.monotonic() - start


def stack_pointers(qmp):
    """APIC ID -> RSP of every vCPU, as QEMU itself holds them."""
    apic_of_index = {}
    for cpu in qmp.execute("query-cpus-fast"):
        apic_of_index[cpu["cpu-index"]] = qmp.execute("qom-get", path=cpu["qom-path"], property="apic-id")
    dump = qmp.execute("human-monitor-command", **{"command-line": "info registers -a"})
    rsp = {}
    index = None
    for line in dump.splitlines():
        match = re.match(r"\s*CPU#(\d+)", line)
        if match:
            index = int(match.group(1))
        match = re.search(r"RSP=([0-9a-fA-F]{16})", line)
        if match and index is not None:
            rsp[apic_of_index[index]] = int(match.group(1), 16)
    return rsp


def check_parked(report, stacks_seen, check):
    """Every processor the driver did not number parked on a stack of its own, outside every numbered slot."""
    stacks = report.get("stacks")
    if not check.expect(stacks is not None, "the firmware reports no stack area"):
        return
    base, slots, size = int(stacks["base"], 16), stacks["slots"], int(stacks["slot_size"], 16)
    numbered = {p.get("apic_id") for p in report.get("processors", [])}
    parked = {apic: rsp for apic, rsp in stacks_seen.items() if apic not in numbered}
    ids = report.get("platform", {}).get("apic_ids", [])
    check.expect(sorted(parked) == sorted(set(ids) - numbered),
                 "registers of the parked processors: %s, expected those of %s" % (sorted(parked),
                                                                                 sorted(set(ids) - numbered)))
    rsps = sorted(parked.values())
    check.expect(len(set(rsps)) == len(rsps), "parked processors share a stack: %s" % [hex(r) for r in rsps])
    for apic, rsp in sorted(parked.items()):
        check.expect(not base <= rsp < base + slots * size,
                     "parked APIC ID %d runs on a numbered slot (RSP 0x%x, slots 0x%x-0x%x)"
                     % (apic, rsp, base, base + slots * size))
        check.expect(base + slots * size < rsp <= base + (slots + 1) * size,
                     "parked APIC ID %d is not in the park area behind the slots (RSP 0x%x)" % (apic, rsp))
    print("parked: %s" % ", ".join("APIC ID %d RSP 0x%x" % (a, r) for a, r in sorted(parked.items())))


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

    # The processors QEMU gives (its ACPI MADT) are the ones the command line
    # asked for.
    qemu_ids = platform.get("apic_ids", [])
    check.expect(sorted(qemu_ids) == expected_apic_ids(sockets, cores, threads),
                 "QEMU's MADT lists APIC IDs %s for -smp %s, expected %s"
                 % (qemu_ids, args.smp, expected_apic_ids(sockets, cores, threads)))

    # Processor numbering is checked once the driver's MP services exist:
    # every processor QEMU gives is numbered (up to the policy's limit), the
    # BSP the machine started on first, then the APs in increasing APIC ID. A
    # scenario may move the BSP role (--bsp-number) and leave processors
    # disabled (--disabled).
    mp = {"EFI_MP_SERVICES_PROTOCOL", "FRAMEWORK_EFI_MP_SERVICES_PROTOCOL"}
    if protocols & mp:
        check.expect(mp <= protocols, "only one of the MP protocols is installed: %s" % sorted(protocols & mp))
        processors = report.get("processors", [])
        bsp_apic = platform.get("bsp_apic_id")
        order = [bsp_apic] + sorted(a for a in qemu_ids if a != bsp_apic)
        if args.max_cpus:
            order = order[:args.max_cpus]
        got = [(p.get("number"), p.get("apic_id"), p.get("bsp")) for p in processors]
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
    parser.add_argument("--kernel-arg", action="append", default=[], metavar="KEY=VALUE",
                        help="more of the test firmware's command line (gdt=cs08: enter the driver on a GDT "
                             "whose 64-bit code selector is 0x08)")
    parser.add_argument("--entry-status", default="EFI_SUCCESS")
    parser.add_argument("--protocol", action="append", default=[], help="a protocol the driver must install")
    parser.add_argument("--bsp-number", type=int, default=0, help="processor number of the BSP at the report")
    parser.add_argument("--disabled", type=int, action="append", default=[],
                        help="a processor number the scenario leaves disabled")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--max-cpus", type=int, help="the policy's processor limit (maxcpus= on the command line)")
    parser.add_argument("--dump-parked", action="store_true",
                        help="read every vCPU's registers when the firmware asks, and check that each processor "
                             "the driver did not number parked on a stack of its own outside the numbered slots")
    parser.add_argument("--repeat", type=int, default=1, help="boot this many times; every run must pass")
    parser.add_argument("--pin-cores", type=int, metavar="N",
                        help="run QEMU on N host processors only (the first N this script may use), so that its "
                             "virtual processors wait for each other as on a busy host")
    parser.add_argument("--image-map", help="procinit.efi's link map (default: the image's path and .map)")
    parser.add_argument("--expect-hang", metavar="TEXT", action="append", default=[],
                        help="the run must time out with TEXT in the name of a vCPU's RIP or return address, "
                             "repeatable (a test of the time-out dump)")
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

    append = " ".join(["scenario=" + args.scenario] + (["maxcpus=%d" % args.max_cpus] if args.max_cpus else [])
                      + args.kernel_arg)
    command = [qemu] + QEMU_BASE + ["-smp", args.smp, "-cpu", args.cpu, "-kernel", args.kernel, "-append", append]
    pinned = sorted(os.sched_getaffinity(0))[:args.pin_cores] if args.pin_cores else None
    failed_runs = 0
    for run in range(args.repeat):
        if args.repeat > 1:
            print("=== run %d of %d" % (run + 1, args.repeat))
        failed_runs += 0 if run_once(command, args, image_bytes, pinned) else 1
    if args.repeat > 1:
        print("%s: %d of %d runs failed" % ("FAILED" if failed_runs else "PASSED", failed_runs, args.repeat))
    return 1 if failed_runs else 0


def run_once(command, args, image_bytes, pinned):
    """One boot and its checks; True when it passed."""
    folder = tempfile.TemporaryDirectory(prefix="procinit-qemu-")
    qmp_path = os.path.join(folder.name, "qmp.sock")
    stacks_seen = {}
    dump_errors = []

    def on_line(line, answer):
        if not line.startswith("harness: read the registers"):
            return
        try:
            qmp = hang_dump.Qmp(qmp_path, timeout=10.0)
            try:
                qmp.execute("stop")  # every vCPU where it is
                stacks_seen.update(stack_pointers(qmp))
                qmp.execute("cont")
            finally:
                qmp.close()
        except (OSError, ValueError, KeyError) as error:
            dump_errors.append(str(error))
        answer(b"\n")

    # A run that does not end is looked at through QMP before it is ended.
    image_map = args.image_map or args.image + ".map"
    hang = {}

    def dump_on_timeout(serial_so_far):
        lines, hang["traces"] = hang_dump.dump(qmp_path, args.kernel, image_map, serial_so_far)
        hang["lines"] = lines

    command = command + ["-qmp", "unix:%s,server=on,wait=off" % qmp_path]
    print("$ " + " ".join(command))
    if pinned:
        print("(QEMU on host processors %s)" % ",".join(str(c) for c in pinned))
    status, serial, seconds = run_qemu(command, args.timeout, on_line if args.dump_parked else None, pinned,
                                       dump_on_timeout)
    folder.cleanup()
    print(serial.rstrip())
    print("--- QEMU %s after %.2f s" % ("timed out" if status is None else "exit status %d" % status, seconds))
    for line in hang.get("lines", []):
        print(line)

    check = Checker()
    if args.expect_hang:
        check.expect(status is None, "QEMU ended (exit status %s) though the scenario hangs" % status)
        traces = hang.get("traces", {})
        for text in args.expect_hang:
            named = [i for i, trace in sorted(traces.items()) if any(text in frame for frame in trace)]
            if check.expect(bool(named), "no vCPU's RIP or return addresses name %s" % text):
                print("named: %s on vCPU %s" % (text, named))
        for failure in check.failures:
            print("FAILED: " + failure)
        if not check.failures:
            print("PASSED: the hang is named")
        return not check.failures
    if status is None:
        check.failures.append("QEMU did not end within %.0f s" % args.timeout)
    else:
        check.expect(status == EXIT_PASSED, "QEMU exit status %d: %s" % (status, EXIT_MEANING.get(status, "?")))
    report = find_report(serial)
    if check.expect(report is not None, "no JSON report on the serial line"):
        check_report(report, args, image_bytes, check)
        if args.dump_parked:
            for error in dump_errors:
                check.failures.append("reading the registers through QMP: " + error)
            if check.expect(bool(stacks_seen), "the registers were never read"):
                check_parked(report, stacks_seen, check)

    for failure in check.failures:
        print("FAILED: " + failure)
    if not check.failures:
        print("PASSED: %s, -smp %s, -cpu %s" % (args.scenario, args.smp, args.cpu))
    return not check.failures


if __name__ == "__main__":
    sys.exit(main())
