// The page's wording and mappings, evaluated in the browser: error rules,
// labels, restore summaries, decibel and pan texts, the gain and meter curves.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv, page;
test.before(async () => {
    srv = await s.startServer();
    page = await s.openPage(srv);
    await s.polled(page, srv, 1);
});
test.after(async () => { await page.closeAll(); await s.closeBrowser(); await srv.close(); });

const call = (fn, ...args) => page.evaluate(([f, a]) => window.sonivanePage[f](...a), [fn, args]);

test('refusals become plain sentences by the first matching rule, else by what was being done', async () => {
    const cases = [
        ['unknown tool: frobnicate', 'x', 'That is not available in this version yet.'],
        ['the rack window cannot call set_params', 'call', 'That is not available in this version yet.'],
        ['Nothing to UNDO', 'undo', 'Nothing to undo.'],
        ['nothing to redo', 'redo', 'Nothing to redo.'],
        ['the chain changed during this call; read chain_state and try again', 'chain_edit', 'The rack changed while that was happening. Try again.'],
        ['plugin Foo is not installed', 'openEditor', 'This plugin is not installed, so it has no window to open.'],
        ['MeldaProduction editors stay closed', 'openEditor', "This plugin's window crashes the host inside Sonivane, so it stays closed. Its settings still work here."],
        ['plugin has no editor', 'openEditor', 'This plugin has no window of its own.'],
        ['no plugin in slot 3', 'chain_edit', 'That plugin is no longer in the rack.'],
        ['slot 9 out of range', 'chain_edit', 'That plugin is no longer in the rack.'],
        ['no instance in slot 0', 'openEditor', 'That plugin is no longer in the rack.'],
        ['plugin is blacklisted', 'load_plugin', 'This plugin crashed while it was scanned, so it cannot be loaded.'],
        ['it crashed during scan', 'load_plugin', 'This plugin crashed while it was scanned, so it cannot be loaded.'],
        ['Quarantined by the system', 'load_plugin', 'macOS is blocking this plugin, so it cannot be loaded.'],
        ['loaded shortly before the host crashed', 'load_plugin', 'This plugin may have crashed the host last time. Choose Scan, then pick it again to load it anyway.'],
        ['unknown plugin_id abc', 'load_plugin', 'That plugin was not found. Scan again, then try once more.'],
        ['a scan already running', 'scan_plugins', 'A scan is already running.'],
        ['another rack is already scanning', 'scan_plugins', 'Another Sonivane in this project is scanning. Your plugins appear here when it is done.'],
        ['the scanner executable is missing', 'scan_plugins', 'The plugin scanner is missing. Reinstall Sonivane.'],
        ['a preset named X already exists', 'save_rack_preset', 'A preset with that name already exists.'],
        ['rack preset "X" was not found', 'load_rack_preset', 'That preset could not be found.'],
        ['not found: the preset X', 'load_rack_preset', 'That preset could not be found.'],
        ['the rack needs a name', 'setName', 'It needs a name first.'],
        ['name required', 'save_rack_preset', 'It needs a name first.'],
        // Earlier rules win: this one names a preset and "unknown tool".
        ['unknown tool; preset not found', 'x', 'That is not available in this version yet.'],
        ['boom', 'load_plugin', 'That plugin could not be loaded.'],
        ['boom', 'chain_edit', 'The rack could not be changed.'],
        ['boom', 'undo', 'That could not be undone.'],
        ['boom', 'redo', 'That could not be redone.'],
        ['boom', 'scan_plugins', 'Your plugins could not be scanned.'],
        ['boom', 'save_rack_preset', 'The preset could not be saved.'],
        ['boom', 'load_rack_preset', 'That preset could not be loaded.'],
        ['boom', 'openEditor', 'The plugin\u2019s window could not be opened.'],
        ['boom', 'closeEditor', 'The plugin\u2019s window could not be closed.'],
        ['boom', 'setName', 'The rack could not be renamed.'],
        ['boom', 'load_held_slot', 'That did not work. Try again.'],
        [null, 'toString', 'That did not work. Try again.'],
        [undefined, 'chain_edit', 'The rack could not be changed.'],
    ];
    for (const [raw, doing, want] of cases) assert.equal(await call('plainError', raw, doing), want, String(raw) + ' / ' + doing);
});

test('restore summaries read as sentences; anything unusual stays as written', async () => {
    const cases = [
        ['Restoring 3 slots', 'Restoring the project\u2026'],
        ['restore failed: bad state', 'The project could not be restored. The saved rack is kept.'],
        ['restored 1 slot', 'Restored 1 plugin.'],
        ['restored 3 slots; 1 plugin missing: Tape Echo (kept)', 'Restored 3 plugins. Not installed: Tape Echo. Their settings are kept.'],
        ['restored 4 slots; 2 plugins missing: A, B (kept); 1 plugin held: C',
         'Restored 4 plugins. Not installed: A, B. Their settings are kept. Held back: C. Load anyway on its slot loads it.'],
        ['restored 2 slots; 1 plugin held: Crashy', 'Restored 2 plugins. Held back: Crashy. Load anyway on its slot loads it.'],
        ['restored 2 slots and more', 'restored 2 slots and more'],
        ['restored 3 slots; 1 plugin missing: X', 'restored 3 slots; 1 plugin missing: X'],
        ['something else', 'something else'],
        ['', ''],
    ];
    for (const [raw, want] of cases) assert.equal(await call('plainRestore', raw), want, raw);
});

test('activity labels: undid and redid name their steps in plain words', async () => {
    const cases = [
        ['undid: move', 'undid a move'],
        ['redid: output_gain, pan', 'redid output gain and pan'],
        ['undid: something_new', 'undid the last change'],
        ['undid: ', 'undid the last change'],
        ['output gain -11.0 dB', 'output gain -11.0 dB'],
        ['Undid: move', 'Undid: move'],
    ];
    for (const [raw, want] of cases) assert.equal(await call('plainLabel', raw), want, raw);
});

test('decibel and pan texts', async () => {
    const db = [[-Infinity, '\u2212\u221e'], [NaN, '\u2212\u221e'], [-119, '\u2212\u221e'], [-120, '\u2212\u221e'], [-118.95, '\u2212118.9'],
                [-60, '\u221260.0'], [0, '0.0'], [0.04, '0.0'], [3.25, '+3.3'], [-0.5, '\u22120.5'], [12, '+12.0']];
    for (const [v, want] of db) assert.equal(await page.evaluate((x) => window.sonivanePage.dbText(x === null ? NaN : x), Number.isFinite(v) ? v : null), Number.isFinite(v) ? want : '\u2212\u221e', String(v));
    const pans = [[0, 'Center'], [0.004, 'Center'], [-0.004, 'Center'], [-0.5, 'L 50%'], [1, 'R 100%'], [0.006, 'R 1%']];
    for (const [v, want] of pans) assert.equal(await call('panText', v), want, String(v));
});

test('the gain slider curve: 400 steps, 0 dB at three quarters, back to 0.1 dB', async () => {
    const toSteps = [[-60, 0], [-80, 0], [0, 300], [12, 400], [40, 400], [-12, 192], [-6, 240], [-36, 64], ['x', 300]];
    for (const [db, steps] of toSteps) assert.equal(await call('gainToSteps', db), steps, String(db));
    assert.equal(await call('stepsToGain', 300), 0);
    assert.equal(await call('stepsToGain', 400), 12);
    assert.equal(await call('stepsToGain', 0), -60);
    const mid = await call('stepsToGain', 200);
    assert.ok(mid > -12 && mid < -6, String(mid));
    assert.equal(mid, Math.round(mid * 10) / 10);
    assert.equal(mid, -11);
    for (let steps = 0; steps <= 400; steps += 7) {
        const db = await call('stepsToGain', steps);
        assert.ok(Math.abs((await call('gainToSteps', db)) - steps) <= 1, 'round trip at ' + steps);
    }
});

test('the meter curve', async () => {
    const cases = [[-120, 0], [-60, 0], [-48, 0.1], [-18, 0.51], [-3, 0.88], [0, 1], [6, 1], [-1.5, 0.94]];
    for (const [db, pos] of cases) assert.ok(Math.abs((await call('meterPos', db)) - pos) < 1e-9, String(db));
});
