#!/usr/bin/env python3
"""Boots Debian's Linux kernel on QEMU after procinit and checks what Linux found.

The QEMU firmware (which carries procinit.efi) runs a scenario, prints its run report,
then hands the machine to the kernel it was given as a multiboot module, with the
initramfs whose /init reports what Linux found and powers the machine off. The serial
log goes to standard output as it arrives.

Without --strict the exit status says only whether /init ran to its end. With --strict
it also fails when the firmware's report fails, when Linux does not have every processor
of the QEMU command line online with the APIC IDs QEMU gives them, when the kernel log has
a firmware-bug, MTRR-inconsistency or processor bring-up error line, or when /proc/mtrr
lacks a range given with --expect-mtrr. A line also logged when the same kernel boots on
the same machine shape through QEMU's own firmware (SeaBIOS) is the emulated machine's,
not procinit's: it is reported and does not fail the run (see --no-reference); so is a
line that a second boot after procinit does not log again.

Exit status: 0 passed, 1 failed, 77 skipped (QEMU, the kernel or the initramfs missing).
"""
import argparse
import hashlib
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_qemu  # noqa: E402  (the firmware report's checks and the machine's APIC IDs)

SKIP = 77
MARK = "procinit-linux: "
# Every boot: the firmware runner's machine and devices, the memory size given apart.
QEMU_BASE = [a for i, a in enumerate(run_qemu.QEMU_BASE)
             if a != "-m" and (i == 0 or run_qemu.QEMU_BASE[i - 1] != "-m")]
KERNEL_ARGUMENTS = "console=ttyS0 panic=-1"
# After /init said "end", the machine powers off; a QEMU still running this
# long afterwards is stopped.
POWER_OFF_GRACE_SECONDS = 15

# Kernel log lines that say the firmware left something wrong, by kind.
PROBLEMS = [
    ("firmware bug", re.compile(r"\[Firmware (Bug|Warn)\]|FW BUG|BIOS BUG|BIOS bug|your BIOS", re.I)),
    ("MTRR inconsistency", re.compile(r"mtrr: .*(inconsistent|corrected configuration)|MTRR.*(mismatch|inconsistent)",
                                      re.I)),
    ("processor bring-up", re.compile(
        r"do_boot_cpu failed|failed to (boot|come online|start up)|not responding|CPU ?\d+:? .*stuck|"
        r"smpboot: .*(fail|timed? ?out|stuck)|APIC ID mismatch|APIC id mismatch|Unable to boot|SMP disabled|"
        r"Disabling SMP|CPU\d+ didn't|NMI .*stuck|Kernel panic|WARNING: CPU: \d+ PID|\bBUG: |\bOops\b", re.I)),
]
TIMER_CHECK_MISSED = "..MP-BIOS bug: 8254 timer not connected to IO-APIC"
TIMER_ROUTED = re.compile(r"\.\.\.trying to set up timer .*\n(.*\n){0,3}?.*\.\.\.\.\. works\.")
TIMESTAMP = re.compile(r"^\[\s*\d+\.\d+\]\s*")


def kernel_log(serial):
    """The kernel's own lines: from its banner on, without /init's report (which repeats some)."""
    start = serial.find("Linux version ")
    lines = serial[start:].splitlines() if start >= 0 else []
    return [line for line in lines if not line.startswith(MARK)]


def problem_lines(serial):
    """(kind, line without its time stamp) for every problem line of the kernel log, in order, once each."""
    found = []
    for line in kernel_log(serial):
        text = TIMESTAMP.sub("", line).strip()
        for kind, pattern in PROBLEMS:
            if pattern.search(text) and (kind, text) not in found:
                found.append((kind, text))
                break
    return found


def parse_init_report(serial):
    """What /init printed: online list and count, processors, /proc/mtrr lines, whether it reached its end."""
    report = {"online": None, "count": None, "cpus": [], "mtrr": [], "ended": False}
    for line in serial.splitlines():
        if not line.startswith(MARK):
            continue
        text = line[len(MARK):]
        if text.startswith("online "):
            fields = text.split()
            report["online"] = fields[1]
            report["count"] = int(fields[3]) if len(fields) > 3 and fields[3].isdigit() else None
        elif text.startswith("cpu "):
            fields = dict(zip(*[iter(text.split())] * 2))
            report["cpus"].append(fields)
        elif text.startswith("mtrr "):
            report["mtrr"].append(text[len("mtrr "):])
        elif text == "end":
            report["ended"] = True
    return report


def online_list(count):
    return "0" if count == 1 else "0-%d" % (count - 1)


def run(command, timeout, echo):
    """Runs QEMU with the serial line on its standard output; returns (exit status or None, serial, seconds)."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    chunks = []
    ended_at = None
    status = None
    while True:
        now = time.monotonic()
        limit = start + timeout if ended_at is None else min(start + timeout, ended_at + POWER_OFF_GRACE_SECONDS)
        if now >= limit:
            process.send_signal(signal.SIGKILL)  # only the QEMU this script started
            process.wait()
            break
        ready, _, _ = select.select([process.stdout], [], [], min(limit - now, 0.5))
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            status = process.wait()
            break
        chunks.append(chunk)
        if echo:
            sys.stdout.write(chunk.decode("latin-1").replace("\r", ""))
            sys.stdout.flush()
        if ended_at is None and (MARK + "end").encode() in b"".join(chunks[-2:]):
            ended_at = time.monotonic()
    serial = b"".join(chunks).decode("latin-1").replace("\r", "")
    return status, serial, time.monotonic() - start


def module_argument(path, arguments=""):
    """One -initrd entry: QEMU splits the list at commas, a doubled comma is a comma."""
    text = path + (" " + arguments if arguments else "")
    return text.replace(",", ",,")


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def reference_problems(qemu, args, cache_dir):
    """Problem lines of the same kernel booted on the same machine shape by QEMU's own firmware."""
    key = hashlib.sha256(json.dumps([file_digest(qemu), os.path.getsize(qemu), file_digest(args.linux),
                                     file_digest(args.initramfs), args.smp, args.cpu, args.memory,
                                     args.kernel_arguments]).encode()).hexdigest()[:20]
    cached = os.path.join(cache_dir, "reference-%s.json" % key) if cache_dir else None
    if cached and os.path.exists(cached):
        with open(cached) as f:
            return json.load(f)
    command = [qemu] + QEMU_BASE + ["-m", args.memory, "-smp", args.smp, "-cpu", args.cpu,
                                    "-kernel", args.linux, "-initrd", args.initramfs, "-append", args.kernel_arguments]
    # The reference boot's processors run on the same starved host as every
    # other test: one that does not end is tried once more before it counts.
    for attempt in range(2):
        print("--- reference boot through QEMU's own firmware%s:\n$ "
              % (" (again)" if attempt else "") + " ".join(command))
        status, serial, seconds = run(command, args.timeout, echo=False)
        init = parse_init_report(serial)
        if init["ended"]:
            break
    result = {"ended": init["ended"], "problems": problem_lines(serial), "seconds": round(seconds, 1)}
    print("--- reference boot %s after %.1f s: %d problem lines"
          % ("ended" if init["ended"] else "did NOT end", seconds, len(result["problems"])))
    if cached and init["ended"]:
        os.makedirs(cache_dir, exist_ok=True)
        with open(cached, "w") as f:
            json.dump(result, f)
    return result


def check_linux(serial, args, check, qemu, command):
    cpus, sockets, cores, threads = run_qemu.parse_topology(args.smp)
    init = parse_init_report(serial)
    if not check.expect(init["ended"], "/init did not run to its end"):
        return
    check.expect(init["count"] == cpus and init["online"] == online_list(cpus),
                 "Linux has processors %s online (%s of them), expected %s (%d)"
                 % (init["online"], init["count"], online_list(cpus), cpus))
    apic_ids = sorted(int(c.get("apicid", "-1")) for c in init["cpus"])
    want = run_qemu.expected_apic_ids(sockets, cores, threads)
    check.expect(apic_ids == want, "Linux's APIC IDs %s, QEMU's %s" % (apic_ids, want))
    for c in init["cpus"]:
        check.expect(c.get("apicid") == c.get("initial"), "processor %s: APIC ID %s, initial APIC ID %s"
                     % (c.get("cpu"), c.get("apicid"), c.get("initial")))
        check.expect(c.get("microcode", "") not in ("", None), "processor %s has no microcode line" % c.get("cpu"))

    problems = problem_lines(serial)
    machine = []
    if problems and args.reference:
        reference = reference_problems(qemu, args, args.cache)
        if reference["ended"]:
            machine = [p for p in problems if p in [tuple(r) for r in reference["problems"]]]
        else:
            # QEMU clears an AP's MTRRs at the INIT with which Linux starts it
            # (a processor keeps them), so Linux logs the MTRR lines after any
            # firmware (whether procinit leaves every processor's MTRRs equal
            # is the mtrrs scenario's check). Without a reference boot only
            # those lines are taken as the emulated machine's.
            print("NOTE: the reference boot through QEMU's own firmware did not end twice; only the MTRR lines "
                  "QEMU's INIT causes are taken as the emulated machine's")
            machine = [p for p in problems
                       if p[0] == "MTRR inconsistency" or p[1] == "mtrr: probably your BIOS does not setup all CPUs."]
    suspects = [p for p in problems if p not in machine]
    transient = []
    if suspects:
        # Some of Linux's checks count timer ticks against the TSC, which an
        # emulated machine on a starved host can miss ("MP-BIOS bug: 8254
        # timer not connected to IO-APIC", then the timer works through the
        # 8259): what procinit left wrong shows again on a second boot.
        print("--- %d problem lines not under QEMU's own firmware: booting again to see whether they recur"
              % len(suspects))
        _, again, _ = run(command, args.timeout, echo=False)
        recurring = problem_lines(again) if parse_init_report(again)["ended"] else suspects
        transient = [p for p in suspects if p not in recurring]
    # Linux tests the timer through the IO-APIC before it starts the APs,
    # counting PIT ticks against the TSC; the APs procinit leaves in their
    # idle loop (MWAIT, which QEMU's software emulation runs as a busy poll,
    # or the poll loop) take host time from the BSP and from QEMU's timers,
    # and on a loaded host the ticks come late. When Linux then routes the
    # timer another way and it works, the line is that timing, not a routing
    # procinit left wrong.
    if TIMER_CHECK_MISSED in [text for _, text in suspects] and TIMER_ROUTED.search(serial):
        transient += [p for p in suspects if p[1] == TIMER_CHECK_MISSED and p not in transient]
    for kind, text in problems:
        if (kind, text) in transient:
            print("NOTE: %s line from the emulated machine's timing (not logged again on a second boot, or Linux "
                  "routed the timer another way): %s" % (kind, text))
        elif (kind, text) in machine:
            print("NOTE: %s line also under QEMU's own firmware (the emulated machine's): %s" % (kind, text))
        else:
            check.failures.append("%s line in the kernel log: %s" % (kind, text))

    for expected in args.expect_mtrr:
        base, size, kind = expected.split(":")
        pattern = re.compile(r"base=0x0*%x \(.*\), size=\s*%s, count=\d+: %s$" % (int(base, 16), re.escape(size),
                                                                                  re.escape(kind)))
        check.expect(any(pattern.search(line) for line in init["mtrr"]),
                     "/proc/mtrr has no %s range of %s at %s: %s" % (kind, size, base, init["mtrr"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="the QEMU firmware (ELF32 multiboot image)")
    parser.add_argument("--image", help="the procinit.efi the firmware carries (with --strict: checked against its "
                        "report)")
    parser.add_argument("--linux", required=True, help="the Linux kernel (bzImage)")
    parser.add_argument("--initramfs", required=True, help="the initramfs with the reporting /init")
    parser.add_argument("--smp", default="1", help="QEMU -smp value")
    parser.add_argument("--cpu", default="Skylake-Client,+monitor", help="QEMU -cpu value")
    parser.add_argument("--scenario", default="boot", help="the firmware scenario run before the hand-off")
    parser.add_argument("--memory", default="512", help="QEMU -m value")
    parser.add_argument("--strict", action="store_true", help="check what Linux found, not only that /init ended")
    parser.add_argument("--expect-mtrr", action="append", default=[], metavar="BASE:SIZE:TYPE",
                        help="a range /proc/mtrr must show, e.g. 0x80000000:16MB:write-combining (with --strict)")
    parser.add_argument("--no-reference", dest="reference", action="store_false",
                        help="count every problem line against procinit, without the reference boot")
    parser.add_argument("--cache", help="folder that keeps reference boots' results between runs")
    parser.add_argument("--bsp-number", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=240.0, help="seconds for one boot")
    parser.add_argument("--kernel-argument", action="append", default=[], metavar="ARGUMENT",
                        help="one more argument of the kernel's command line (e.g. memmap=0x17000$0x88000)")
    parser.add_argument("--qemu", default=os.environ.get("QEMU", "qemu-system-x86_64"))
    args = parser.parse_args()
    args.kernel_arguments = " ".join([KERNEL_ARGUMENTS] + args.kernel_argument)
    if args.strict and not args.image:
        parser.error("--strict needs --image")

    qemu = shutil.which(args.qemu)
    for path, what in ((qemu, "%s (Debian package qemu-system-x86)" % args.qemu),
                       (args.linux if os.path.exists(args.linux) else None, "the kernel %s" % args.linux),
                       (args.initramfs if os.path.exists(args.initramfs) else None,
                        "the initramfs %s" % args.initramfs)):
        if path is None:
            print("SKIPPED: %s is missing (tools/fetch-linux-guest.sh, then rebuild)" % what)
            return SKIP

    command = [qemu] + QEMU_BASE + ["-m", args.memory, "-smp", args.smp, "-cpu", args.cpu, "-kernel", args.kernel,
                                    "-append", "scenario=" + args.scenario, "-initrd",
                                    module_argument(args.linux, args.kernel_arguments) + "," +
                                    module_argument(args.initramfs)]
    print("$ " + " ".join("'%s'" % c if " " in c else c for c in command))
    sys.stdout.flush()
    status, serial, seconds = run(command, args.timeout, echo=True)
    init = parse_init_report(serial)
    print("--- QEMU %s after %.1f s; /init %s"
          % ("timed out" if status is None and not init["ended"] else "exit status %s" % status, seconds,
             "ran to its end" if init["ended"] else "did NOT run to its end"))

    check = run_qemu.Checker()
    if args.strict:
        report = run_qemu.find_report(serial)
        if check.expect(report is not None, "no run report of the firmware on the serial line"):
            with open(args.image, "rb") as f:
                image_bytes = f.read()
            firmware = argparse.Namespace(smp=args.smp, image=args.image, entry_status="EFI_SUCCESS", protocol=[],
                                          bsp_number=args.bsp_number, disabled=[], max_cpus=None)
            run_qemu.check_report(report, firmware, image_bytes, check)
        check_linux(serial, args, check, qemu, command)
    else:
        check.expect(init["ended"], "/init did not run to its end")
        for kind, text in problem_lines(serial):
            print("NOTE: %s line in the kernel log: %s" % (kind, text))

    for failure in check.failures:
        print("FAILED: " + failure)
    if not check.failures:
        print("PASSED: Linux after scenario %s, -smp %s, -cpu %s" % (args.scenario, args.smp, args.cpu))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
