#!/usr/bin/env python3
"""Opens one page from disk in headless Chromium and reports what it did.

Usage: chromium_page.py FILE EXPRESSION [SECONDS [SCRIPTING]]
FILE may also be a folder: its files are then opened side by side,
each in a tab of its own, and the result is one object naming each file.

Chromium runs with its DevTools protocol on a pipe (fds 3 and 4), a fresh
profile and every connection sent to a refused proxy on loopback, so nothing
can leave the machine. After the page's load event, and SECONDS more so that
what the page does later shows, the JavaScript EXPRESSION is evaluated by
DevTools (page policies do not apply to it). Printed as JSON:
{"value": the expression's value, "requests": every URL the page asked for,
 "failed": every URL that did not load}. SCRIPTING "off" opens the page with
script execution disabled (the page is then also parsed as a browser without
scripts parses it, "noscript" content as markup).
"""
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60


def main():
    page, expression = sys.argv[1], sys.argv[2]
    linger = float(sys.argv[3]) if len(sys.argv) > 3 else 0
    scripting = sys.argv[4] != "off" if len(sys.argv) > 4 else True
    chromium = shutil.which("chromium")
    if not chromium:
        sys.exit("chromium is missing (scripts/setup installs it)")
    profile = tempfile.mkdtemp(prefix="tarnwick-chromium-")
    # Above the numbers the child will use, so no end lands on 3 or 4 early.
    def high_pipe():
        ends = os.pipe()
        high = [fcntl.fcntl(end, fcntl.F_DUPFD_CLOEXEC, 10) for end in ends]
        for end in ends:
            os.close(end)
        return high

    to_child, from_parent = high_pipe()
    from_child, to_parent = high_pipe()

    def pipes():
        os.dup2(to_child, 3)
        os.dup2(to_parent, 4)
        os.setsid()

    args = [chromium, "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile,
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-gpu", "--disable-extensions",
            "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    # Chromium puts its singleton socket in a folder of the temporary-files
    # folder, which a killed browser leaves behind: inside the profile it
    # goes with the profile.
    child = subprocess.Popen(args, preexec_fn=pipes, close_fds=False, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, TMPDIR=profile),
                             stdout=subprocess.DEVNULL, stderr=open(os.environ.get("CHROMIUM_LOG", os.devnull), "wb"))
    os.close(to_child)
    os.close(to_parent)
    deadline = time.monotonic() + TIMEOUT
    buffer = b""
    next_id = [0]
    urls = {}
    if os.path.isdir(page):
        pages = sorted(os.path.join(page, name) for name in os.listdir(page))
    else:
        pages = [page]
    requests = {}  # session -> every URL asked for
    failed = {}  # session -> every URL that did not load
    loaded = set()  # sessions whose page fired its load event

    def send(method, params=None, session=None):
        next_id[0] += 1
        message = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(from_parent, json.dumps(message).encode() + b"\0")
        return next_id[0]

    def receive(until=None):
        nonlocal buffer
        while b"\0" not in buffer:
            left = (until or deadline) - time.monotonic()
            if left <= 0 or not select.select([from_child], [], [], left)[0]:
                raise TimeoutError("Chromium did not answer in time")
            chunk = os.read(from_child, 1 << 20)
            if not chunk:
                raise EOFError("Chromium closed its DevTools pipe")
            buffer += chunk
        message, _, buffer = buffer.partition(b"\0")
        message = json.loads(message)
        params = message.get("params", {})
        session = message.get("sessionId")
        if message.get("method") == "Network.requestWillBeSent":
            urls[params["requestId"]] = params["request"]["url"]
            requests.setdefault(session, []).append(params["request"]["url"])
        elif message.get("method") == "Network.loadingFailed":
            failed.setdefault(session, []).append(urls.get(params["requestId"], "?"))
        elif message.get("method") == "Page.loadEventFired":
            loaded.add(session)
        return message

    def call(method, params=None, session=None):
        wanted = send(method, params, session)
        while True:
            message = receive()
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    try:
        sessions = []
        for one in pages:
            target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Network.enable", "Page.enable", "Runtime.enable"):
                call(domain, session=session)
            if not scripting:
                call("Emulation.setScriptExecutionDisabled", {"value": True}, session)
            sessions.append(session)
        for one, session in zip(pages, sessions):
            call("Page.navigate", {"url": "file://" + os.path.abspath(one)}, session)
        while not loaded.issuperset(sessions):
            receive()
        until = time.monotonic() + linger
        while time.monotonic() < until:
            try:
                receive(until)
            except TimeoutError:
                break
        results = {}
        for one, session in zip(pages, sessions):
            result = call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
            results[os.path.basename(one)] = {"value": result.get("result", {}).get("value"),
                                              "requests": requests.get(session, []),
                                              "failed": failed.get(session, [])}
        print(json.dumps(results if os.path.isdir(page) else results[os.path.basename(page)]))
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
