#!/usr/bin/python3
"""Opens the page in WebKitGTK (the engine of the editor's web view on Linux),
waits until a script on it answers true, prints what a second script answers
(JSON) and leaves a screenshot of the screen. Run under xvfb-run.

    webkit_page.py <url> <ready-js> <report-js> <screenshot.png>
"""
import subprocess
import sys

import gi
gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.0')
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, ready_js, report_js, shot = sys.argv[1:5]
window = Gtk.Window()
window.set_default_size(1100, 660)
view = WebKit2.WebView()
window.add(view)
window.show_all()
outcome = {'report': None}


def run(script, then):
    def done(source, result):
        try:
            value = view.run_javascript_finish(result).get_js_value().to_string()
        except GLib.Error as e:
            value = 'error: ' + e.message
        then(value)
    view.run_javascript(script, None, done)


def check():
    def answered(value):
        if value == 'true':
            run(report_js, finish)
        else:
            GLib.timeout_add(100, check)
    run(ready_js, answered)
    return False


def finish(value):
    outcome['report'] = value
    GLib.timeout_add(300, capture)


def capture():
    subprocess.run(['import', '-window', 'root', shot], check=False)
    Gtk.main_quit()
    return False


def give_up():
    print('timed out', flush=True)
    Gtk.main_quit()
    return False


view.load_uri(url)
GLib.timeout_add(500, check)
GLib.timeout_add(30000, give_up)
Gtk.main()
if outcome['report'] is None:
    sys.exit(1)
print(outcome['report'], flush=True)
