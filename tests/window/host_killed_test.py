#!/usr/bin/env python3
"""A host that dies with the rack's editor open leaves no process behind (run under xvfb-run).

Starts sonivane_host --editor --hold in a process group of its own, waits until the
editor's page is up and the web view's copy of the host runs, kills the host with
SIGKILL and checks that within 5 s no process of the group is left: the copy, left
to init with its command pipe at end of file, used to spin a core for ever.

usage: host_killed_test.py <sonivane_host>
"""

import os
import signal
import subprocess
import sys
import tempfile

from host_editor_test import fail, wait_for


def group_members(group):
    """(pid, parent pid, name) of the living processes in the group; zombies are gone already."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        state, parent, pgrp = fields[0], int(fields[1]), int(fields[2])
        if pgrp == group and state not in ("Z", "X"):
            members.append((int(entry), parent, name))
    return members


def main():
    if len(sys.argv) != 2:
        fail("usage: host_killed_test.py <sonivane_host>")
    with tempfile.TemporaryDirectory(prefix="sonivane-killed-") as scratch:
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
        group = host.pid
        try:
            def editor_open():
                if host.poll() is not None:
                    fail("the host ended early:\n" + host_output())
                return "editor: " in host_output() and os.path.exists(url_file)

            wait_for("the editor and its page", editor_open, 60)
            copies = wait_for("the web view's copy of the host",
                              lambda: [m for m in group_members(group) if m[1] == host.pid], 30)

            host.kill()
            host.wait()
            left = []

            def all_gone():
                left[:] = group_members(group)
                return not left

            try:
                wait_for("the host's processes to end", all_gone, 5)
            except SystemExit:
                print("left behind: %r (the web view's copy was %r)" % (left, copies), file=sys.stderr)
                raise
            print("the host and the %d processes it started ended" % len(copies))
        finally:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
            host.wait()


if __name__ == "__main__":
    main()
