// End to end: a whole session in the real rack's editor (the stand-in host under
// Xvfb, its page server, the page in Chromium, a loopback stand-in for the hosted
// assistant service): a scan and a plug-in added from the picker, a rack preset
// saved twice and loaded back, toolbar undo and redo, Original against a -6 dB
// rack, and a turn whose change is heard as Previous and Current. The natives
// the page sends are recorded from its POST /__juce__/invoke requests. Run on a
// display of its own:
//   SONIVANE_HOST=<sonivane_host> SONIVANE_SCANNER=<dorvel_scanner> SONIVANE_FIXTURES=<fixture VST3 folder> \
//       xvfb-run -a -s "-screen 0 1280x800x24" node --test tests/page/session.e2e.js
// Screenshots (the page, and the X screen with the editor) go to
// $SONIVANE_PAGE_SHOTS/<test>/ after each step.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const s = require('./support');
const { hostBinary, startHost, screenShot, openPage } = require('./editor-host');

const scanner = process.env.SONIVANE_SCANNER;
const fixtures = process.env.SONIVANE_FIXTURES;
const skip = !hostBinary || !fixtures || !scanner ? 'SONIVANE_HOST, SONIVANE_SCANNER and SONIVANE_FIXTURES name the host, the scanner and the fixture bundles'
           : !process.env.DISPLAY ? 'the editor needs an X display (run under xvfb-run)' : false;
const GAIN = 'Dorvel Fixture Gain';

test.after(() => s.closeBrowser());

// The hosted service's part of one turn: read the rack, lower the fixture's gain
// by 3 dB at the revision it read, then answer with the change.
function startService() {
    const seen = [];
    let revision = null;
    const run = (over) => Object.assign({ runId: 'run-1' }, over);
    const server = http.createServer((req, res) => {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
            let msg = {};
            try { msg = JSON.parse(body || '{}'); } catch (e) { msg = {}; }
            seen.push({ path: req.url, body: msg });
            let answer;
            if (req.url === '/v1/runs') {
                answer = run({ state: 'tool', phase: 'reading_rack', command: { id: 'c1', name: 'chain_state', args: {} } });
            } else if (/\/result$/.test(req.url) && msg.commandId === 'c1') {
                revision = msg.result && msg.result.result ? msg.result.result.revision : 0;
                answer = run({ state: 'tool', phase: 'applying:' + GAIN,
                               command: { id: 'c2', name: 'set_params', args: { slot: 0, params: { Gain: -3 }, expect_revision: revision } } });
            } else if (/\/result$/.test(req.url)) {
                answer = run({ state: 'done', status: 'completed', sessionId: 's-1', verification: 'verified',
                               text: 'I lowered the gain by 3 dB.\n\n\u2192 A bit more',
                               changes: [{ kind: 'param', slot: 0, plugin: GAIN, param: 'Gain', from: '0.0 dB', to: '-3.0 dB' }],
                               measured: { level_db: -3 } });
            } else if (/\/poll$/.test(req.url)) {
                answer = run({ state: 'running', phase: 'thinking' });
            } else if (/\/cancel$/.test(req.url)) {
                answer = run({ state: 'cancelled', changed: 'none' });
            } else {
                res.writeHead(404); res.end(); return;
            }
            res.writeHead(200, { 'Content-Type': 'application/json' });
            res.end(JSON.stringify(answer));
        });
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, seen, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) })));
}

// The rack in the editor of the stand-in host, playing a -12 dBFS sine, with the
// two fixtures where the scanner looks (~/.vst3), its own presets and data, and
// the stand-in service as its hosted assistant.
function startSessionHost(t, service) {
    return startHost(t, ['--signal', 'sine', '--freq', '440', '--level', '-12', '--seconds', '2'], (dir) => {
        const home = path.join(dir, 'home');
        fs.mkdirSync(path.join(home, '.vst3'), { recursive: true });
        for (const name of ['DorvelFixtureGain.vst3', 'DorvelFixtureLatency.vst3']) fs.symlinkSync(path.join(fixtures, name), path.join(home, '.vst3', name));
        const presets = path.join(dir, 'presets');
        fs.mkdirSync(presets);
        const config = path.join(dir, 'chat.json');
        fs.writeFileSync(config, JSON.stringify({ engine: 'hosted', endpoint: 'http://127.0.0.1:' + service.port, access_token: 'test-token', allow_local_http: true }));
        // The chat needs the rack registered with the session hub (in a folder of its own).
        return { HOME: home, DORVEL_DATA_DIR: path.join(dir, 'data'), DORVEL_RACK_PRESET_DIR: presets,
                 DORVEL_SCANNER_PATH: scanner, DORVEL_CHAT_CONFIG: config,
                 DORVEL_NO_HUB: null, DORVEL_HUB_FILE: null, DORVEL_HUB_DIR: path.join(dir, 'hubs') };
    });
}

// Every native the page calls, in the order it sent them; each answer is filled
// in when it comes. Polls of `state` are only counted (`pollsSent`, and `polled`
// once answered); the rack's output peak each answer carries goes to `outPeaks`
// with the count of polls sent before that one.
function recordNatives(page) {
    const log = [];
    const isInvoke = (req) => req.method() === 'POST' && /\/__juce__\/invoke$/.test(new URL(req.url()).pathname);
    const entries = new WeakMap();
    const polls = new WeakMap();
    log.polled = 0;
    log.pollsSent = 0;
    log.outPeaks = [];
    page.on('request', (req) => {
        if (!isInvoke(req)) return;
        let sent = null;
        try { sent = req.postDataJSON(); } catch (e) { sent = null; }
        if (!sent) return;
        if (sent.name === 'state') { polls.set(req, log.pollsSent++); return; }
        const entry = { name: sent.name, params: sent.params, answer: undefined };
        entries.set(req, entry);
        log.push(entry);
    });
    page.on('response', async (response) => {
        if (polls.has(response.request())) {
            const sent = polls.get(response.request());
            log.polled += 1;
            try {
                const meters = (await response.json()).result.meters;
                if (meters && typeof meters.out_peak_db === 'number') log.outPeaks.push({ sent, db: meters.out_peak_db });
            } catch (e) { /* an answer without meters */ }
            return;
        }
        const entry = entries.get(response.request());
        if (!entry) return;
        try { entry.answer = (await response.json()).result; } catch (e) { entry.answer = null; }
    });
    return log;
}
const since = (log, n) => log.slice(n).map((c) => (c.name === 'call' ? c.params[0] + ' ' + JSON.stringify(c.params[1]) : c.name + ' ' + JSON.stringify(c.params)));
const answerOf = async (entry) => { await s.until(() => entry.answer !== undefined, 'the answer to ' + entry.name, 30000); return entry.answer || {}; };
const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('a whole session in the editor: scan, add, preset, undo and redo, Original, a turn heard as Previous and Current', { skip, timeout: 420000 }, async (t) => {
    const service = await startService();
    t.after(() => service.close());
    const host = await startSessionHost(t, service);
    const page = await openPage(t, null, { width: 1100, height: 700 });
    const natives = recordNatives(page);
    await page.goto(host.url);
    await session(t.name, page, natives, service);
    assert.deepEqual(page.errors, []);
});

async function session(testName, page, natives, service) {
    // Each step leaves the page as Chromium shows it and the editor's own view of
    // the same rack on the X screen.
    const takeShot = s.shooter(testName);
    let step = 0;
    const shot = async (p, what) => {
        step += 1;
        await takeShot(p, what);
        await screenShot(testName, String(step).padStart(2, '0') + '-' + what + '-editor');
    };
    await s.until(() => page.evaluate(() => !!window.sonivanePage), 'the page', 30000);
    // The picker scans (by itself on an empty list, or on request) and lists the fixtures.
    await page.click('#add');
    // The drawer's own scan may already have listed the fixtures by the time it is seen open.
    await s.until(() => page.evaluate(() => !document.getElementById('library').hidden), 'the drawer', 30000);
    if (!natives.some((c) => c.name === 'call' && c.params[0] === 'scan_plugins' && c.params[1].rescan === true)) await page.click('#rescan');
    const listed = () => page.evaluate(() => Array.from(document.querySelectorAll('#results .prow .pn')).map((n) => n.textContent));
    await s.until(async () => (await listed()).includes(GAIN), 'the fixtures listed after the scan', 120000)
        .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(natives.filter((c) => c.name === 'call')).slice(0, 3000)); });
    assert.ok((await listed()).includes('Dorvel Fixture Latency'));
    await shot(page, 'scanned');
    await page.fill('#search', 'fixture gain');
    await page.press('#search', 'Enter');
    const names = () => page.evaluate(() => Array.from(document.querySelectorAll('#slots .nm')).map((n) => n.textContent));
    await s.until(async () => (await names()).join() === GAIN, 'the plug-in loaded into the rack', 30000);
    assert.equal(await page.evaluate(() => document.getElementById('library').hidden), true);
    await shot(page, 'added');

    // A rack preset saved twice offers Overwrite, then loads back with its note.
    for (let round = 0; round < 2; round++) {
        await page.click('#presetToggle');
        await page.click('#presetSave');
        await page.fill('#saveName', 'Session rack');
        await page.press('#saveName', 'Enter');
        if (round === 0) await s.until(() => page.evaluate(() => document.getElementById('savePanel').hidden), 'the first save', 30000);
    }
    await s.until(() => page.evaluate(() => !document.getElementById('overwrite').hidden), 'the overwrite offer', 30000);
    assert.equal(await $text(page, 'saveError'), 'A preset called \u201cSession rack\u201d already exists.');
    await shot(page, 'overwrite-offer');
    await page.click('#overwrite');
    await s.until(() => page.evaluate(() => document.getElementById('savePanel').hidden), 'the overwrite', 30000);
    await page.click('#presetToggle');
    await s.until(async () => (await page.evaluate(() => Array.from(document.querySelectorAll('#presetList button')).map((n) => n.textContent))).includes('Session rack'), 'the preset listed', 30000);
    await page.click('#presetList button');
    await page.click('#presetLoad');
    await s.until(async () => (await $text(page, 'errorText')) === 'Loaded \u201cSession rack\u201d. Undo brings the old chain back.', 'the loaded note', 30000);
    await shot(page, 'preset-loaded');

    // Toolbar undo and redo.
    await s.until(() => page.evaluate(() => !document.getElementById('undo').disabled), 'undo enabled', 30000);
    await page.click('#undo');
    await s.until(async () => /^Undone: /.test(await $text(page, 'errorText')), 'the undo note', 30000);
    await s.until(() => page.evaluate(() => !document.getElementById('redo').disabled), 'redo enabled', 30000);
    await page.click('#redo');
    await s.until(async () => /^Redone: /.test(await $text(page, 'errorText')), 'the redo note', 30000);
    await s.until(async () => (await names()).join() === GAIN, 'the chain back', 30000);
    await shot(page, 'undo-redo');

    // -6 dB output gain; Original bypasses the real rack with a trim of -6.0 and
    // the OUT meter keeps its level.
    await page.evaluate(() => { const g = document.getElementById('gain'); g.value = String(window.sonivanePage.gainToSteps(-6)); g.dispatchEvent(new Event('change')); });
    await s.until(async () => /output gain -6\.0 dB/.test(await $text(page, 'activityText')), 'the gain change', 30000);
    // The OUT meter settles 6 dB under the -12 dBFS sine.
    const outMeter = () => page.evaluate(() => window.sonivanePage.meters()[1].value);
    const seen = [];
    // The level before the trim is the reading that settled there: a later one of a
    // busy machine can catch the real-time meter swaying.
    let outBefore;
    await s.until(async () => {
        const v = await outMeter();
        seen.push(Math.round(v));
        outBefore = v;
        return Math.abs(v + 18) < 1;
    }, 'the OUT meter at -18', 30000).catch((e) => { throw new Error(e.message + ': ' + seen.slice(-40).join(' ')); });
    let n = natives.length;
    await page.click('#cmpOriginal');
    await s.until(() => page.evaluate(() => !document.getElementById('compareBar').hidden), 'the comparison bar', 30000);
    const trim = await s.until(() => natives.slice(n).find((c) => c.name === 'compareTrim'), 'the trim', 30000);
    const capture = natives.slice(n).find((c) => c.name === 'call' && c.params[0] === 'measure');
    // The capture's answer may still be on its way when the trim is checked.
    assert.deepEqual(trim.params, [-6, true, true], String(JSON.stringify(capture && capture.answer)).slice(0, 600));
    assert.equal((await answerOf(trim)).rack_bypassed, true);
    // The rack's own peaks, as polls sent after the trim read them: each reading
    // holds the blocks played since the poll before it, and one without a block
    // (a busy machine's starved audio thread) reads silence, which says nothing.
    const afterTrim = natives.pollsSent;
    const heard = () => natives.outPeaks.filter((p) => p.sent >= afterTrim && p.db > -100);
    await s.until(() => heard().length >= 4, 'four readings of the rack after the trim', 30000)
        .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(natives.outPeaks.slice(-20))); });
    const outAfter = heard()[heard().length - 1].db;
    // A missing trim would move it by 6 dB; a busy machine's late blocks sway the
    // real-time meter by a dB or two.
    assert.ok(Math.abs(outAfter - outBefore) < 3, outBefore + ' then ' + JSON.stringify(heard()));
    await shot(page, 'original');
    await page.click('#compareBack');
    await s.until(() => page.evaluate(() => document.getElementById('compareBar').hidden), 'back to Current', 30000);

    // A turn of the stand-in service sets the fixture's gain: its change table shows.
    await page.fill('#chatInput', 'a little quieter');
    await page.press('#chatInput', 'Enter');
    await s.until(async () => (await page.evaluate(() => document.querySelectorAll('#thread .changes tr').length)) === 1, 'the change table', 60000);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#thread .changes td')).map((td) => td.textContent)),
                     [GAIN, 'Gain', '0.0 dB \u2192 -3.0 dB\u22123.0 dB']);
    assert.ok(service.seen.some((r) => /\/result$/.test(r.path) && r.body.commandId === 'c2' && r.body.result.ok === true));
    await shot(page, 'turn');
    // Previous undoes it in the real rack inside a dip; Current redoes it.
    await s.until(() => page.evaluate(() => !document.getElementById('cmpPrevious').disabled), 'Previous offered', 30000);
    n = natives.length;
    await page.click('#cmpPrevious');
    await s.until(() => page.evaluate(() => document.getElementById('cmpPrevious').getAttribute('aria-pressed') === 'true'), 'Previous heard', 30000);
    await s.until(() => since(natives, n).includes('compareDuck [false]'), 'the dip ended: ' + since(natives, n).join(' | '), 30000);
    let seq = since(natives, n);
    const undoAt = seq.findIndex((x) => /^undo \{"expect_step":\d+\}$/.test(x));
    assert.ok(undoAt > 0, seq.join('\n'));
    assert.equal(seq[undoAt - 1], 'compareDuck [true]');
    assert.equal(seq[undoAt + 1], 'compareDuck [false]');
    assert.equal((await answerOf(natives[n + undoAt])).ok, true);
    // The step ends with the trim between the two captures and a poll; a click
    // before that end is not taken.
    const matched = await s.until(() => natives.slice(n + undoAt).find((c) => c.name === 'compareTrim'), 'the matching trim', 30000);
    await answerOf(matched);
    const polls = natives.polled;
    await s.until(() => natives.polled > polls + 1, 'a poll after the step', 30000);
    await shot(page, 'previous');
    n = natives.length;
    await page.click('#cmpCurrent');
    await s.until(() => page.evaluate(() => document.getElementById('cmpCurrent').getAttribute('aria-pressed') === 'true'), 'Current heard', 30000);
    await s.until(() => since(natives, n).includes('compareDuck [false]'), 'the dip ended: ' + since(natives, n).join(' | '), 30000);
    seq = since(natives, n);
    const redoAt = seq.findIndex((x) => /^redo \{"expect_step":\d+\}$/.test(x));
    assert.ok(redoAt > 0, seq.join('\n'));
    assert.equal((await answerOf(natives[n + redoAt])).ok, true);
    await shot(page, 'current');
}
