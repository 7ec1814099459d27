#!/usr/bin/env bash
# Boots Debian's Linux kernel on QEMU after procinit: the QEMU firmware starts
# procinit.efi, runs a scenario, hands the machine to the kernel, whose /init
# reports what Linux found and powers off. Builds what it needs first (the
# guest files, the firmware image, the QEMU firmware, the initramfs; build
# output on standard error) and prints the serial log on standard output.
#
#   tools/boot-linux.sh --smp N [--cpu MODEL] [--scenario S] [--timeout SECONDS] [--append ARGUMENT] [--check]
#
# --smp takes QEMU's -smp values (4, sockets=2,cores=3,threads=2); --cpu
# defaults to Skylake-Client,+monitor, --scenario to boot (any scenario of the
# QEMU firmware; framebuffer sets MTRRs first), --timeout to 240 s. --check
# adds the tests' checks (processors online, APIC IDs, kernel log lines).
# --append adds an argument to the kernel's command line (repeatable).
# Exit status: 0 when /init ran to its end (and, with --check, every check
# passed), 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
smp=1
cpu="Skylake-Client,+monitor"
scenario=boot
timeout=240
checks=()
appended=()
usage() {
  sed -n 's/^#   //p' "$0" >&2
  exit 1
}
while [ $# -gt 0 ]; do
  case "$1" in
    --smp) smp=${2:?}; shift 2 ;;
    --cpu) cpu=${2:?}; shift 2 ;;
    --scenario) scenario=${2:?}; shift 2 ;;
    --timeout) timeout=${2:?}; shift 2 ;;
    --append) appended+=(--kernel-argument "${2:?}"); shift 2 ;;
    --check) checks=(--strict --image build/firmware/procinit.efi --cache build/host/tests/qemu/linux/reference); shift ;;
    *) usage ;;
  esac
done

{
  tools/fetch-linux-guest.sh
  # Configured again so that a busybox fetched just now gets its initramfs.
  cmake --preset host >/dev/null
  cmake --build build/host --target procinit_qemu procinit_linux_initramfs
} >&2 || { echo "boot-linux: the build failed" >&2; exit 1; }

status=0
python3 tests/qemu/linux/boot_linux.py --kernel build/host/platform/qemu/procinit-qemu.elf \
  --linux build/linux-guest/vmlinuz --initramfs build/host/tests/qemu/linux/initramfs.cpio \
  --smp "$smp" --cpu "$cpu" --scenario "$scenario" --timeout "$timeout" "${appended[@]}" "${checks[@]}" || status=$?
[ "$status" = 0 ] || exit 1
