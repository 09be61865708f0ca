// End to end: the real rack's editor in the stand-in host, its page server and
// the page in Chromium. Needs `sonivane_host --editor --hold` and
// DORVEL_PAGE_URL_FILE from the rack window's build; ctest runs it only when
// DORVEL_PAGE_EDITOR_TESTS is on (label page, plain build).
//   node --test tests/page/editor.e2e.js  with SONIVANE_HOST and SONIVANE_FIXTURES set
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const s = require('./support');

const hostBinary = process.env.SONIVANE_HOST;
const fixtures = process.env.SONIVANE_FIXTURES;
const skip = !hostBinary || !fixtures ? 'SONIVANE_HOST and SONIVANE_FIXTURES name the host and the fixture bundles' : false;

async function startHost(t, chain) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivane-editor-'));
    const urlFile = path.join(dir, 'page-url');
    const child = spawn('xvfb-run', ['-a', hostBinary, '--editor', '--hold', '--signal', 'sine', '--freq', '440', '--level', '-12',
                                     '--seconds', '2', '--chain', chain.join(',')],
                        { env: Object.assign({}, process.env, { DORVEL_PAGE_URL_FILE: urlFile, DORVEL_DATA_DIR: dir, DORVEL_NO_HUB: '1' }),
                          stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    t.after(() => { child.stdin.end(); return new Promise((r) => { child.once('exit', r); setTimeout(() => { child.kill(); r(); }, 10000); }); });
    await s.until(() => /editor: \d+x\d+/.test(out), 'the editor line: ' + out, 60000);
    const url = (await s.until(() => fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim(), 'the page URL', 30000));
    return { child, url, output: () => out, urlFile };
}

test('the page drives the real rack: rows, move, bypass, gain, meters, windows, remove', { skip }, async (t) => {
    const shot = s.shooter(t.name);
    const host = await startHost(t, [path.join(fixtures, 'DorvelFixtureGain.vst3'), path.join(fixtures, 'DorvelFixtureLatency.vst3')]);
    const b = await s.browser();
    const context = await b.newContext({ viewport: { width: 1100, height: 660 } });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(host.url);
    const names = () => page.evaluate(() => Array.from(document.querySelectorAll('#slots .nm')).map((n) => n.textContent));
    await s.until(async () => (await names()).length === 2, 'two rows', 20000);
    assert.deepEqual(await names(), ['Dorvel Fixture Gain', 'Dorvel Fixture Latency']);
    await shot(page, 'rows');
    // "Later" moves the real slot; the same row nodes are reordered.
    await page.evaluate(() => { window.__gainRow = document.querySelector('#slots li'); });
    await page.click('#slots li:nth-child(1) .more');
    await page.click('#slots li:nth-child(1) .tray button:nth-child(2)');
    await s.until(async () => (await names())[0] === 'Dorvel Fixture Latency', 'the move', 10000);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[1] === window.__gainRow), true);
    await shot(page, 'moved');
    // Bypass.
    await page.click('#slots li:nth-child(2) .byp');
    await s.until(() => page.evaluate(() => document.querySelectorAll('#slots li')[1].classList.contains('bypassed')), 'bypassed', 10000);
    // The gain slider at step 200 writes -11 dB once.
    await page.evaluate(() => { const g = document.getElementById('gain'); g.value = '200'; g.dispatchEvent(new Event('input')); g.dispatchEvent(new Event('change')); });
    await s.until(async () => /output gain -11\.0 dB/.test(await page.evaluate(() => document.getElementById('activityText').textContent)), 'the activity line', 10000);
    // IN and OUT follow the sine.
    await s.until(async () => /^\u2212\d/.test(await page.evaluate(() => document.getElementById('inDb').textContent)), 'the IN meter', 10000);
    await s.until(async () => /^\u2212\d/.test(await page.evaluate(() => document.getElementById('outDb').textContent)), 'the OUT meter', 10000);
    await shot(page, 'levels');
    // The latency fixture has no window of its own.
    await page.click('#slots li:nth-child(1) .win');
    await s.until(async () => (await page.evaluate(() => document.getElementById('errorText').textContent)) === 'This plugin has no window of its own.', 'the refusal', 10000);
    // Remove.
    await page.click('#slots li:nth-child(1) .more');
    await page.click('#slots li:nth-child(1) .tray button:nth-child(4)');
    await s.until(async () => (await names()).length === 1, 'the removal', 10000);
    await shot(page, 'removed');
    // Closing the editor in the middle of a comparison against the bypassed rack
    // leaves the rack playing, unbypassed.
    const bypassed = await page.evaluate(() => new Promise((resolve) => {
        const b = window.__JUCE__.backend;
        b.addEventListener('__juce__complete', (e) => { if (e.promiseId === 900001) resolve(e.result); });
        b.emitEvent('__juce__invoke', { name: 'compareTrim', params: [3, true, true], resultId: 900001 });
    }));
    assert.equal(bypassed.rack_bypassed, true);
    host.child.stdin.write('close-editor\n');
    await s.until(() => !fs.existsSync(host.urlFile), 'the URL file removed', 10000);
    host.child.stdin.write('open-editor\n');
    const again = await s.until(() => fs.existsSync(host.urlFile) && fs.readFileSync(host.urlFile, 'utf8').trim(), 'the new URL', 30000);
    await page.goto(again);
    const chain = await page.evaluate(() => new Promise((resolve) => {
        const b = window.__JUCE__.backend;
        b.addEventListener('__juce__complete', (e) => { if (e.promiseId === 900002) resolve(e.result); });
        b.emitEvent('__juce__invoke', { name: 'state', params: [-1], resultId: 900002 });
    }));
    assert.equal(chain.chain.rack_bypassed, false);
});

test('a missing plug-in gives the amber restore line', { skip }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivane-missing-'));
    const copy = path.join(dir, 'DorvelFixtureGain.vst3');
    fs.cpSync(path.join(fixtures, 'DorvelFixtureGain.vst3'), copy, { recursive: true });
    const project = path.join(dir, 'project.state');
    // Make a project holding the copy, then remove the copy and open the project with the editor.
    await new Promise((resolve, reject) => {
        const p = spawn(hostBinary, ['--chain', copy, '--seconds', '0.2', '--save-state', project], { env: Object.assign({}, process.env, { DORVEL_NO_HUB: '1', DORVEL_DATA_DIR: dir }) });
        p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('host exit ' + code))));
    });
    fs.rmSync(copy, { recursive: true, force: true });
    const urlFile = path.join(dir, 'page-url');
    const child = spawn('xvfb-run', ['-a', hostBinary, '--editor', '--hold', '--seconds', '1', '--load-state', project],
                        { env: Object.assign({}, process.env, { DORVEL_PAGE_URL_FILE: urlFile, DORVEL_DATA_DIR: dir, DORVEL_NO_HUB: '1' }), stdio: ['pipe', 'ignore', 'ignore'] });
    t.after(() => { child.stdin.end(); });
    const url = await s.until(() => fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim(), 'the page URL', 60000);
    const b = await s.browser();
    const context = await b.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(url);
    await s.until(() => page.evaluate(() => document.getElementById('restore').classList.contains('amber')), 'the amber line', 20000);
    await s.shooter(t.name)(page, 'restore');
});
