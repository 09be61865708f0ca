// End to end: a whole session in the real rack's editor (the stand-in host under
// Xvfb, its page server, the page in Chromium, a loopback stand-in for the hosted
// assistant service): a scan and a plug-in added from the picker, a rack preset
// saved twice and loaded back, toolbar undo and redo, Original against a -6 dB
// rack, and a turn whose change is heard as Previous and Current. The natives
// the page sends are recorded from its POST /__juce__/invoke requests.
// ctest runs it only when DORVEL_PAGE_SESSION_TESTS is on (label page, plain build).
//   node --test tests/page/session.e2e.js  with SONIVANE_HOST, SONIVANE_SCANNER and SONIVANE_FIXTURES set
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const s = require('./support');

const hostBinary = process.env.SONIVANE_HOST;
const scanner = process.env.SONIVANE_SCANNER;
const fixtures = process.env.SONIVANE_FIXTURES;
const skip = !hostBinary || !fixtures || !scanner ? 'SONIVANE_HOST, SONIVANE_SCANNER and SONIVANE_FIXTURES name the host, the scanner and the fixture bundles' : false;
const GAIN = 'Dorvel Fixture Gain';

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

async function startHost(t, service, editor) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivane-session-'));
    const home = path.join(dir, 'home');
    fs.mkdirSync(path.join(home, '.vst3'), { recursive: true });
    for (const name of ['DorvelFixtureGain.vst3', 'DorvelFixtureLatency.vst3']) fs.symlinkSync(path.join(fixtures, name), path.join(home, '.vst3', name));
    const presets = path.join(dir, 'presets');
    fs.mkdirSync(presets);
    const config = path.join(dir, 'chat.json');
    fs.writeFileSync(config, JSON.stringify({ engine: 'hosted', endpoint: 'http://127.0.0.1:' + service.port, access_token: 'test-token', allow_local_http: true }));
    const urlFile = path.join(dir, 'page-url');
    const env = Object.assign({}, process.env, {
        HOME: home, DORVEL_PAGE_URL_FILE: urlFile, DORVEL_DATA_DIR: path.join(dir, 'data'), DORVEL_RACK_PRESET_DIR: presets,
        DORVEL_SCANNER_PATH: scanner, DORVEL_CHAT_CONFIG: config, DORVEL_HUB_DIR: path.join(dir, 'hubs'), DORVEL_DEV_UI_HUB: editor ? '' : '1',
    });
    delete env.DORVEL_NO_HUB;
    delete env.DORVEL_HUB_FILE;
    const args = ['--hold', '--signal', 'sine', '--freq', '440', '--level', '-12', '--seconds', '2'];
    const child = editor ? spawn('xvfb-run', ['-a', hostBinary, '--editor'].concat(args), { env, stdio: ['pipe', 'pipe', 'pipe'] })
                         : spawn(hostBinary, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    t.after(() => { child.stdin.end(); return new Promise((r) => { child.once('exit', r); setTimeout(() => { child.kill(); r(); }, 10000); }); });
    if (!editor) return { child, hubFile: path.join(dir, 'hubs', 'hub-' + child.pid + '.json'), output: () => out };
    await s.until(() => /editor: \d+x\d+/.test(out), 'the editor line', 60000).catch((e) => { throw new Error(e.message + ': ' + out); });
    const url = await s.until(() => fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim(), 'the page URL', 30000);
    return { child, url, output: () => out };
}

// One connection to the host's session hub, its requests matched to their
// answers by id, all for the one rack it holds.
async function connectHub(host) {
    const net = require('node:net');
    const found = await s.until(() => {
        try {
            const ad = JSON.parse(fs.readFileSync(host.hubFile, 'utf8'));
            return ad.port && ad.token ? ad : null;
        } catch (e) { return null; }
    }, 'the discovery file: ' + host.output(), 60000);
    const sock = net.createConnection({ host: '127.0.0.1', port: found.port });
    await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
    const waiting = new Map();
    let pending = '', nextId = 0;
    sock.on('data', (d) => {
        pending += d;
        let at;
        while ((at = pending.indexOf('\n')) >= 0) {
            const line = pending.slice(0, at);
            pending = pending.slice(at + 1);
            const reply = JSON.parse(line);
            const settle = waiting.get(reply.id);
            waiting.delete(reply.id);
            if (settle) { delete reply.id; settle(reply); }
        }
    });
    const raw = (tool, extra) => new Promise((resolve) => {
        const id = ++nextId;
        waiting.set(id, resolve);
        sock.write(JSON.stringify(Object.assign({ token: found.token, tool, id }, extra)) + '\n');
    });
    const instance = await s.until(async () => {
        const listed = await raw('hub.instances', {});
        return listed.ok && listed.result.instances.length === 1 ? listed.result.instances[0].id : null;
    }, 'the rack in the hub', 30000);
    return { call: (tool, args) => raw(tool, { instance, args }), close: () => sock.destroy() };
}

// Every native the page calls, with its answer, in order.
function recordNatives(page) {
    const log = [];
    page.on('response', async (response) => {
        const req = response.request();
        if (req.method() !== 'POST' || !/\/__juce__\/invoke$/.test(new URL(req.url()).pathname)) return;
        let sent = null, answer = null;
        try { sent = req.postDataJSON(); } catch (e) { sent = null; }
        try { answer = (await response.json()).result; } catch (e) { answer = null; }
        if (sent && sent.name !== 'state') log.push({ name: sent.name, params: sent.params, answer });
    });
    return log;
}
const since = (log, n) => log.slice(n).map((c) => (c.name === 'call' ? c.params[0] + ' ' + JSON.stringify(c.params[1]) : c.name + ' ' + JSON.stringify(c.params)));
const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('a whole session in the editor: scan, add, preset, undo and redo, Original, a turn heard as Previous and Current', { skip, timeout: 420000 }, async (t) => {
    const shot = s.shooter(t.name);
    const service = await startService();
    t.after(() => service.close());
    const host = await startHost(t, service, true);
    const b = await s.browser();
    const context = await b.newContext({ viewport: { width: 1100, height: 700 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const natives = recordNatives(page);
    await page.goto(host.url);
    await session(page, shot, natives, service, true);
});

// The same session without a window: the page served here with its bridge
// carried to the rack's development route of the session hub ("ui.state",
// "ui.call", "ui.chat_send"). That route has no comparison trim, so Original
// takes the rack's bypass through chain_edit, as on a rack without the trim.
test('a whole session through the hub: scan, add, preset, undo and redo, Original, a turn heard as Previous and Current', { skip, timeout: 420000 }, async (t) => {
    const shot = s.shooter(t.name);
    const service = await startService();
    t.after(() => service.close());
    const host = await startHost(t, service, false);
    const hub = await connectHub(host);
    t.after(() => hub.close());
    const srv = await s.startServer();
    t.after(() => srv.close());
    const natives = [];
    const forward = (name, make) => async (params) => {
        const answer = await make(params);
        if (name !== 'state') natives.push({ name, params, answer });
        return answer;
    };
    srv.natives.state = forward('state', async () => { const r = await hub.call('ui.state', {}); return r.ok ? r.result : r; });
    srv.natives.call = forward('call', (p) => hub.call('ui.call', { tool: p[0], args: p[1] }));
    srv.natives.chatSend = forward('chatSend', (p) => hub.call('ui.chat_send', { text: p[0] }));
    srv.natives.compareTrim = forward('compareTrim', (p) => ({ ok: true, result: 0 }));
    srv.natives.compareDuck = forward('compareDuck', () => ({ ok: true, result: null }));
    srv.natives.chatDiagnostics = forward('chatDiagnostics', () => ({ ok: true, result: {} }));
    const b = await s.browser();
    const context = await b.newContext({ viewport: { width: 1100, height: 700 } });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(srv.url);
    await session(page, shot, natives, service, false);
});

async function session(page, takeShot, natives, service, editor) {
    const shot = async (p, what) => { process.stderr.write('session step: ' + what + '\n'); await takeShot(p, what); };
    await s.until(() => page.evaluate(() => !!window.sonivanePage), 'the page', 20000);
    // The picker scans (by itself on an empty list, or on request) and lists the fixtures.
    await page.click('#add');
    await s.until(async () => (await page.evaluate(() => document.querySelectorAll('#results .prow').length)) === 0
        && /Scan/.test(await $text(page, 'rescan')), 'the drawer', 20000);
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
        if (round === 0) await s.until(() => page.evaluate(() => document.getElementById('savePanel').hidden), 'the first save', 10000);
    }
    await s.until(() => page.evaluate(() => !document.getElementById('overwrite').hidden), 'the overwrite offer', 10000);
    assert.equal(await $text(page, 'saveError'), 'A preset called \u201cSession rack\u201d already exists.');
    await shot(page, 'overwrite-offer');
    await page.click('#overwrite');
    await s.until(() => page.evaluate(() => document.getElementById('savePanel').hidden), 'the overwrite', 10000);
    await page.click('#presetToggle');
    await s.until(async () => (await page.evaluate(() => Array.from(document.querySelectorAll('#presetList button')).map((n) => n.textContent))).includes('Session rack'), 'the preset listed', 10000);
    await page.click('#presetList button');
    await page.click('#presetLoad');
    await s.until(async () => (await $text(page, 'errorText')) === 'Loaded \u201cSession rack\u201d. Undo brings the old chain back.', 'the loaded note', 20000);
    await shot(page, 'preset-loaded');

    // Toolbar undo and redo.
    await s.until(() => page.evaluate(() => !document.getElementById('undo').disabled), 'undo enabled', 10000);
    await page.click('#undo');
    await s.until(async () => /^Undone: /.test(await $text(page, 'errorText')), 'the undo note', 10000);
    await s.until(() => page.evaluate(() => !document.getElementById('redo').disabled), 'redo enabled', 10000);
    await page.click('#redo');
    await s.until(async () => /^Redone: /.test(await $text(page, 'errorText')), 'the redo note', 10000);
    await s.until(async () => (await names()).join() === GAIN, 'the chain back', 10000);
    await shot(page, 'undo-redo');

    // -6 dB output gain; Original bypasses the real rack with a trim of -6.0 and
    // the OUT meter keeps its level.
    await page.evaluate(() => { const g = document.getElementById('gain'); g.value = String(window.sonivanePage.gainToSteps(-6)); g.dispatchEvent(new Event('change')); });
    await s.until(async () => /output gain -6\.0 dB/.test(await $text(page, 'activityText')), 'the gain change', 10000);
    await page.waitForTimeout(2500);
    const outBefore = await page.evaluate(() => window.sonivanePage.meters()[1].value);
    let n = natives.length;
    await page.click('#cmpOriginal');
    await s.until(() => page.evaluate(() => !document.getElementById('compareBar').hidden), 'the comparison bar', 30000);
    const trim = natives.slice(n).find((c) => c.name === 'compareTrim');
    const capture = natives.slice(n).find((c) => c.name === 'call' && c.params[0] === 'measure');
    assert.deepEqual(trim.params, [-6, true, true], JSON.stringify(capture && capture.answer).slice(0, 600));
    if (editor) {
        assert.equal(trim.answer.rack_bypassed, true);
        await page.waitForTimeout(1500);
        const outAfter = await page.evaluate(() => window.sonivanePage.meters()[1].value);
        assert.ok(Math.abs(outAfter - outBefore) < 1.5, outBefore + ' then ' + outAfter);
    } else {
        // Without the trim native the rack's bypass is switched with chain_edit.
        const edit = natives.slice(n).find((c) => c.name === 'call' && c.params[0] === 'chain_edit');
        assert.deepEqual(edit.params[1], { rack_bypass: true });
        assert.equal(edit.answer.result.rack_bypassed, true);
    }
    await shot(page, 'original');
    await page.click('#compareBack');
    await s.until(() => page.evaluate(() => document.getElementById('compareBar').hidden), 'back to Current', 10000);

    // A turn of the stand-in service sets the fixture's gain: its change table shows.
    await page.fill('#chatInput', 'a little quieter');
    await page.press('#chatInput', 'Enter');
    await s.until(async () => (await page.evaluate(() => document.querySelectorAll('#thread .changes tr').length)) === 1, 'the change table', 60000);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#thread .changes td')).map((td) => td.textContent)),
                     [GAIN, 'Gain', '0.0 dB \u2192 -3.0 dB\u22123.0 dB']);
    assert.ok(service.seen.some((r) => /\/result$/.test(r.path) && r.body.commandId === 'c2' && r.body.result.ok === true));
    await shot(page, 'turn');
    // Previous undoes it in the real rack inside a dip; Current redoes it.
    await s.until(() => page.evaluate(() => !document.getElementById('cmpPrevious').disabled), 'Previous offered', 20000);
    n = natives.length;
    await page.click('#cmpPrevious');
    await s.until(() => page.evaluate(() => document.getElementById('cmpPrevious').getAttribute('aria-pressed') === 'true'), 'Previous heard', 30000);
    let seq = since(natives, n);
    const undoAt = seq.findIndex((x) => /^undo \{"expect_step":\d+\}$/.test(x));
    assert.ok(undoAt > 0, seq.join('\n'));
    assert.equal(seq[undoAt - 1], 'compareDuck [true]');
    assert.equal(seq[undoAt + 1], 'compareDuck [false]');
    assert.equal(natives.slice(n)[undoAt].answer.ok, true);
    await shot(page, 'previous');
    n = natives.length;
    await page.click('#cmpCurrent');
    await s.until(() => page.evaluate(() => document.getElementById('cmpCurrent').getAttribute('aria-pressed') === 'true'), 'Current heard', 30000);
    seq = since(natives, n);
    const redoAt = seq.findIndex((x) => /^redo \{"expect_step":\d+\}$/.test(x));
    assert.ok(redoAt > 0, seq.join('\n'));
    assert.equal(natives.slice(n)[redoAt].answer.ok, true);
    await shot(page, 'current');
}
