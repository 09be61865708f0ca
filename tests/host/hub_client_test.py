#!/usr/bin/env python3
"""A hub client as a user would write one, against the stand-in host.

Starts sonivane_host holding two racks (the first on the track "Vocals"), reads
the discovery file the host process writes, lists the racks and the tools, calls
chain_state on the second rack, then closes the host's standard input and checks
that the host ends cleanly and withdraws its discovery file.

usage: hub_client_test.py <sonivane_host>
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Hub:
    def __init__(self, port, token):
        self.token = token
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.pending = b""
        self.next_id = 0

    def line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode("utf-8")

    def call(self, tool, token=None, **extra):
        self.next_id += 1
        request = {"token": self.token if token is None else token, "tool": tool, "id": self.next_id}
        request.update(extra)
        self.sock.sendall((json.dumps(request) + "\n").encode("utf-8"))
        text = self.line()
        if text is None:
            raise ConnectionError("the hub closed the connection instead of answering " + tool)
        reply = json.loads(text)
        if reply.get("id") != self.next_id:
            fail("reply to %s carries id %r" % (tool, reply.get("id")))
        return reply


def wait_for(what, check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def main():
    if len(sys.argv) != 2:
        fail("usage: hub_client_test.py <sonivane_host>")
    with tempfile.TemporaryDirectory(prefix="sonivane-hub-client-") as scratch:
        env = dict(os.environ)
        env["DORVEL_DATA_DIR"] = os.path.join(scratch, "data")
        env["DORVEL_HUB_DIR"] = os.path.join(scratch, "hubs")
        for name in ("DORVEL_HUB_FILE", "DORVEL_NO_HUB", "DORVEL_DEV_UI_HUB"):
            env.pop(name, None)

        # The host's output goes to files: a pipe nobody reads could fill and stall it.
        out_path = os.path.join(scratch, "host-output.txt")
        output = open(out_path, "w+b")

        def host_output():
            output.flush()
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        host = subprocess.Popen(
            [sys.argv[1], "--hold", "--track", "Vocals", "--second-rack", "--signal", "noise", "--seconds", "0.5"],
            stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT, env=env)
        try:
            discovery = os.path.join(env["DORVEL_HUB_DIR"], "hub-%d.json" % host.pid)

            def advertised():
                if host.poll() is not None:
                    fail("the host ended early:\n" + host_output())
                try:
                    with open(discovery, encoding="utf-8") as f:
                        return json.load(f)
                except (OSError, ValueError):
                    return None

            # The host may load and drop an instance while it looks into the bundle,
            # so the hub can stop and start again with a new port and token: read the
            # file again until it leads to both racks, the first named by its track.
            def both_racks():
                ad = advertised()
                if ad is None:
                    return None
                if list(ad) != ["version", "port", "token", "pid", "process", "started_at"] or ad["pid"] != host.pid:
                    fail("unexpected discovery file: %r" % ad)
                try:
                    hub = Hub(ad["port"], ad["token"])
                    listed = hub.call("hub.instances")
                except OSError:
                    return None
                racks = listed["result"]["instances"] if listed["ok"] else []
                if len(racks) == 2 and racks[0]["track"] == "Vocals":
                    return hub, racks
                hub.sock.close()
                return None

            hub, racks = wait_for("two racks, the first on the track Vocals", both_racks, 60)
            if os.stat(discovery).st_mode & 0o777 != 0o600:
                fail("the discovery file is not private")
            if racks[0]["name"] != "Vocals" or racks[0]["rack"] != "Rack" or racks[1]["track"] is not None:
                fail("unexpected rack list: %r" % racks)

            schema = hub.call("hub.schema")
            if not schema["ok"] or schema["result"].get("version") != 1 or not isinstance(schema["result"].get("tools"), list):
                fail("unexpected catalogue: %r" % schema)
            print("tools:", ", ".join(t.get("name", "?") for t in schema["result"]["tools"]) or "(none)")

            state = hub.call("chain_state", instance=racks[1]["id"], args={})
            if not isinstance(state.get("ok"), bool):
                fail("unexpected chain_state reply: %r" % state)
            if state["ok"] and not isinstance(state.get("result"), dict):
                fail("chain_state answered without a result object: %r" % state)
            if not state["ok"] and not isinstance(state.get("error"), str):
                fail("chain_state failed without an error text: %r" % state)
            print("chain_state:", json.dumps(state)[:200])

            # A wrong token is refused, and this connection stays usable.
            if hub.call("hub.instances", token="0" * 64).get("error") != "bad token":
                fail("a wrong token was not refused")
            if not hub.call("hub.instances")["ok"]:
                fail("the connection did not survive a wrong token")
            hub.sock.close()

            host.stdin.close()
            try:
                status = host.wait(timeout=60)
            except subprocess.TimeoutExpired:
                fail("the host did not stop after its input closed")
            if status != 0:
                fail("the host ended with status %d:\n%s" % (status, host_output()))
            if os.path.exists(discovery):
                fail("the discovery file outlived the host")
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            output.close()
    print("ok")


if __name__ == "__main__":
    main()
