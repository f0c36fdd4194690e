#!/usr/bin/env python3
"""The landing page as Debian's headless Chromium lays it out on a phone and on
a desktop screen: the real binary serves it, the browser loads it over HTTP and
the page's own layout is measured through the DevTools protocol.

On phones (390 x 844, 320 x 568) the page must not scroll sideways and the
whole title must lie inside the screen; on a desktop screen (1280 x 800) the
title keeps its full size on one line.

Usage: landing_page_layout_test.py <tablerow_exporter binary>
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
# Flags for a closed network and a root user: no sandbox, no background
# connections, a fresh profile.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe",
]

# Name, width, height, and whether the browser behaves as on a phone (the
# viewport meta tag applies, and content wider than the screen widens the
# layout viewport instead of scrolling).
SCREENS = [
    ("phone", 390, 844, True),
    ("small phone", 320, 568, True),
    ("desktop", 1280, 800, False),
]

# Measures the page as laid out: the document's width against the viewport,
# and the box of the title's text (not of the h1, which may be narrower than
# the text it overflows).
MEASURE = """(() => {
  const h1 = document.querySelector('h1');
  const range = document.createRange();
  range.selectNodeContents(h1);
  const text = range.getBoundingClientRect();
  const lineTops = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
  return {
    viewport: document.documentElement.clientWidth,
    innerWidth: window.innerWidth,
    scrollWidth: document.documentElement.scrollWidth,
    title: h1.textContent,
    titleLeft: text.left,
    titleRight: text.right,
    titleLines: lineTops.size,
    titleFontSize: getComputedStyle(h1).fontSize,
  };
})()"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_exporter(binary, workdir):
    port = free_port()
    config = os.path.join(workdir, "exporter.yaml")
    with open(config, "w") as f:
        f.write(f"port: {port}\nlog:\n  level: info\n  log_path: {workdir}/exporter.log\n")
    proc = subprocess.Popen([binary, "--config", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/"
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url + "healthz", timeout=2) as reply:
                if reply.status == 200:
                    return proc, url
        except OSError:
            time.sleep(0.1)
        if proc.poll() is not None:
            raise RuntimeError(f"exporter exited with status {proc.returncode}")
    proc.kill()
    raise RuntimeError("exporter did not answer /healthz within 30 s")


class Browser:
    """Chromium driven over --remote-debugging-pipe: JSON messages ended by a
    NUL byte, written to its fd 3 and read from its fd 4."""

    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        self.proc = subprocess.Popen(
            ["sh", "-c", f'exec "$0" "$@" 3<&{to_browser_r} 4>&{from_browser_w}',
             CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "about:blank"],
            pass_fds=(to_browser_r, from_browser_w), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from chromium")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise RuntimeError(f"chromium closed the pipe (status {self.proc.poll()})")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") != self.next_id:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError(f"{method}: {reply['error']}")
            return reply["result"]

    def wait_event(self, method, session, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    del self.events[i]
                    return event
            self.events.append(self._read_message(deadline))

    def measure(self, url, width, height, mobile):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
                  session)
        self.call("Page.enable", session=session)
        self.call("Page.navigate", {"url": url}, session)
        self.wait_event("Page.loadEventFired", session)
        result = self.call("Runtime.evaluate", {"expression": MEASURE, "returnByValue": True},
                           session)
        self.call("Target.closeTarget", {"targetId": target})
        return result["result"]["value"]

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (OSError, RuntimeError, TimeoutError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


def check(failures, name, ok, layout):
    if not ok:
        failures.append(f"{name}: {json.dumps(layout)}")


def main():
    binary = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="tablerow-browser.") as workdir:
        exporter, url = start_exporter(binary, workdir)
        browser = None
        try:
            browser = Browser(os.path.join(workdir, "profile"))
            layouts = {name: browser.measure(url, width, height, mobile)
                       for name, width, height, mobile in SCREENS}
        finally:
            if browser:
                browser.close()
            exporter.terminate()
            exporter.wait(timeout=10)

    for name, width, _, _ in SCREENS:
        layout = layouts[name]
        print(f"{name}:", json.dumps(layout))
        check(failures, f"{name}: the viewport is {width} px wide", layout["innerWidth"] == width,
              layout)
        check(failures, f"{name}: the title is the program name",
              layout["title"] == "tablerow_exporter", layout)
        check(failures, f"{name}: no horizontal scroll", layout["scrollWidth"] <= layout["viewport"],
              layout)
        check(failures, f"{name}: the whole title is on the screen",
              layout["titleLeft"] >= 0 and layout["titleRight"] <= layout["viewport"], layout)
    # The desktop page is the one it always was: 4.5em of 18px, one line.
    desktop = layouts["desktop"]
    check(failures, "desktop: title at its full size on one line",
          desktop["titleFontSize"] == "81px" and desktop["titleLines"] == 1, desktop)
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
