#!/usr/bin/env python3
"""Time from CpuDriverEntry to the MP protocols being installed, on QEMU.

Boots the QEMU test firmware (which carries procinit.efi) several times at
-smp 1, 8 and 16 and prints the median, minimum and maximum of the time the
firmware measured with the TSC, and the median as a ratio to the fixed
delays the MP start-up prescribes (10.73 ms): everything above them is the
driver's own work (and QEMU's software emulation of it).

    bench/qemu_startup.py [--kernel build/host/platform/qemu/procinit-qemu.elf] [--runs 5] [--json FILE]
"""
import argparse
import json
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "qemu"))
import run_qemu  # noqa: E402  (the test runner's QEMU command line and report parser)

# Waits the start-up code prescribes, in microseconds.
FIXED_DELAYS = [("after the INIT IPI", 10000), ("after the two start-up IPIs", 2 * 200),
                ("inside the three IPI sends", 3 * 110)]


def boot(qemu, kernel, smp, cpu, timeout):
    command = [qemu] + run_qemu.QEMU_BASE + ["-smp", smp, "-cpu", cpu, "-kernel", kernel, "-append", "scenario=boot"]
    status, serial, _ = run_qemu.run_qemu(command, timeout)
    report = run_qemu.find_report(serial)
    if status != run_qemu.EXIT_PASSED or report is None:
        sys.exit("boot at -smp %s failed (QEMU status %s):\n%s" % (smp, status, serial))
    return report["timing"]


def describe(values_us):
    if not values_us:
        return "%-26s" % "not installed"
    return "%8.2f %8.2f %8.2f" % (statistics.median(values_us) / 1000, min(values_us) / 1000, max(values_us) / 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", default=os.path.join(HERE, "..", "build", "host", "platform", "qemu",
                                                         "procinit-qemu.elf"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpu", default="Skylake-Client,+monitor")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    qemu = shutil.which(os.environ.get("QEMU", "qemu-system-x86_64"))
    if qemu is None:
        sys.exit("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)")
    if not os.path.exists(args.kernel):
        sys.exit("%s is missing: build the firmware, then the host build" % args.kernel)

    total = sum(us for _, us in FIXED_DELAYS)
    print("CpuDriverEntry to EFI_MP_SERVICES_PROTOCOL installed, %d boots each, -cpu %s (ms)" % (args.runs, args.cpu))
    print("%-8s %8s %8s %8s %8s   %s" % ("", "median", "min", "max", "ratio", "(whole entry point: median)"))
    results = []
    for smp in ("1", "8", "16"):
        timings = [boot(qemu, args.kernel, smp, args.cpu, args.timeout) for _ in range(args.runs)]
        mp = [t["mp_services_us"] for t in timings if t.get("mp_services_us") is not None]
        entry = [t["entry_us"] for t in timings if t.get("entry_us") is not None]
        ratio = statistics.median(mp) / total if mp else None
        print("%-8s %s %8s   (%.2f)" % ("-smp " + smp, describe(mp), "%.2f" % ratio if ratio else "-",
                                        statistics.median(entry) / 1000 if entry else 0))
        results.append({"smp": int(smp), "mp_services_us": mp, "entry_us": entry,
                        "median_us": statistics.median(mp) if mp else None, "ratio_to_fixed_waits": ratio})
    print("fixed delays of the start-up: %s = %.2f ms" %
          (" + ".join("%.2f ms %s" % (us / 1000, what) for what, us in FIXED_DELAYS), total / 1000))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cpu": args.cpu, "runs": args.runs, "fixed_waits_us": total, "results": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
