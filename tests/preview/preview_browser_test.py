#!/usr/bin/env python3
"""`brevan preview` in a real headless browser: load the page, move a slider and drag the
floor point, wait for the picture to change, run the command the page shows and check
that it writes exactly the page's full-size download. A request without the token is
refused, and an interrupt stops the server.

Usage: preview_browser_test.py BREVAN_TOOL SAMPLE_PNG
Exits 77 (skipped) when chromium, chromedriver or selenium is missing."""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

SKIP = 77


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    tool, sample = os.path.abspath(sys.argv[1]), sys.argv[2]
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError as error:
        print("skipped: python3-selenium is not installed (%s)" % error)
        return SKIP
    if not chromium or not driver:
        print("skipped: chromium or chromium-driver is not installed")
        return SKIP

    work = tempfile.mkdtemp(prefix="brevan-browser-")
    server = None
    browser = None
    try:
        shutil.copy(sample, os.path.join(work, "layer.png"))
        # Started as a render is, with values the page must open with.
        server = subprocess.Popen([tool, "preview", "layer.png", "--blur-amount", "1.5", "--opacity", "80@0,40@10"],
                                  cwd=work, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        address = None
        for line in server.stdout:
            match = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", line)
            if match:
                address, port, token = match.group(0), match.group(1), match.group(2)
                break
        if not address:
            fail("the server printed no address: " + server.stderr.read())

        # Without the token: refused.
        try:
            urllib.request.urlopen("http://127.0.0.1:%s/api/info" % port, timeout=10)
            fail("a request without the token was answered")
        except urllib.error.HTTPError as error:
            if error.code != 403:
                fail("a request without the token got %d, not 403" % error.code)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1200,800", "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses to run as root otherwise
        browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
        browser.set_page_load_timeout(20)
        browser.get(address)
        wait = WebDriverWait(browser, 15)

        def renders():
            return browser.execute_script("return window.brevanPreview.renders")

        def settled(after):
            # A picture newer than `after`, nothing in flight, and no error.
            def done(_):
                state = browser.execute_script(
                    "const p = window.brevanPreview; return [p.renders, p.busy, p.error]")
                if state[2]:
                    fail("the page shows an error: " + state[2])
                return state[0] > after and not state[1]
            wait.until(done)

        settled(0)
        first = browser.find_element(By.ID, "command").text
        for given in ("--blur-amount=1.5", "--opacity=80@0,40@10"):
            if given not in first:
                fail("the page did not open with %s: %s" % (given, first))

        # Move the Skew slider.
        slider = browser.find_element(By.CSS_SELECTOR, '[data-option="skew"] input[type=range]')
        before = renders()
        ActionChains(browser).click_and_hold(slider).move_by_offset(25, 0).release().perform()
        settled(before)
        command = browser.find_element(By.ID, "command").text
        if "--skew=" not in command:
            fail("moving the slider left the command without --skew: " + command)

        # Drag the floor point up and to the left.
        canvas = browser.find_element(By.ID, "view")
        before = renders()
        ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(-30, -20) \
            .move_by_offset(-10, -5).release().perform()
        settled(before)
        command = browser.find_element(By.ID, "command").text
        if "--floor-position=" not in command or command == first:
            fail("dragging the floor point left the command without it: " + command)
        shown = browser.execute_script("return window.brevanPreview.command")
        if shown != command:
            fail("the command shown differs from the one rendered: %r, %r" % (command, shown))

        # The command, run as shown, writes what the page downloads.
        words = shlex.split(command)
        if words[0] != tool or words[1] != "render":
            fail("the command does not run this tool's render: " + command)
        output = words[words.index("-o") + 1]
        run = subprocess.run(words, cwd=work, capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            fail("the shown command failed: " + run.stderr)
        with open(os.path.join(work, output), "rb") as written:
            rendered = written.read()
        link = browser.find_element(By.ID, "download").get_attribute("href")
        if "token=" + token not in link:
            fail("the download link lacks the token: " + link)
        with urllib.request.urlopen(link, timeout=60) as response:
            downloaded = response.read()
        if downloaded != rendered:
            fail("the download (%d bytes) differs from the command's %s (%d bytes)"
                 % (len(downloaded), output, len(rendered)))
        # "Save settings" downloads them as a settings file.
        link = browser.find_element(By.ID, "settings").get_attribute("href")
        with urllib.request.urlopen(link, timeout=60) as response:
            saved = json.loads(response.read())
        if saved["parameters"]["blur-amount"] != 1.5 or "skew" not in saved["parameters"]:
            fail("the saved settings are not the page's: %r" % saved)
        # The picture changed from the first one.
        if first == command:
            fail("the settings never changed")
        print("ok: %s" % command)
    finally:
        if browser is not None:
            browser.quit()
        if server is not None:
            server.send_signal(signal.SIGINT)
            try:
                code = server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                fail("an interrupt did not stop the server")
            if code != 128 + signal.SIGINT:
                fail("the interrupted server exited with %d" % code)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
