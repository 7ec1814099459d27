"""Where a QEMU run that did not end stands, read like a backtrace.

The run's QEMU listens on a QMP socket. On a time-out the machine is paused,
every vCPU's registers are read through the human monitor ("info registers
-a"), and RIP and the return addresses found on each stack are mapped to the
functions of the test firmware (its ELF symbols) and of procinit.efi (the
linker's map, moved to the load address the firmware printed on the serial
line). Optimised code keeps no frame chain, so the stack is scanned: a word
counts as a return address when it points into known code right behind a
CALL instruction.
"""
import json
import os
import re
import socket
import subprocess
import time

STACK_WORDS = 128  # 1 KiB of stack per vCPU
MAX_FRAMES = 16


class Qmp:
    """A QMP client; hmp() runs a human-monitor command and returns its text."""

    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                # QEMU creates the socket, then listens on it, when it starts.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.stream = self.sock.makefile("rw")
        self.stream.readline()  # the greeting
        self.execute("qmp_capabilities")

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.stream.write(json.dumps(message) + "\n")
        self.stream.flush()
        while True:
            line = self.stream.readline()
            if not line:
                raise OSError("QMP connection closed")
            reply = json.loads(line)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise OSError("QMP %s: %s" % (command, reply["error"].get("desc")))
            # Anything else is an asynchronous event.

    def hmp(self, command_line):
        return self.execute("human-monitor-command", **{"command-line": command_line})

    def close(self):
        self.sock.close()


def simple_demangle(name):
    """Scope::Name of a Microsoft-mangled ?Name@Scope@@... symbol; others as they are."""
    if not name.startswith("?") or name.startswith("??"):
        return name
    parts = name[1:].split("@@", 1)[0].split("@")
    parts = ["(anonymous namespace)" if p.startswith("?A") else p for p in parts]
    return "::".join(reversed(parts))


class CodeMap:
    """Address ranges of code with their function symbols."""

    def __init__(self):
        self.ranges = []  # (start, end, name, source)

    def add(self, source, symbols, limit):
        """symbols: sorted (address, name, is_code); a code symbol extends to the next symbol or limit."""
        for i, (address, name, is_code) in enumerate(symbols):
            if not is_code:
                continue
            end = symbols[i + 1][0] if i + 1 < len(symbols) else limit
            end = min(end, limit) if limit is not None else end
            if end > address:
                self.ranges.append((address, end, name, source))
        self.ranges.sort()

    def lookup(self, address):
        low, high = 0, len(self.ranges)
        while low < high:
            middle = (low + high) // 2
            if self.ranges[middle][0] <= address:
                low = middle + 1
            else:
                high = middle
        if low == 0:
            return None
        start, end, name, source = self.ranges[low - 1]
        if address >= end:
            return None
        return "%s+0x%x [%s]" % (name, address - start, source)


def add_kernel_symbols(code_map, kernel):
    """The test firmware's symbols (nm keeps them through the ELF32 conversion)."""
    try:
        listing = subprocess.run(["nm", "-n", "-C", "--defined-only", kernel], capture_output=True, text=True,
                                 check=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        return "no kernel symbols (%s)" % error
    symbols = []
    for line in listing.splitlines():
        fields = line.split(None, 2)
        if len(fields) != 3 or fields[1] in "aA":
            continue
        symbols.append((int(fields[0], 16), fields[2], fields[1] in "tTwW"))
    code_map.add(os.path.basename(kernel), symbols, symbols[-1][0] + 0x1000 if symbols else None)
    return None


def add_image_symbols(code_map, map_path, load_address):
    """procinit.efi's public functions from the lld-link map, at the load address."""
    try:
        with open(map_path) as f:
            text = f.read()
    except OSError as error:
        return "no image map (%s)" % error
    preferred = re.search(r"Preferred load address is ([0-9a-fA-F]+)", text)
    if preferred is None:
        return "no preferred load address in %s" % map_path
    preferred = int(preferred.group(1), 16)
    lengths = {int(m.group(1), 16): int(m.group(2), 16)
               for m in re.finditer(r"^\s*([0-9a-fA-F]{4}):00000000\s+([0-9a-fA-F]+)H\s+\.text", text, re.M)}
    symbols = []
    section_base = None
    for m in re.finditer(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s", text, re.M):
        section, offset, name, absolute = int(m.group(1), 16), int(m.group(2), 16), m.group(3), int(m.group(4), 16)
        if section not in lengths:
            continue
        address = load_address + absolute - preferred
        if section_base is None:
            section_base = address - offset
        symbols.append((address, simple_demangle(name), True))
    symbols.sort()
    if not symbols:
        return "no code symbols in %s" % map_path
    source = os.path.basename(map_path)
    code_map.add(source[:-4] if source.endswith(".map") else source, symbols,
                 section_base + sum(lengths.values()))
    return None


def image_load_address(serial):
    found = re.findall(r"driver image: .*loaded at 0x([0-9a-fA-F]+)", serial)
    return int(found[-1], 16) if found else None


def read_bytes(qmp, address, count):
    text = qmp.hmp("xp /%dxb 0x%x" % (count, address))
    return [int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]{2})\b", text.split(":", 1)[-1])]


def follows_call(qmp, address):
    """The bytes before address end in a CALL: E8 rel32, or FF /2 with 0 to 5 bytes of operand."""
    try:
        before = read_bytes(qmp, address - 8, 8)
    except OSError:
        return False
    if len(before) != 8:
        return False
    if before[-5] == 0xE8:
        return True
    for length in (2, 3, 4, 6, 7):
        if before[-length] == 0xFF and (before[-length + 1] >> 3) & 7 == 2:
            return True
    return False


def parse_registers(text):
    """{cpu index: {name: value}} from 'info registers -a'."""
    cpus = {}
    for block in re.split(r"^CPU#", text, flags=re.M)[1:]:
        index = int(block.split(None, 1)[0])
        registers = {}
        for name, value in re.findall(r"\b([A-Z][A-Z0-9]*)\s?=([0-9a-fA-F]+)", block):
            registers.setdefault(name, int(value, 16))
        cs = re.search(r"^CS =([0-9a-fA-F]{4})", block, re.M)
        if cs:
            registers["CS"] = int(cs.group(1), 16)
        cpus[index] = registers
    return cpus


def dump(qmp_path, kernel, image_map, serial):
    """Returns (lines to print, {cpu index: [symbol texts of RIP and return addresses]})."""
    code_map = CodeMap()
    lines = ["--- QEMU did not end: where every vCPU stands (return addresses from a stack scan; a stale one may show)"]
    for problem in (add_kernel_symbols(code_map, kernel),):
        if problem:
            lines.append("    (%s)" % problem)
    load_address = image_load_address(serial)
    if load_address is None:
        lines.append("    (procinit.efi's load address is not on the serial line: its code is not named)")
    else:
        problem = add_image_symbols(code_map, image_map, load_address)
        if problem:
            lines.append("    (%s)" % problem)
    traces = {}
    try:
        qmp = Qmp(qmp_path)
    except (OSError, ValueError) as error:
        lines.append("    (no QMP connection: %s)" % error)
        return lines, traces
    try:
        qmp.execute("stop")
        topology = {c["cpu-index"]: c.get("props", {}) for c in qmp.execute("query-cpus-fast")}
        for index, registers in sorted(parse_registers(qmp.hmp("info registers -a")).items()):
            long_mode = (registers.get("EFER", 0) >> 10) & 1 == 1
            rip = registers.get("RIP", registers.get("EIP", 0))
            rsp = registers.get("RSP", registers.get("ESP", 0))
            props = topology.get(index, {})
            where = code_map.lookup(rip) if long_mode else None
            if where is None and long_mode and rip < 0x100000:
                where = "(below 1 MiB: the AP start-up code's page)"
            lines.append("vCPU %d (socket %s core %s thread %s): RIP 0x%x %s" %
                         (index, props.get("socket-id", "?"), props.get("core-id", "?"),
                          props.get("thread-id", "?"), rip, where or "(no known code)"))
            lines.append("    RSP 0x%x CS 0x%x RFLAGS 0x%x CR0 0x%x EFER 0x%x %s%s" %
                         (rsp, registers.get("CS", 0), registers.get("RFL", registers.get("EFL", 0)),
                          registers.get("CR0", 0), registers.get("EFER", 0),
                          "64-bit" if long_mode else "not in long mode",
                          ", halted" if registers.get("HLT") else ""))
            trace = [where] if where and not where.startswith("(") else []
            if long_mode and rsp:
                try:
                    words = [int(v, 16) for v in
                             re.findall(r"0x([0-9a-fA-F]{16})", qmp.hmp("xp /%dgx 0x%x" % (STACK_WORDS, rsp)))]
                except OSError:
                    words = []
                for slot, word in enumerate(words):
                    name = code_map.lookup(word)
                    if name is None or not follows_call(qmp, word):
                        continue
                    lines.append("    #%d  0x%x %s (at RSP+0x%x)" % (len(trace), word, name, 8 * slot))
                    trace.append(name)
                    if len(trace) > MAX_FRAMES:
                        break
            traces[index] = trace
    except (OSError, ValueError) as error:
        lines.append("    (monitor: %s)" % error)
    finally:
        qmp.close()
    return lines, traces
