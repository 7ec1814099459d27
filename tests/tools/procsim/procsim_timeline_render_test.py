#!/usr/bin/env python3
"""The SVG timeline as a person sees it: headless Chromium opens the picture
on its own (as an image: it must load without script or network) and laid
out in a page, and the test reads back where the browser put each lane's
label, the arrival marks, the check-in wait, the time axis and the legend.

Exit status: 0 passed, 1 failed, 77 skipped (Chromium not installed)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROCSIM = os.environ["PROCSIM"]
# What is checked is the shape of the files, not the timing: simulated time
# slow enough that even a heavily loaded host starts every AP in the window.
os.environ["PROCSIM_TIME_DILATION"] = str(max(float(os.environ.get("PROCSIM_TIME_DILATION", "1")), 10.0))
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
SKIP = 77
TIMEOUT = 180

MEASURE = """
window.addEventListener('load', () => {
  const box = (element) => {
    if (!element) return null;
    const b = element.getBoundingClientRect();
    return [b.x, b.y, b.width, b.height];
  };
  const svg = document.querySelector('#inline svg');
  const image = document.getElementById('standalone');
  const out = {
    image: [image.complete, image.naturalWidth, image.naturalHeight],
    svg: box(svg),
    lanes: [...svg.querySelectorAll('g.lane')].map((g) => {
      const label = g.querySelector('.lane-label, .package-label');
      return {
        id: g.id,
        processor: g.dataset.processor || null,
        processors: g.dataset.processors || null,
        label: label ? label.textContent : null,
        labelBox: box(label),
        laneBox: box(g.querySelector('rect')),
        strips: g.querySelectorAll('g.strip').length,
        arrivals: [...g.querySelectorAll('.arrival')].map(box),
      };
    }),
    wait: box(svg.querySelector('#check-in-wait rect')),
    waitLabel: (svg.querySelector('#check-in-wait text') || {}).textContent || null,
    legend: [...svg.querySelectorAll('#legend text')].map((t) => [t.textContent, ...box(t)]),
    ticks: [...svg.querySelectorAll('#axis text')].map((t) => [t.textContent, ...box(t)]),
  };
  const pre = document.createElement('pre');
  pre.id = 'measured';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
"""


def chromium(folder, *args):
    """Chromium as the tests start it: headless, no network services, a new
    empty profile; no sandbox only where it cannot run (as root)."""
    command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + tempfile.mkdtemp(dir=folder), "--virtual-time-budget=10000"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return subprocess.run(command + list(args), capture_output=True, text=True, timeout=TIMEOUT)


def render(folder, *boot_args):
    """Boots with --timeline and returns what the browser measured, the
    picture's path and the boot's JSON report."""
    picture = os.path.join(folder, "t.svg")
    result = subprocess.run([PROCSIM, "boot", "--json", "--timeline", picture, *boot_args], capture_output=True,
                            text=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError("procsim boot failed: " + result.stderr)
    report = json.loads(result.stdout)
    with open(picture, encoding="utf-8") as f:
        svg = f.read()
    page = os.path.join(folder, "page.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write('<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="margin:0">'
                '<img id="standalone" src="t.svg" style="display:none">'
                '<div id="inline">%s</div><script>%s</script></body></html>'
                % (re.sub(r"^<\?xml[^>]*>", "", svg), MEASURE))
    dump = chromium(folder, "--dump-dom", "file://" + page)
    found = re.search(r'<pre id="measured">(.*?)</pre>', dump.stdout, re.S)
    if found is None:
        raise AssertionError("the page reported nothing: " + dump.stderr[-2000:])
    text = found.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
    return json.loads(text), picture, report


def ranges(numbers):
    """1, 2, 3, 5 -> "1-3, 5"."""
    out = []
    for n in sorted(numbers):
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in out)


class TimelineRenderTest(unittest.TestCase):
    def check_common(self, measured):
        image_loaded, width, height = measured["image"]
        self.assertTrue(image_loaded and width > 0 and height > 0, "the SVG does not load on its own: %s" %
                        measured["image"])
        svg_x, svg_y, svg_w, svg_h = measured["svg"]
        labels = []
        for lane in measured["lanes"]:
            x, y, w, h = lane["labelBox"]
            self.assertGreater(w, 40, lane)
            self.assertGreater(h, 5, lane)
            self.assertGreaterEqual(x, svg_x, lane)
            self.assertLessEqual(x + w, svg_x + 0.3 * svg_w, "a label runs into the plot: %s" % lane)
            lx, ly, lw, lh = lane["laneBox"]
            self.assertTrue(ly - 1 <= y and y + h <= ly + lh + 1, "a label outside its lane: %s" % lane)
            labels.append((y, h, lane["label"]))
        labels.sort()
        for (y0, h0, a), (y1, _, b) in zip(labels, labels[1:]):
            self.assertGreaterEqual(y1, y0 + h0 - 1, "labels overlap: %r and %r" % (a, b))
        self.assertGreaterEqual(len(measured["legend"]), 10)
        for text, x, y, w, h in measured["legend"]:
            self.assertGreater(w, 10, text)
            self.assertLess(y + h, svg_y + svg_h + 1, text)
        ticks = measured["ticks"]
        self.assertGreaterEqual(len(ticks), 5)
        tick_x = [x for text, x, y, w, h in ticks if text.endswith("ms") or text.endswith("us")]
        self.assertEqual(tick_x, sorted(tick_x))
        # The check-in wait is marked across every lane.
        wait_x, wait_y, wait_w, wait_h = measured["wait"]
        self.assertGreater(wait_w, 1)
        self.assertRegex(measured["waitLabel"], r"^check-in wait \d+\.\d+ (ms|us)$")
        processors = [lane for lane in measured["lanes"] if lane["id"] != "lane-sequence"]
        self.assertLessEqual(wait_y, min(lane["laneBox"][1] for lane in processors))
        self.assertGreaterEqual(wait_y + wait_h + 1, max(lane["laneBox"][1] + lane["laneBox"][3] for lane in processors))
        return processors, wait_x + wait_w

    def test_two_socket_server_has_a_lane_per_processor(self):
        with tempfile.TemporaryDirectory() as folder:
            measured, _, _ = render(folder, "--profile", "GenuineIntel00206D5_SandyBridgeEP")
            processors, wait_end = self.check_common(measured)
            self.assertEqual(sorted(int(lane["processor"]) for lane in processors), list(range(32)))
            for lane in processors:
                # (An AP the host was too loaded to start in the window is left unnumbered.)
                self.assertRegex(lane["label"], r"^(CPU \d+|unnumbered) · (BSP · )?APIC ID 0x[0-9A-F]+")
                if "BSP" in lane["label"]:
                    self.assertEqual(lane["arrivals"], [])
                    continue
                # When it arrived: in the label and as a mark, before the wait
                # ended for every AP that was numbered.
                self.assertRegex(lane["label"], r"· arrived \d+\.\d+ ms")
                self.assertTrue(lane["arrivals"], lane)
                x, y, w, h = lane["arrivals"][0]
                self.assertGreater(x, measured["svg"][0] + 0.2 * measured["svg"][2], lane)
                if lane["label"].startswith("CPU "):
                    self.assertLess(x + w / 2, wait_end, lane)

    def test_64_processors_fold_by_package(self):
        with tempfile.TemporaryDirectory() as folder:
            measured, picture, report = render(folder, "--profile", "synthetic-2x16x2", "--bist-fail", "5:1")
            processors, _ = self.check_common(measured)
            packages = [lane for lane in processors if lane["processors"] is not None]
            own = [lane for lane in processors if lane["processor"] is not None]
            # Every idle AP in its package's lane, a strip each; the BSP, the
            # disabled processor (and any AP a loaded host started too late to
            # be numbered: it is parked) in lanes of their own.
            idle = {}
            for p in report["processors"]:
                if not p["bsp"] and p["condition"] == "idle":
                    idle.setdefault(p["package"], []).append(p["number"])
            self.assertEqual([lane["label"] for lane in packages],
                             ["package %d · CPU %s · %d processors" % (package, ranges(numbers), len(numbers))
                              for package, numbers in sorted(idle.items())])
            self.assertEqual([lane["strips"] for lane in packages], [len(idle[package]) for package in sorted(idle)])
            self.assertEqual(len(own) + sum(lane["strips"] for lane in packages), 64)
            if all(p["number"] is not None for p in report["processors"]):
                self.assertEqual([lane["label"] for lane in packages],
                                 ["package 0 · CPU 1-4, 6-31 · 30 processors", "package 1 · CPU 32-63 · 32 processors"])
            self.assertEqual([lane["label"].split(" · ")[0] for lane in own[:2]], ["CPU 0", "CPU 5"])
            self.assertTrue(own[1]["label"].endswith("disabled: self-test failed"), own[1]["label"])
            for lane in own[2:]:
                self.assertRegex(lane["label"], r"^unnumbered · .*parked")
            for lane in packages:
                self.assertEqual(len(lane["arrivals"]), int(lane["processors"]))
            # The picture itself renders to a screenshot of its size.
            screenshot = os.path.join(folder, "t.png")
            chromium(folder, "--screenshot=" + screenshot, "--window-size=1500,900", "file://" + picture)
            with open(screenshot, "rb") as f:
                png = f.read()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(int.from_bytes(png[16:20], "big"), 1500)


if __name__ == "__main__":
    if CHROMIUM is None:
        print("SKIPPED: chromium is not installed (Debian package chromium)")
        sys.exit(SKIP)
    unittest.main()
