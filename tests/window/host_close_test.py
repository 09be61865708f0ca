#!/usr/bin/env python3
"""Closing a host after a whole session with a hosted plug-in's own window, many times over.

A plug-in built with the same framework as the rack runs its messages through the
rack's message loop once its window has been shown; tearing such an instance (or
its window, or the capture renderer's private copy of it) down where that loop
cannot run hangs the host at close. Each round starts sonivane_host --editor
--hold on an X display (run under xvfb-run), loads the gain fixture through the
page's `call`, opens its window from the page, measures a capture (which builds
the renderer's private chain), runs an assistant turn through a loopback stand-in
for the hosted service, then closes standard input: the host must end with
status 0 within 10 s. The rounds go through these variants in turn:

  window-open   standard input closes with the fixture's window and the rack's
                editor open (the host closes the editor, then the rack)
  window-closed the fixture's window closed from the page first
  editor-first  the rack's editor closed first, the fixture's window left open
  rendering     standard input closes while a capture render still runs
  remove-rack   with a second rack in the host, the first is removed while the
                host goes on playing the second, whose editor then opens; the
                host ends cleanly later

usage: host_close_test.py <sonivane_host> <dorvel_scanner> <fixture VST3 folder> [rounds] [variant...]
"""

import http.client
import http.server
import json
import os
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

GAIN = "Dorvel Fixture Gain"
CLOSE_LIMIT = 10.0
VARIANTS = ["window-open", "window-closed", "editor-first", "rendering", "remove-rack"]


class Failure(Exception):
    pass


def wait_for(what, check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def call_native(url, name, params, timeout=60, sent=None):
    """The page's call; `sent`, if given, is set once the request is out."""
    parts = urllib.parse.urlsplit(url)
    key = urllib.parse.parse_qs(parts.query)["k"][0]
    body = json.dumps({"name": name, "params": params, "resultId": 1}).encode("utf-8")
    connection = http.client.HTTPConnection(parts.netloc, timeout=timeout)
    try:
        connection.request("POST", "/__juce__/invoke", body=body,
                           headers={"Content-Type": "application/json", "X-Sonivane-Key": key})
        if sent is not None:
            sent.set()
        reply = connection.getresponse()
        if reply.status != 200:
            raise http.client.HTTPException("HTTP %d" % reply.status)
        return json.loads(reply.read().decode("utf-8"))["result"]
    finally:
        connection.close()


def tool(url, name, arguments, timeout=60):
    answer = call_native(url, "call", [name, arguments], timeout)
    if not isinstance(answer, dict) or answer.get("ok") is not True:
        raise Failure("%s answered %s" % (name, json.dumps(answer)[:600]))
    return answer.get("result", answer)


class Service:
    """The hosted assistant's part of one turn: read the rack, lower the gain, answer."""

    def __init__(self):
        self.done = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                try:
                    msg = json.loads(self.rfile.read(length) or b"{}")
                except ValueError:
                    msg = {}
                run = {"runId": "run-1"}
                if self.path == "/v1/runs":
                    run.update(state="tool", phase="reading_rack", command={"id": "c1", "name": "chain_state", "args": {}})
                elif self.path.endswith("/result") and msg.get("commandId") == "c1":
                    revision = ((msg.get("result") or {}).get("result") or {}).get("revision", 0)
                    run.update(state="tool", phase="applying",
                               command={"id": "c2", "name": "set_params",
                                        "args": {"slot": 0, "params": {"Gain": -3}, "expect_revision": revision}})
                elif self.path.endswith("/result"):
                    run.update(state="done", status="completed", sessionId="s-1", verification="verified",
                               text="I lowered the gain by 3 dB.", measured={"level_db": -3},
                               changes=[{"kind": "param", "slot": 0, "plugin": GAIN, "param": "Gain",
                                         "from": "0.0 dB", "to": "-3.0 dB"}])
                    service.done.set()
                elif self.path.endswith("/poll"):
                    run.update(state="running", phase="thinking")
                elif self.path.endswith("/cancel"):
                    run.update(state="cancelled", changed="none")
                else:
                    self.send_response(404)
                    self.end_headers()
                    return
                data = json.dumps(run).encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Host:
    def __init__(self, binary, scanner, scratch, round_dir, data_dir, extra):
        self.url_file = os.path.join(round_dir, "page-url")
        self.out_path = os.path.join(round_dir, "host-output.txt")
        self.output = open(self.out_path, "w+b")
        env = dict(os.environ)
        for name in ("DORVEL_NO_HUB", "DORVEL_HUB_FILE"):
            env.pop(name, None)
        env.update({
            "HOME": os.path.join(scratch, "home"),
            "DORVEL_DATA_DIR": data_dir,
            "DORVEL_PAGE_URL_FILE": self.url_file,
            "DORVEL_HUB_DIR": os.path.join(round_dir, "hubs"),
            "DORVEL_SCANNER_PATH": scanner,
            "DORVEL_CHAT_CONFIG": os.path.join(scratch, "chat.json"),
        })
        self.process = subprocess.Popen(
            [binary, "--editor", "--hold", "--signal", "sine", "--freq", "440", "--seconds", "0.2"] + extra,
            stdin=subprocess.PIPE, stdout=self.output, stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def text(self):
        self.output.flush()
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        if self.process.poll() is not None:
            raise Failure("the host ended early (%r)" % self.process.returncode)
        return True

    def page(self):
        def address():
            self.alive()
            try:
                with open(self.url_file, encoding="utf-8") as f:
                    return f.read().strip() or None
            except OSError:
                return None
        try:
            return wait_for("the page address", address, 60)
        except Failure as e:
            raise Failure("%s\n--- where the host and its children were ---\n%s" % (e, self.processes()))

    def processes(self):
        """Each process the host started, with its threads' states and CPU time so far."""
        out = []
        pending = [self.process.pid]
        while pending:
            pid = pending.pop()
            try:
                command = open("/proc/%d/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode("utf-8", "replace")
                out.append("pid %d: %s" % (pid, command[:120]))
                for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
                    task = "/proc/%d/task/%s/" % (pid, tid)
                    fields = open(task + "stat").read().rsplit(")", 1)[1].split()
                    name = open(task + "comm").read().strip()
                    wchan = open(task + "wchan").read().strip() or "-"
                    out.append("  %s %-16s %s %-24s cpu %.2f s" % (tid, name, fields[0], wchan,
                                                                   (int(fields[11]) + int(fields[12])) / 100.0))
                    pending += [int(c) for c in open(task + "children").read().split()]
            except OSError:
                continue
        return "\n".join(out)

    def send(self, line):
        self.process.stdin.write((line + "\n").encode("utf-8"))
        self.process.stdin.flush()

    def saw(self, text):
        return lambda: self.alive() and text in self.text()

    def close_and_time(self):
        start = time.monotonic()
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=CLOSE_LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("the host did not end within %.0f s of standard input closing" % CLOSE_LIMIT)
        if status != 0:
            raise Failure("the host ended with status %r" % status)
        return time.monotonic() - start

    def kill(self):
        # The web view's copy of the host is in the same process group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.output.close()


def plugin_id(url):
    """The gain fixture's plugin_id, scanning first when this data folder has none."""
    def listed():
        answer = tool(url, "scan_plugins", {})
        found = [p for p in answer.get("plugins", []) if p.get("name") == GAIN]
        return found[0]["id"] if found else None
    found = listed()
    if found is None:
        tool(url, "scan_plugins", {"rescan": True})
        found = wait_for("the fixtures scanned", listed, 120)
    return found


def round_of(variant, binary, scanner, scratch, round_dir, data_dir, note):
    service = Service()
    with open(os.path.join(scratch, "chat.json"), "w", encoding="utf-8") as f:
        json.dump({"engine": "hosted", "endpoint": "http://127.0.0.1:%d" % service.port,
                   "access_token": "test-token", "allow_local_http": True}, f)
    host = Host(binary, scanner, scratch, round_dir, data_dir, ["--second-rack"] if variant == "remove-rack" else [])
    try:
        url = host.page()
        # The page is used once the host shows the editor, as a user would.
        wait_for("the host holding", host.saw("holding: close standard input to stop"), 60)
        tool(url, "load_plugin", {"slot": 0, "plugin_id": plugin_id(url)})
        opened = call_native(url, "openEditor", [0])
        if not isinstance(opened, dict) or opened.get("ok") is not True:
            raise Failure("openEditor answered %r" % (opened,))
        # The capture needs audio that has played through the rack since it opened.
        def measured():
            try:
                answer = call_native(url, "call", ["measure", {"of": "capture"}])
            except OSError as e:
                raise Failure("measure got no answer: %s" % e)
            if isinstance(answer, dict) and answer.get("ok") is True:
                return True
            if "no capture yet" not in json.dumps(answer):
                raise Failure("measure answered %s" % json.dumps(answer)[:600])
            return False
        wait_for("a capture measured", measured, 60)
        answer = call_native(url, "chatSend", ["a little quieter"])
        if not isinstance(answer, dict) or answer.get("ok") is False:
            raise Failure("chatSend answered %r" % (answer,))
        if not service.done.wait(60):
            raise Failure("the assistant's turn did not end")

        if variant == "window-closed":
            call_native(url, "closeEditor", [0])
        elif variant == "editor-first":
            host.send("close-editor")
            wait_for("the editor closed", host.saw("editor closed"), 30)
        elif variant == "rendering":
            # The answer comes once the render ends; the rack closes before that
            # when the host notices standard input closing first.
            sent = threading.Event()

            def measure():
                try:
                    answer = call_native(url, "call", ["measure", {"of": "capture"}], 30, sent)
                    note.append("the render " + ("was cut short by the close" if "closing" in json.dumps(answer)
                                                 else "ended before the close"))
                except (OSError, ValueError, http.client.HTTPException):
                    note.append("the host closed during the render")
                finally:
                    sent.set()
            threading.Thread(target=measure, daemon=True).start()
            # Standard input closes once the call is out; the render takes longer
            # than the host needs to notice the close.
            if not sent.wait(30):
                raise Failure("the measure call was never sent")
        elif variant == "remove-rack":
            host.send("remove-plugin")
            wait_for("the rack removed", host.saw("plug-in removed: the second rack plays on"), CLOSE_LIMIT)
            # The host goes on playing the second rack and opens its editor.
            host.send("open-editor")
            wait_for("the second rack's editor", lambda: host.text().count("editor: 1100x660") >= 2, 60)
            host.page()
        return host.close_and_time()
    except Failure as e:
        raise Failure("%s\n--- host output ---\n%s" % (e, host.text()))
    finally:
        host.kill()
        service.close()


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    binary, scanner, fixtures = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    variants = sys.argv[5:] or VARIANTS
    with tempfile.TemporaryDirectory(prefix="sonivane-close-") as scratch:
        os.makedirs(os.path.join(scratch, "home", ".vst3"))
        os.symlink(os.path.join(os.path.abspath(fixtures), "DorvelFixtureGain.vst3"),
                   os.path.join(scratch, "home", ".vst3", "DorvelFixtureGain.vst3"))
        # One data folder for every round: the scan is made once.
        data_dir = os.path.join(scratch, "data")
        times = []
        for n in range(rounds):
            variant = variants[n % len(variants)]
            round_dir = os.path.join(scratch, "round-%02d" % n)
            os.makedirs(round_dir)
            try:
                note = []
                seconds = round_of(variant, binary, os.path.abspath(scanner), scratch, round_dir, data_dir, note)
            except Failure as e:
                print("FAIL: round %d (%s): %s" % (n + 1, variant, e), file=sys.stderr)
                return 1
            times.append(seconds)
            print("round %d (%s): closed in %.2f s%s" % (n + 1, variant, seconds, "".join("; " + x for x in note)),
                  flush=True)
        print("%d of %d rounds closed cleanly; slowest close %.2f s" % (rounds, rounds, max(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
