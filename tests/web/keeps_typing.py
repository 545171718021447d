"""Types into a form of a page in headless Chromium, driven over its
DevTools pipe, and lets the page refresh itself twice: what was typed and
the focus must stay where they were.

Usage: keeps_typing.py CHROMIUM URL FIELD-NAME TEXT
Prints "ok", or what went wrong and exits 1."""
import json
import os
import subprocess
import sys
import tempfile
import time

chromium, url, field, typed = sys.argv[1:5]


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp()
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--remote-debugging-pipe",
                 "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        # The pipe is the browser's descriptors 3 (what it reads) and 4.
        os.dup2(to_browser_r, 3)
        os.dup2(from_browser_w, 4)
        self.process = subprocess.Popen([chromium] + flags, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(3)
        os.close(4)
        self.next_id = 0
        self.pending = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.pending:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("the browser went away")
                self.pending += chunk
            raw, self.pending = self.pending.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})

    def close(self):
        self.process.kill()
        self.process.wait()


def main():
    browser = Browser()
    try:
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]

        def evaluate(expression):
            result = browser.call("Runtime.evaluate",
                                  {"expression": expression, "returnByValue": True}, session)
            return result.get("result", {}).get("value")

        def until(expression, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                if evaluate(expression):
                    return True
                time.sleep(0.25)
            return False

        selector = json.dumps(f'input[name="{field}"]')
        if not until(f"!!document.querySelector({selector})", 20):
            return f"no field {field} on {url}"
        evaluate(f"document.querySelector({selector}).focus()")
        browser.call("Input.insertText", {"text": typed}, session)
        # A refresh swaps the page's parts: the one that says when it was
        # made is marked, and its going is a refresh that happened.
        for refresh in (1, 2):
            evaluate("document.querySelector('.asof').dataset.seen = 'yes'")
            if not until("!document.querySelector('.asof').dataset.seen", 40):
                return f"refresh {refresh} did not come"
        value = evaluate(f"document.querySelector({selector}).value")
        focused = evaluate(f"document.activeElement === document.querySelector({selector})")
        if value != typed:
            return f"after two refreshes the field holds {value!r}, not {typed!r}"
        if not focused:
            return "after two refreshes the field has lost the focus"
        return None
    finally:
        browser.close()


wrong = main()
if wrong:
    print(wrong)
    sys.exit(1)
print("ok")
