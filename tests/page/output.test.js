// The output card, the meters and the knob against a scripted rack: one
// chain_edit per gesture, the pointer-only detent, double-click reset, the guard
// line, meter ballistics and painting, the loop that stops at rest, canvases at
// box times the pixel ratio, the compact card and reduced motion.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
s.scriptedSuite((server) => { srv = server; });

const val = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('gain slider: set from the chain, one chain_edit per gesture, detent only with the pointer, double-click reset', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ chain: { output_gain_db: -60, pan: -0.5 } });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await page.evaluate(() => document.getElementById('gain').value), '0');
        assert.equal(await val(page, 'gainVal'), '\u221260.0 dB');
        assert.equal(await val(page, 'panVal'), 'L 50%');
        assert.equal(await page.evaluate(() => document.getElementById('gain').getAttribute('aria-valuetext')), '\u221260.0 dB');
        // A drag: many movements, one write at the release, the focus given up.
        const box = await page.locator('#gain').boundingBox();
        const x = (steps) => box.x + 6 + (box.width - 12) * steps / 400;
        await page.mouse.move(x(0), box.y + box.height / 2);
        await page.mouse.down();
        for (const st of [50, 120, 180, 200]) await page.mouse.move(x(st), box.y + box.height / 2, { steps: 3 });
        await page.mouse.up();
        await s.settleCalls(page);
        const writes = srv.toolCalls('chain_edit');
        assert.equal(writes.length, 1);
        const db = writes[0].params[1].output_gain_db;
        assert.ok(db > -12 && db < -6, String(db));
        assert.notEqual(await page.evaluate(() => document.activeElement.id), 'gain');
        await shot(page, 'dragged');
        // Dragged to within half a decibel of 0 with the pointer: rests on 0.
        await page.mouse.move(x(200), box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(x(303), box.y + box.height / 2, { steps: 4 });
        assert.equal(await val(page, 'gainVal'), '0.0 dB');
        await page.mouse.up();
        await s.settleCalls(page);
        assert.equal(srv.toolCalls('chain_edit').slice(-1)[0].params[1].output_gain_db, 0);
        // The keyboard is left alone: 303 steps is +0.4 dB.
        await page.evaluate(() => { const g = document.getElementById('gain'); g.value = '302'; });
        await page.focus('#gain');
        await page.keyboard.press('ArrowRight');
        await s.settleCalls(page);
        assert.equal(await val(page, 'gainVal'), '+0.4 dB');
        assert.equal(srv.toolCalls('chain_edit').slice(-1)[0].params[1].output_gain_db, 0.4);
        // Double click resets to 0 dB and writes it.
        await page.dblclick('#pan');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('chain_edit').slice(-1)[0].params[1], { pan: 0 });
        // A focused slider is not moved by a poll.
        srv.rack.snapshot = s.snapshot({ chain: { output_gain_db: 0.4 } });
        await s.advance(page, 500);
        await page.focus('#gain');
        srv.rack.snapshot = s.snapshot({ chain: { output_gain_db: 6 } });
        await s.advance(page, 500);
        assert.equal(await val(page, 'gainVal'), '+0.4 dB');
        await page.focus('#name');
        await s.advance(page, 500);
        assert.equal(await val(page, 'gainVal'), '+6.0 dB');
    } finally { await page.closeAll(); }
});

test('a click on the gain rail writes its position once; a double click writes only the reset', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ chain: { output_gain_db: -3 } });
    srv.rack.tools.chain_edit = (args) => { srv.rack.snapshot.chain.output_gain_db = args.output_gain_db; return { ok: true, result: {} }; };
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const box = await page.locator('#gain').boundingBox();
        const at = (steps) => [box.x + 6 + (box.width - 12) * steps / 400, box.y + box.height / 2];
        const writes = () => srv.toolCalls('chain_edit').map((c) => c.params[1]);
        // Double clicks at two places: neither place is ever written, only the reset.
        for (const steps of [100, 380]) {
            srv.calls.length = 0;
            await page.mouse.dblclick(...at(steps));
            await s.advance(page, 1500, 100);
            assert.deepEqual(writes(), [{ output_gain_db: 0 }], 'double click at ' + steps);
            assert.equal(await val(page, 'gainVal'), '0.0 dB');
        }
        await shot(page, 'reset');
        // One click: its position, once, after the time a second click would have had.
        srv.calls.length = 0;
        await page.mouse.click(...at(100));
        await s.settleCalls(page);
        assert.deepEqual(writes(), []);
        await s.advance(page, 1500, 100);
        assert.equal(writes().length, 1);
        assert.ok(writes()[0].output_gain_db < -24 && writes()[0].output_gain_db > -36, String(writes()[0].output_gain_db));
        await shot(page, 'clicked');
    } finally { await page.closeAll(); }
});

test('guard line reads the rounded magnitude of the trim, whatever its sign', async () => {
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        for (const trim of [-3.6, 3.6]) {
            srv.rack.snapshot = s.snapshot({ chain: { guard: { active: true, trim_db: trim } } });
            await s.advance(page, 500);
            assert.equal(await val(page, 'guardText'), 'Output trimmed \u22124 dB');
        }
        srv.rack.snapshot = s.snapshot({ chain: { guard: { active: false, trim_db: -3 } } });
        await s.advance(page, 500);
        assert.equal(await page.evaluate(() => document.getElementById('guard').hidden), true);
    } finally { await page.closeAll(); }
});

test('meters: a hot peak paints red and holds 1.4 s, falls at 11 dB a second, and once at rest nothing is painted', async (t) => {
    const shot = s.shooter(t.name);
    const page = await s.openPage(srv, { dpr: 2 });
    try {
        await s.polled(page, srv, 1);
        await s.advance(page, 300);
        // Canvases at their box times the pixel ratio.
        const size = await page.evaluate(() => { const c = document.getElementById('inMeter'); const b = c.getBoundingClientRect(); return [c.width, Math.round(b.width * 2), c.height, Math.round(b.height * 2)]; });
        assert.equal(size[0], size[1]);
        assert.equal(size[2], size[3]);
        srv.rack.snapshot = s.snapshot({ meters: { in_peak_db: -0.5, out_peak_db: -120 } });
        await s.advance(page, 200);
        srv.rack.snapshot = s.snapshot();
        await s.advance(page, 100);
        assert.match(await val(page, 'inDb'), /^\u22120\.[56]$/);
        assert.equal(await page.evaluate(() => document.getElementById('inDb').classList.contains('hot')), true);
        const red = await page.evaluate(() => { const c = document.getElementById('inMeter'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] < 120 && d[i + 2] < 110) n++; return n; });
        assert.ok(red > 0, 'red pixels: ' + red);
        await shot(page, 'hot');
        // The bar reaches the floor within about a quarter second; the hold waits.
        await s.advance(page, 400);
        let m = (await page.evaluate(() => window.sonivanePage.meters()))[0];
        assert.equal(m.value, -120);
        assert.ok(Math.abs(m.hold - -0.5) < 0.15, String(m.hold));
        await s.advance(page, 1500);
        m = (await page.evaluate(() => window.sonivanePage.meters()))[0];
        assert.ok(m.hold < -1 && m.hold > -12, String(m.hold));
        await s.advance(page, 6000);
        m = (await page.evaluate(() => window.sonivanePage.meters()))[0];
        assert.deepEqual([m.value, m.hold], [-120, -120]);
        assert.equal(await val(page, 'inDb'), '\u2212\u221e');
        const draws = await page.evaluate(() => window.__draws);
        await s.advance(page, 2000);
        assert.equal(await page.evaluate(() => window.__draws), draws, 'nothing painted at rest');
    } finally { await page.closeAll(); }
});

test('compact card folds to its head and unfolds with its button; the chain view switch', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A' }], chain: { output_gain_db: -3, guard: { active: true, trim_db: -2 } } });
    const page = await s.openPage(srv, { viewport: { width: 760, height: 560 } });
    try {
        await s.polled(page, srv, 1);
        await page.click('#showChain');
        assert.equal(await page.evaluate(() => document.body.classList.contains('chain-view')), true);
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.sliders')).display), 'none');
        assert.equal(await page.evaluate(() => document.getElementById('guard').hidden), false);
        assert.equal(await val(page, 'outMoreVal'), '\u22123.0 dB');
        await shot(page, 'folded');
        await page.click('#outMore');
        assert.equal(await page.evaluate(() => document.getElementById('outMore').getAttribute('aria-expanded')), 'true');
        assert.notEqual(await page.evaluate(() => getComputedStyle(document.querySelector('.sliders')).display), 'none');
        await shot(page, 'unfolded');
        await page.click('#showChat');
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('chatPanel')).display), 'flex');
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#welcome .vane')).display), 'none');
        await shot(page, 'chat');
    } finally { await page.closeAll(); }
});

test('the knob: still at rest, swinging while a turn applies, jumping to its targets with reduced motion', async (t) => {
    const shot = s.shooter(t.name);
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await s.advance(page, 1500);
        const rest = await page.evaluate(() => window.__draws);
        await s.advance(page, 1000);
        assert.equal(await page.evaluate(() => window.__draws), rest, 'one still frame at rest');
        srv.rack.snapshot = s.snapshot({ chat: { available: true, busy: true, phase: 'applying', rev: 2, messages: [] } });
        await s.advance(page, 1200);
        const v = await page.evaluate(() => window.sonivanePage.vane());
        assert.equal(v.phase, 'applying');
        assert.notEqual(Math.round(v.angle), 40);
        assert.ok(await page.evaluate(() => window.__draws) > rest);
        assert.equal(await page.evaluate(() => document.getElementById('brand').classList.contains('swing')), true);
        await shot(page, 'applying');
    } finally { await page.closeAll(); }
    const calm = await s.openPage(srv, { reducedMotion: true });
    try {
        srv.rack.snapshot = s.snapshot({ chat: { available: true, busy: true, phase: 'applying', rev: 3, messages: [] } });
        await s.polled(calm, srv, 1);
        await s.advance(calm, 1000);
        const v = await calm.evaluate(() => window.sonivanePage.vane());
        assert.deepEqual([v.phase, v.angle], [null, 40]);
        assert.equal(await calm.evaluate(() => document.getElementById('brand').classList.contains('swing')), false);
    } finally { await calm.closeAll(); }
});

test('canvases are sized to their box times the pixel ratio, at most 2', async () => {
    for (const [dpr, used] of [[1, 1], [1.5, 1.5], [3, 2]]) {
        const page = await s.openPage(srv, { dpr });
        try {
            await s.polled(page, srv, 1);
            await s.advance(page, 100);
            const [w, box, dw, dbox] = await page.evaluate(() => {
                const c = document.getElementById('outMeter'), d = document.getElementById('dial');
                return [c.width, c.getBoundingClientRect().width, d.width, d.getBoundingClientRect().width];
            });
            assert.equal(w, Math.round(box * used), 'meter at ' + dpr);
            assert.equal(dw, Math.round(dbox * used), 'knob at ' + dpr);
        } finally { await page.closeAll(); }
    }
});
