// End to end: the real rack's editor in the stand-in host (its page server and the
// address it writes to DORVEL_PAGE_URL_FILE), the page in Chromium, and the
// editor's own WebKit view on the X display. Run on a display of its own:
//   SONIVANE_HOST=<sonivane_host> SONIVANE_FIXTURES=<fixture VST3 folder> \
//       xvfb-run -a -s "-screen 0 1280x800x24" node --test tests/page/editor.e2e.js
// Screenshots go to $SONIVANE_PAGE_SHOTS/<test>/ after each step.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const s = require('./support');

const { hostBinary, startHost, screenShot, openPage } = require('./editor-host');

const fixtures = process.env.SONIVANE_FIXTURES;
const skip = !hostBinary || !fixtures ? 'SONIVANE_HOST and SONIVANE_FIXTURES name the host and the fixture bundles'
           : !process.env.DISPLAY ? 'the editor needs an X display (run under xvfb-run)' : false;

test.after(() => s.closeBrowser());

// A native function called as the page calls it, through the page's own bridge.
function invoke(page, name, params) {
    return page.evaluate(([n, p]) => new Promise((resolve) => {
        const backend = window.__JUCE__.backend;
        const id = 900000 + Math.floor(Math.random() * 99999);
        backend.addEventListener('__juce__complete', (e) => { if (e.promiseId === id) resolve(e.result); });
        backend.emitEvent('__juce__invoke', { name: n, params: p, resultId: id });
    }), [name, params]);
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const names = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#slots .nm')).map((n) => n.textContent));

test('the page drives the real rack: rows, move, bypass, gain, meters, windows, remove, comparison', { skip }, async (t) => {
    const shot = s.shooter(t.name);
    const host = await startHost(t, ['--signal', 'sine', '--freq', '440', '--level', '-12', '--seconds', '1',
                                     '--chain', [path.join(fixtures, 'DorvelFixtureGain.vst3'), path.join(fixtures, 'DorvelFixtureLatency.vst3')].join(',')]);
    assert.match(host.output(), /editor: 1100x660/);

    // The editor's own web view shows the page: the screen is not blank. A busy
    // machine's web view paints late, so the screen is taken until it shows it.
    await s.until(async () => fs.statSync(await screenShot(t.name, '00-webkit-editor')).size > 5000,
                  'the WebKit view to paint something', 60000);

    const page = await openPage(t, host.url);
    await s.until(async () => (await names(page)).length === 2, 'two rows', 30000);
    assert.deepEqual(await names(page), ['Dorvel Fixture Gain', 'Dorvel Fixture Latency']);
    await shot(page, 'rows');

    // "Later" moves the real slot; the same row nodes are reordered.
    await page.evaluate(() => { window.__gainRow = document.querySelector('#slots li'); });
    await page.click('#slots li:nth-child(1) .more');
    await page.click('#slots li:nth-child(1) .tray button:nth-child(2)');
    await s.until(async () => (await names(page))[0] === 'Dorvel Fixture Latency', 'the move', 30000);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[1] === window.__gainRow), true);
    const moved = await invoke(page, 'state', [-1]);
    assert.deepEqual(moved.chain.slots.map((x) => x.name), ['Dorvel Fixture Latency', 'Dorvel Fixture Gain']);
    await shot(page, 'moved');

    // Bypass, as the rack holds it.
    await page.click('#slots li:nth-child(2) .byp');
    await s.until(() => page.evaluate(() => document.querySelectorAll('#slots li')[1].classList.contains('bypassed')), 'bypassed', 30000);
    assert.equal((await invoke(page, 'state', [-1])).chain.slots[1].bypassed, true);
    await shot(page, 'bypassed');

    // The gain slider at step 200 writes -11 dB, once.
    await page.evaluate(() => { const g = document.getElementById('gain'); g.value = '200'; g.dispatchEvent(new Event('input')); g.dispatchEvent(new Event('change')); });
    await s.until(async () => /output gain -11\.0 dB/.test(await text(page, 'activityText')), 'the activity line', 30000);
    await new Promise((r) => setTimeout(r, 1000));
    const after = await invoke(page, 'state', [-1]);
    assert.equal(after.chain.output_gain_db, -11);
    assert.equal(after.activity.filter((a) => /output gain/.test(a.label)).length, 1);
    await shot(page, 'gain');

    // IN and OUT follow the sine (-12 dBFS in; out 11 dB lower).
    await s.until(async () => /^\u2212\d/.test(await text(page, 'inDb')), 'the IN meter', 30000);
    await s.until(async () => /^\u2212\d/.test(await text(page, 'outDb')), 'the OUT meter', 30000);
    const level = (t) => -Number(t.replace('\u2212', ''));
    await s.until(async () => level(await text(page, 'outDb')) < level(await text(page, 'inDb')) - 5, 'OUT below IN', 30000);
    await shot(page, 'levels');

    // The latency fixture has no window of its own.
    await page.click('#slots li:nth-child(1) .win');
    await s.until(async () => (await text(page, 'errorText')) === 'This plugin has no window of its own.', 'the refusal', 30000);
    await shot(page, 'no-window');

    // Remove.
    await page.click('#slots li:nth-child(1) .more');
    await page.click('#slots li:nth-child(1) .tray button:nth-child(4)');
    await s.until(async () => (await names(page)).length === 1, 'the removal', 30000);
    assert.deepEqual(await names(page), ['Dorvel Fixture Gain']);
    await shot(page, 'removed');

    // Closing the editor in the middle of a comparison against the bypassed rack
    // leaves the rack playing, unbypassed.
    const bypassed = await invoke(page, 'compareTrim', [3, true, true]);
    assert.equal(bypassed.rack_bypassed, true);
    await shot(page, 'comparing');
    host.child.stdin.write('close-editor\n');
    await s.until(() => !fs.existsSync(host.urlFile), 'the address file removed', 30000);
    host.child.stdin.write('open-editor\n');
    const again = await s.until(host.address, 'the new address', 30000);
    assert.notEqual(again, host.url);
    await page.goto(again);
    const reopened = await invoke(page, 'state', [-1]);
    assert.equal(reopened.chain.rack_bypassed, false);
    await s.until(async () => (await names(page)).length === 1, 'the reopened page', 30000);
    await shot(page, 'reopened');
    assert.deepEqual(page.errors, []);
});

test('a missing plug-in gives the amber restore line', { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivane-missing-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const copy = path.join(dir, 'DorvelFixtureGain.vst3');
    fs.cpSync(path.join(fixtures, 'DorvelFixtureGain.vst3'), copy, { recursive: true });
    const project = path.join(dir, 'project.state');
    // A rack state holding the copy; then the copy goes and the state is opened.
    await new Promise((resolve, reject) => {
        const p = spawn(hostBinary, ['--chain', copy, '--seconds', '0.2', '--save-state', project],
                        { env: Object.assign({}, process.env, { DORVEL_NO_HUB: '1', DORVEL_DATA_DIR: dir }), stdio: 'ignore' });
        p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('host exit ' + code))));
    });
    fs.rmSync(copy, { recursive: true, force: true });
    const host = await startHost(t, ['--seconds', '1', '--load-state', project]);
    const page = await openPage(t, host.url);
    await s.until(() => page.evaluate(() => { const r = document.getElementById('restore'); return !r.hidden && r.classList.contains('amber'); }), 'the amber line', 30000);
    assert.match(await text(page, 'restore'), /DorvelFixtureGain|Dorvel Fixture Gain/);
    await s.shooter(t.name)(page, 'restore');
});
