#!/usr/bin/env python3
"""The rack's editor as a host opens it, on an X display (run under xvfb-run).

Starts sonivane_host --editor --hold with the rack on a sine, waits for the
editor's size line, reads the page address the editor wrote to
DORVEL_PAGE_URL_FILE (owner-only), calls the page's `state` native function over
the page server as the page's shim does, checks that a caller without the key is
refused and that the web view's reader thread sleeps while nothing happens. Then
it closes the editor (the address file goes), opens it again (a new address),
closes standard input, and checks that the host ends cleanly.

usage: host_editor_test.py <sonivane_host>
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def call_native(url, name, params, key=None):
    parts = urllib.parse.urlsplit(url)
    page_key = urllib.parse.parse_qs(parts.query)["k"][0]
    body = json.dumps({"name": name, "params": params, "resultId": 5}).encode("utf-8")
    request = urllib.request.Request(
        "http://%s/__juce__/invoke" % parts.netloc, data=body, method="POST",
        headers={"Content-Type": "application/json", "X-Sonivane-Key": page_key if key is None else key})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, json.loads(reply.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        return e.code, None


def thread_cpu_seconds(pid, name):
    """CPU time (user and system) that the process's threads of that name used so far."""
    ticks = 0
    found = False
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "stat"), encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if comm == name:
            found = True
            fields = stat[stat.rindex(")") + 2:].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK") if found else None


def main():
    if len(sys.argv) != 2:
        fail("usage: host_editor_test.py <sonivane_host>")
    with tempfile.TemporaryDirectory(prefix="sonivane-editor-") as scratch:
        env = dict(os.environ)
        env["DORVEL_DATA_DIR"] = os.path.join(scratch, "data")
        env["DORVEL_NO_HUB"] = "1"
        url_file = os.path.join(scratch, "page-url.txt")
        env["DORVEL_PAGE_URL_FILE"] = url_file

        out_path = os.path.join(scratch, "host-output.txt")
        output = open(out_path, "w+b")

        def host_output():
            output.flush()
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        host = subprocess.Popen([sys.argv[1], "--editor", "--hold", "--signal", "sine", "--seconds", "0.5"],
                                stdin=subprocess.PIPE, stdout=output, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        try:
            def line_seen(text):
                def check():
                    if host.poll() is not None:
                        fail("the host ended early:\n" + host_output())
                    return text in host_output()
                return check

            def address():
                try:
                    with open(url_file, encoding="utf-8") as f:
                        return f.read().strip() or None
                except OSError:
                    return None

            wait_for("the editor's size", line_seen("editor: 1100x660"), 60)
            first = wait_for("the page address", address, 30)
            if os.stat(url_file).st_mode & 0o777 != 0o600:
                fail("the page address file is not private")
            if not first.startswith("http://127.0.0.1:"):
                fail("unexpected page address " + first)

            status, answer = call_native(first, "state", [-1])
            if status != 200 or answer["promiseId"] != 5 or answer["result"]["max_slots"] != 16:
                fail("unexpected state answer %r %r" % (status, answer))
            status, _ = call_native(first, "state", [-1], key="0" * 64)
            if status != 403:
                fail("a caller without the key got %r" % status)

            # The thread that reads the web view's process sleeps while that process
            # is quiet; one that polls without waiting keeps a whole core busy.
            # The editor starts that thread after it has written the page address,
            # so a slow machine may not have it yet.
            def reader_cpu():
                seconds = thread_cpu_seconds(host.pid, "Webview")
                return (seconds,) if seconds is not None else None
            before = wait_for("the editor's web view reader thread", reader_cpu, 30)[0]
            time.sleep(2.0)
            busy = thread_cpu_seconds(host.pid, "Webview") - before
            if busy > 0.4:
                fail("the web view's reader thread used %.2f s of CPU in 2 s of quiet" % busy)

            host.stdin.write(b"close-editor\n")
            host.stdin.flush()
            wait_for("the address file to go", lambda: not os.path.exists(url_file), 30)
            host.stdin.write(b"open-editor\n")
            host.stdin.flush()
            second = wait_for("a new page address", address, 30)
            if second == first:
                fail("the reopened editor kept the old key")
            status, answer = call_native(second, "state", [-1])
            if status != 200:
                fail("the reopened editor's page does not answer")
            host.stdin.close()
            if host.wait(timeout=60) != 0:
                fail("the host ended with %r:\n%s" % (host.returncode, host_output()))
            if os.path.exists(url_file):
                fail("the address file outlived the host")
            print(host_output())
        finally:
            # The web view's copy of the host is in the same process group.
            try:
                os.killpg(host.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            host.wait()


if __name__ == "__main__":
    main()
