#!/usr/bin/env python3
"""Runs the benchmark programs and prints the figures of the speed and size
goals in one table each; what `make bench` runs.

Every Google Benchmark program is run with --benchmark_format=json; its JSON
is kept in the output folder (default build/bench/) next to the image's
section sizes and the QEMU timings, and results.json holds all of them.

    bench/run_benchmarks.py [--build build/host] [--firmware build/firmware] [--out build/bench]
                            [--no-qemu] [--filter REGEX]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXED_WAITS_US = 10000 + 2 * 200 + 3 * 110
PROGRAMS = ["mp_startup_bench", "mp_services_bench", "mtrr_pair_count_bench", "sim_primitives_bench"]


def run_program(build, out, name, extra):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        sys.exit("%s is missing: build the host build first (make host)" % path)
    print("running %s ..." % name, file=sys.stderr, flush=True)
    result = subprocess.run([path, "--benchmark_format=json", *extra], capture_output=True, text=True)
    if extra and "Failed to match any benchmarks" in result.stderr:
        return []  # the filter leaves none of this program's
    if result.returncode != 0:
        sys.exit("%s failed:\n%s" % (name, result.stderr))
    with open(os.path.join(out, name + ".json"), "w") as f:
        f.write(result.stdout)
    return json.loads(result.stdout)["benchmarks"]


def by_name(benchmarks, prefix):
    return [b for b in benchmarks if b["name"].startswith(prefix) and b.get("run_type", "iteration") == "iteration"]


def to_us(benchmark, key="real_time"):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[benchmark["time_unit"]]
    return benchmark[key] * scale


def startup_table(benchmarks):
    print("\nMP start-up, one package, simulated time at host speed (fixed waits %.2f ms)" % (FIXED_WAITS_US / 1000))
    print("  (median of the boots, with the fastest and the slowest)")
    print("  %-6s %10s %8s %21s %12s %14s %9s" % ("cpus", "start-up", "ratio", "fastest-slowest", "report wait",
                                                 "boot (host)", "numbered"))
    for b in by_name(benchmarks, "BM_MpStartupFloor"):
        if b.get("error_occurred"):
            print("  %-40s %s" % (b["name"], b.get("error_message")))
            continue
        cpus = b["name"].split("cpus:")[1].split("/")[0]
        print("  %-6s %7.2f ms %8.2f %9.2f-%6.2f ms %9.2f ms %11.2f ms %9d" % (
            cpus, b["startup_us"] / 1000, b["ratio_to_fixed_waits"], b.get("startup_min_us", 0) / 1000,
            b.get("startup_max_us", 0) / 1000, b.get("report_wait_us", 0) / 1000, b["boot_wall_ms"], b["numbered"]))
    others = by_name(benchmarks, "BM_MpStartup/")
    for b in others:
        print("  %-30s start-up %.2f ms, %d numbered" % (b["name"].split("/")[1], b["startup_us"] / 1000,
                                                       b["numbered"]))


def round_trip_table(benchmarks):
    print("\nMP services round trip, null procedure, measured inside one call on the BSP")
    print("  %-14s %-9s %5s %14s %12s" % ("call", "idle mode", "cpus", "host us/call", "sim us/call"))
    print("  (MWAIT and polling: the median of 5 runs, each a boot of its own)")
    modes = {"1": "HLT", "2": "MWAIT", "3": "polling"}
    rows = by_name(benchmarks, "BM_MpServicesRoundTrip") + [
        b for b in benchmarks
        if b["name"].startswith("BM_MpServicesRoundTrip") and b.get("aggregate_name") == "median"]
    for b in rows:
        name = b["name"][:-len("_median")] if b.get("aggregate_name") == "median" else b["name"]
        call = name.split("/")[1]
        mode = name.split("idle_mode:")[1].split("/")[0]
        cpus = name.split("cpus:")[1].split("/")[0]
        if b.get("error_occurred"):
            print("  %-14s %-9s %5s %s" % (call, modes.get(mode, mode), cpus, b.get("error_message")))
            continue
        print("  %-14s %-9s %5s %14.1f %12.1f" % (call, modes.get(mode, mode), cpus, to_us(b), b["sim_us_per_call"]))


def mtrr_table(benchmarks):
    print("\nSetMemoryAttributes on the memory maps (one processor, calls timed on the BSP)")
    print("  %-32s %12s %6s %8s %7s" % ("map", "calls/s", "pairs", "minimum", "failed"))
    for b in by_name(benchmarks, "BM_PairsForMemoryMap"):
        print("  %-32s %12.0f %6d %8d %7d" % (b.get("label", b["name"]), b["items_per_second"], b["pairs_used"],
                                              b["pairs_minimum"], b["failed_requests"]))


def image_table(firmware, out):
    image = os.path.join(firmware, "procinit.efi")
    if not os.path.exists(image):
        print("\n%s is missing: build the firmware (make firmware)" % image)
        return None
    path = os.path.join(out, "image_sections.json")
    result = subprocess.run([sys.executable, os.path.join(ROOT, "cmake", "check_pe_image.py"), image, "--json", path],
                            capture_output=True, text=True)
    print("\nImage size per section")
    print(result.stdout.rstrip())
    with open(path) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    parser.add_argument("--firmware", default=os.path.join(ROOT, "build", "firmware"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--no-qemu", action="store_true", help="leave out the boots on QEMU")
    parser.add_argument("--filter", help="--benchmark_filter for every program")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    extra = ["--benchmark_filter=" + args.filter] if args.filter else []

    results = {name: run_program(args.build, args.out, name, extra) for name in PROGRAMS}
    startup_table(results["mp_startup_bench"])
    round_trip_table(results["mp_services_bench"])
    mtrr_table(results["mtrr_pair_count_bench"])
    results["image"] = image_table(args.firmware, args.out)
    if not args.no_qemu:
        path = os.path.join(args.out, "qemu_startup.json")
        print()
        sys.stdout.flush()
        status = subprocess.run([sys.executable, os.path.join(HERE, "qemu_startup.py"), "--json", path]).returncode
        if status == 0:
            with open(path) as f:
                results["qemu"] = json.load(f)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print("\nJSON: %s" % os.path.join(args.out, "results.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
