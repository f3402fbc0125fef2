#!/usr/bin/env python3
"""How long `brevan preview` takes from a change of a control to the new picture on the
page, for a 1920 x 1080 layer with Falloff blur, in headless chromium: the page's own
figure (from the input event to the decoded picture drawn), the server's render time,
and the HTTP round trip of a render request alone. Also the full-size download.

Usage: bench/preview-latency.py [BREVAN_TOOL] [--changes N] [--window WxH]
Needs ffmpeg (to make the layer), chromium, chromium-driver and python3-selenium."""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def summary(name, values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(0.9 * len(values)))]
    print("%-38s median %7.1f ms   p90 %7.1f ms   max %7.1f ms   (%d)"
          % (name, statistics.median(values), p90, values[-1], len(values)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("tool", nargs="?", default=os.path.join(here, "..", "build", "standalone", "cli", "brevan"))
    parser.add_argument("--changes", type=int, default=40)
    parser.add_argument("--window", default="1600x1000")
    args = parser.parse_args()

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    work = tempfile.mkdtemp(prefix="brevan-preview-bench-")
    server = browser = None
    try:
        layer = os.path.join(work, "layer.png")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1",
                        "-pix_fmt", "rgba", layer], check=True)
        server = subprocess.Popen([os.path.abspath(args.tool), "preview", "layer.png"], cwd=work,
                                  stdout=subprocess.PIPE, text=True)
        address = None
        for line in server.stdout:
            match = re.search(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+", line)
            if match:
                address = match.group(0)
                break
        if not address:
            sys.exit("the preview printed no address")

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=" + args.window.replace("x", ","), "--user-data-dir=" + os.path.join(work, "p")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        browser = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
        browser.get(address)
        wait = WebDriverWait(browser, 30)
        state = "const p = window.brevanPreview; return [p.renders, p.busy, p.latency, p.renderMs, p.error]"

        def change(option, value, kind="range"):
            before = browser.execute_script(state)[0]
            browser.execute_script(
                "const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                "e.dispatchEvent(new Event(arguments[2], {bubbles: true}));",
                '[data-option="%s"] %s' % (option, "select" if kind == "select" else "input[type=range]"),
                value, "change" if kind == "select" else "input")
            wait.until(lambda _: (lambda s: s[0] > before and not s[1])(browser.execute_script(state)))
            result = browser.execute_script(state)
            if result[4]:
                sys.exit("the page shows an error: " + result[4])
            return result

        wait.until(lambda _: browser.execute_script(state)[0] > 0 and not browser.execute_script(state)[1])
        change("blur-type", "2", "select")
        latencies, renders = [], []
        for i in range(args.changes):
            result = change("blur-amount", str(1 + (i % 10) * 0.5))
            latencies.append(result[2])
            renders.append(result[3])
        size = browser.execute_script("return [document.getElementById('view').width,"
                                      " document.getElementById('view').height]")
        print("1920 x 1080 layer, Falloff blur 1 to 5.5, window %s, preview picture %d x %d"
              % (args.window, size[0], size[1]))
        summary("change to picture (page)", latencies)
        summary("render on the server", renders)

        # The render request alone, as the page makes it.
        link = browser.execute_script("return document.getElementById('download').href")
        round_trips = []
        for i in range(args.changes):
            query = link.replace("/api/download", "/api/render") + "&width=%d&height=%d&p.blur-amount=%g" % (
                size[0], size[1], 1 + (i % 10) * 0.5)
            query = re.sub(r"&p\.blur-amount=[^&]*(?=.*&p\.blur-amount=)", "", query)
            start = time.perf_counter()
            with urllib.request.urlopen(query) as response:
                response.read()
            round_trips.append((time.perf_counter() - start) * 1000)
        summary("render request round trip (HTTP)", round_trips)
        start = time.perf_counter()
        with urllib.request.urlopen(link) as response:
            full = response.read()
        print("full-size download: %.0f ms, %d bytes" % ((time.perf_counter() - start) * 1000, len(full)))
    finally:
        if browser is not None:
            browser.quit()
        if server is not None:
            server.send_signal(signal.SIGINT)
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
