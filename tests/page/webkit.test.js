// The page in WebKitGTK, the engine of the editor's web view on Linux: it boots
// through the shim, renders a scripted rack and raises no script error.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const s = require('./support');

const runner = path.join(__dirname, 'webkit_page.py');
const usable = (() => {
    try {
        require('node:child_process').execFileSync('/usr/bin/python3', ['-c', "import gi; gi.require_version('WebKit2', '4.0')"], { stdio: 'ignore' });
        return fs.existsSync('/usr/bin/xvfb-run');
    } catch (e) { return false; }
})();

test('WebKit boots the page, renders the chain and the meters, and reports no error', { skip: usable ? false : 'WebKitGTK for Python is not installed' }, async (t) => {
    const srv = await s.startServer();
    t.after(() => srv.close());
    srv.rack.snapshot = s.snapshot({
        name: 'Lead', slots: [{ name: 'Tone', preset: 'Warm' }, { name: 'Squash', bypassed: true }, { name: 'Gone', missing: true, error: 'not installed' }],
        meters: { in_peak_db: -8, out_peak_db: -14 }, restore: 'restored 3 slots; 1 plugin missing: Gone (kept)',
        activity: [{ seq: 1, tool: 'chain_edit', label: 'output gain -11.0 dB', slot: -1, uid: 0, source: 'ui', step: 1, at_ms: 1 }],
    });
    const errorsKey = '__webkitErrors';
    // The page's own errors are caught by a listener the ready check installs first.
    const ready = "(function(){ if (!window." + errorsKey + ") { window." + errorsKey + " = []; window.addEventListener('error', function(e){ window." + errorsKey + ".push(String(e.message)); }); }"
                + " return document.querySelectorAll('#slots li').length === 3 && document.getElementById('inDb').textContent !== '\\u2212\\u221e'; })()";
    const report = "JSON.stringify({ rows: Array.from(document.querySelectorAll('#slots .nm')).map(function(n){ return n.textContent; }),"
                 + " restore: document.getElementById('restore').textContent, activity: document.getElementById('activityText').textContent,"
                 + " inDb: document.getElementById('inDb').textContent, meterWidth: document.getElementById('inMeter').width,"
                 + " errors: window." + errorsKey + " })";
    const dir = path.join(process.env.SONIVANE_PAGE_SHOTS || path.join(s.root, 'build', 'page-shots'), 'webkit');
    fs.mkdirSync(dir, { recursive: true });
    const shot = path.join(dir, '01-chain.png');
    const out = await new Promise((resolve, reject) => {
        execFile('xvfb-run', ['-a', '-s', '-screen 0 1100x660x24', '/usr/bin/python3', runner, srv.url, ready, report, shot],
                 { timeout: 60000, env: Object.assign({}, process.env, { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }) }, (err, stdout, stderr) => (err ? reject(new Error(String(err) + stdout + stderr)) : resolve(stdout)));
    });
    const result = JSON.parse(out.trim().split('\n').pop());
    assert.deepEqual(result.rows, ['Tone', 'Squash', 'Gone']);
    assert.equal(result.restore, 'Restored 3 plugins. Not installed: Gone. Their settings are kept.');
    assert.equal(result.activity, 'output gain -11.0 dB');
    assert.match(result.inDb, /^\u2212\d/);
    assert.ok(result.meterWidth > 10);
    assert.deepEqual(result.errors, []);
    assert.ok(srv.callsOf('state').length >= 1 && srv.callsOf('matchLoudness').length === 1);
    assert.ok(fs.statSync(shot).size > 1000);
});
