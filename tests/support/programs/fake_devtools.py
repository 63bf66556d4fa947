#!/usr/bin/env python3
"""A stand-in browser that speaks DevTools over the pipe of descriptors 3 and 4.

Usage: fake_devtools.py MODE LOG [browser arguments...]

Every message received is appended to LOG, one per line as received, after
the browser's own arguments (one line, JSON). MODE:
  exit       exits at once with status 3
  silent     reads and never answers
  answer     answers every command: Target.createTarget with a targetId,
             Target.attachToTarget with a sessionId, anything else with {}
  no-target  like answer, but Target.createTarget gives no targetId
  helper     like answer, after starting a helper in a session of its own
             (as a crash reporter does) that names the profile folder in its
             command line and lives for a minute
  helper-exit  starts that helper, then exits at once with status 3
"""
import json
import os
import subprocess
import sys
import time


def main():
    mode, log = sys.argv[1], sys.argv[2]
    with open(log, "a") as out:
        out.write(json.dumps(sys.argv[3:]) + "\n")
    if mode in ("helper", "helper-exit"):
        profile = next(a for a in sys.argv[3:] if a.startswith("--user-data-dir=")).split("=", 1)[1]
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)", profile + "/crash"],
                         start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if mode in ("exit", "helper-exit"):
        sys.exit(3)
    buffer = b""
    while True:
        chunk = os.read(3, 1 << 20)
        if not chunk:
            return
        buffer += chunk
        while b"\0" in buffer:
            raw, _, buffer = buffer.partition(b"\0")
            with open(log, "a") as out:
                out.write(raw.decode() + "\n")
            if mode == "silent":
                continue
            message = json.loads(raw)
            result = {}
            if message["method"] == "Target.createTarget" and mode != "no-target":
                result = {"targetId": "T1"}
            elif message["method"] == "Target.attachToTarget":
                result = {"sessionId": "S1"}
            reply = {"id": message["id"], "result": result}
            if "sessionId" in message:
                reply["sessionId"] = message["sessionId"]
            os.write(4, json.dumps(reply).encode() + b"\0")


if __name__ == "__main__":
    main()
