// The listening comparison and the toolbar's undo and redo against a scripted
// rack with an undo stack: the native sequences of Original, Previous and
// Current in order, holds that end when the rack moves, the whole-chain case,
// Revert, the B key and the loudness match.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
// Every page a test opens must end without an uncaught error.
const openPage = s.scriptedSuite((server) => { srv = server; }, { noPageErrors: true });

// A rack with an undo stack of step ids; every write raises the revision. The
// conversation holds one turn whose change lines made the given steps.
function scriptedRack(opts = {}) {
    const rack = {
        revision: 10, undo: (opts.undo || [1, 2]).slice(), redo: [], bypassed: false, trim: 0, refuse: new Set(opts.refuse || []),
        slots: opts.slots || [{ name: 'EQ' }, { name: 'Comp' }], capture: opts.capture === undefined ? { input: { lufs_i: -20 }, output: { lufs_i: -16.56 } } : opts.capture,
        lines: opts.lines || [{ label: 'set_params: EQ', step: 1 }, { label: 'set_params: Comp', step: 2 }],
        answerChanges: opts.answerChanges || [{ kind: 'param', slot: 0, plugin: 'EQ', param: 'Gain', from: '0.0 dB', to: '-2.0 dB' }],
        trimAnswers: opts.trimAnswers !== false, extraActivity: [],
    };
    rack.chain = () => ({ revision: rack.revision, undo_step: rack.undo.length ? rack.undo[rack.undo.length - 1] : 0,
                          redo_step: rack.redo.length ? rack.redo[rack.redo.length - 1] : 0, can_undo: rack.undo.length > 0,
                          can_redo: rack.redo.length > 0, rack_bypassed: rack.bypassed });
    rack.publish = () => {
        const messages = [{ id: 1, role: 'user', text: 'warmer please' }]
            .concat(rack.lines.map((l, i) => ({ id: 2 + i, role: 'tool', text: l.label })))
            .concat([{ id: 20, role: 'ai', text: 'Done.', changes: rack.answerChanges }]);
        const activity = rack.lines.map((l, i) => ({ seq: i + 1, tool: 'set_params', label: l.label, source: 'ai', step: l.step, at_ms: i }))
            .concat(rack.extraActivity);
        srv.rack.snapshot = s.snapshot({ slots: rack.slots, chain: rack.chain(), activity,
                                         chat: { available: true, busy: false, rev: 1, messages }, meters: { in_peak_db: -20, out_peak_db: -20 } });
    };
    const step = (name, from, to, args) => {
        const key = name + ':' + args.expect_step;
        if (rack.refuse.has(key)) return { ok: false, error: 'stale step' };
        if (args.expect_step !== undefined && from[from.length - 1] !== args.expect_step) return { ok: false, error: 'stale step ' + args.expect_step };
        if (!from.length) return { ok: false, error: 'nothing to ' + name };
        to.push(from.pop());
        rack.revision += 1;
        rack.publish();
        const r = { chain: rack.chain(), restore_errors: [] };
        r[name === 'undo' ? 'undone' : 'redone'] = 'set_params';
        return { ok: true, result: r };
    };
    srv.rack.tools.undo = (args) => step('undo', rack.undo, rack.redo, args);
    srv.rack.tools.redo = (args) => step('redo', rack.redo, rack.undo, args);
    srv.rack.tools.measure = (args) => (rack.capture ? { ok: true, result: Object.assign({ capture_id: args.capture_id || 'cap-1' }, rack.capture) } : { ok: false, error: 'nothing captured' });
    srv.rack.tools.chain_edit = (args) => { rack.bypassed = args.rack_bypass; rack.publish(); return { ok: true, result: Object.assign({}, rack.chain()) }; };
    srv.natives.compareTrim = (params) => {
        rack.trim = params[0];
        if (typeof params[2] === 'boolean') { rack.bypassed = params[2]; rack.publish(); }
        return rack.trimAnswers ? { ok: true, result: params[0], rack_bypassed: rack.bypassed } : { ok: true, result: params[0] };
    };
    srv.natives.compareDuck = () => ({ ok: true, result: null });
    rack.publish();
    return rack;
}

// The comparison's native calls in order, in a compact form.
function sequence(from = 0) {
    return srv.calls.slice(from).filter((c) => c.name !== 'state' && !(c.name === 'call' && c.params[0] === 'scan_plugins'))
        .map((c) => {
            if (c.name === 'call') {
                const a = c.params[1] || {};
                if (c.params[0] === 'measure') return 'measure' + (a.freeze ? ' freeze' : '') + (a.capture_id ? ' ' + a.capture_id : '');
                if (c.params[0] === 'chain_edit') return 'chain_edit ' + JSON.stringify(a);
                return c.params[0] + (a.expect_step !== undefined ? ' ' + a.expect_step : '');
            }
            if (c.name === 'compareTrim') return 'trim ' + c.params.map(String).join(' ');
            if (c.name === 'compareDuck') return 'duck ' + c.params[0];
            return c.name;
        });
}
const pressed = (page) => page.evaluate(() => ['cmpOriginal', 'cmpPrevious', 'cmpCurrent'].filter((id) => document.getElementById(id).getAttribute('aria-pressed') === 'true')[0]);
const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const $hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

async function opened() {
    const page = await openPage(srv);
    await s.polled(page, srv, 1);
    await s.advance(page, 100);
    return page;
}
async function press(page, id) {
    const from = srv.calls.length;
    await page.click('#' + id);
    await s.advance(page, 400);
    return sequence(from);
}

test('Original: the capture\u2019s loudness difference trims the bypassed rack; Current switches it back', async (t) => {
    const shot = s.shooter(t.name);
    const cases = [
        { capture: { input: { lufs_i: -20 }, output: { lufs_i: -16.56 } }, trim: '3.4', bar: 'the track plays without the rack, as loud as the rack.' },
        { capture: { input: { lufs_i: -30 }, output: { lufs_i: -15 } }, trim: '12', bar: 'the track plays without the rack, as loud as the rack.' },
        { capture: { input: { lufs_i: -80 }, output: { lufs_i: -15 } }, trim: '0', bar: 'the track plays without the rack. Loudness not matched: nothing captured yet.' },
        { capture: null, trim: '0', bar: 'the track plays without the rack. Loudness not matched: nothing captured yet.' },
    ];
    for (const c of cases) {
        srv.calls.length = 0;
        const rack = scriptedRack({ capture: c.capture });
        const page = await opened();
        try {
            assert.equal(await $hidden(page, 'compareRow'), false);
            assert.deepEqual(await press(page, 'cmpOriginal'), ['measure', 'trim ' + c.trim + ' true true']);
            assert.equal(rack.bypassed, true);
            assert.equal(await $hidden(page, 'compareBar'), false);
            assert.equal(await $text(page, 'compareWhat'), 'Original');
            assert.equal(await $text(page, 'compareText'), c.bar);
            assert.equal(await pressed(page), 'cmpOriginal');
            assert.equal(await page.evaluate(() => document.body.classList.contains('comparing')), true);
            if (c.trim === '3.4') await shot(page, 'original');
            assert.deepEqual(await press(page, 'compareBack'), ['trim 0 false false']);
            assert.equal(rack.bypassed, false);
            assert.equal(await $hidden(page, 'compareBar'), true);
            assert.equal(await pressed(page), 'cmpCurrent');
        } finally { await page.closeAll(); }
    }
});

test('without the chat set up the rack is still heard against its bypass: Original and Match loudness stay, Previous has nothing to take back', async (t) => {
    const shot = s.shooter(t.name);
    const rack = scriptedRack();
    const publish = rack.publish;
    rack.publish = () => { publish(); srv.rack.snapshot.chat = { available: false, busy: false, rev: 1, messages: [] }; };
    rack.publish();
    const page = await opened();
    try {
        assert.equal(await $hidden(page, 'compareRow'), false);
        assert.equal(await page.isDisabled('#cmpOriginal'), false);
        assert.equal(await page.isDisabled('#cmpPrevious'), true);
        assert.equal(await page.isDisabled('#matchLoudness'), false);
        assert.equal(await $hidden(page, 'revert'), true);
        await shot(page, 'row');
        assert.deepEqual(await press(page, 'cmpOriginal'), ['measure', 'trim 3.4 true true']);
        assert.equal(await pressed(page), 'cmpOriginal');
        assert.equal(await $hidden(page, 'compareBar'), false);
        await shot(page, 'original');
        assert.deepEqual(await press(page, 'cmpCurrent'), ['trim 0 false false']);
        assert.equal(await pressed(page), 'cmpCurrent');
    } finally { await page.closeAll(); }
});

test('Match loudness off: no capture is read and Original plays untrimmed; unticking resets the trim', async () => {
    scriptedRack();
    const page = await opened();
    try {
        const from = srv.calls.length;
        await page.click('#matchLoudness');
        await s.advance(page, 100);
        assert.deepEqual(sequence(from), ['matchLoudness', 'trim 0 false']);
        assert.deepEqual(srv.callsOf('matchLoudness').slice(-1)[0].params, [false]);
        assert.deepEqual(await press(page, 'cmpOriginal'), ['trim 0 true true']);
        assert.equal(await $text(page, 'compareText'), 'the track plays without the rack.');
    } finally { await page.closeAll(); }
});

test('a rack whose trim does not switch the bypass is switched with chain_edit; one that cannot says so', async () => {
    const rack = scriptedRack({ trimAnswers: false });
    const page = await opened();
    try {
        assert.deepEqual(await press(page, 'cmpOriginal'), ['measure', 'trim 3.4 true true', 'chain_edit {"rack_bypass":true}']);
        srv.rack.tools.chain_edit = () => ({ ok: true, result: {} });
        rack.bypassed = false;
        rack.publish();
        await s.advance(page, 600);
        await press(page, 'cmpOriginal');
        assert.equal(await $text(page, 'errorText'), 'Audio comparison is not available in this version yet.');
    } finally { await page.closeAll(); }
});

test('Previous undoes the group newest first inside a dip, matches Current\u2019s loudness on the frozen capture; Current redoes it', async (t) => {
    const shot = s.shooter(t.name);
    let n = 0;
    const rack = scriptedRack();
    // Current is louder than Previous by 2.5 LU on the same frozen capture.
    srv.rack.tools.measure = (args) => ({ ok: true, result: { capture_id: 'cap-9', input: { lufs_i: -20 }, output: { lufs_i: n++ === 0 ? -14 : -16.5 } } });
    const page = await opened();
    try {
        assert.equal(await $hidden(page, 'revert'), false);
        assert.deepEqual(await press(page, 'cmpPrevious'),
                         ['measure freeze', 'duck true', 'undo 2', 'undo 1', 'duck false', 'measure cap-9', 'trim 2.5 false']);
        assert.deepEqual(rack.undo, []);
        assert.equal(await pressed(page), 'cmpPrevious');
        assert.equal(await $hidden(page, 'revert'), true);
        assert.equal(await page.isDisabled('#chatInput'), true);
        assert.equal(await page.getAttribute('#chatInput', 'placeholder'), 'Switch back to Current to keep talking');
        // The dip lasted at least its 20 ms on the page's clock.
        const ducks = await s.sentAt(page, 'compareDuck');
        assert.ok(ducks[1] - ducks[0] >= 20, String(ducks));
        await shot(page, 'previous');
        // Polls after the undo (an unchanged rack) keep the hold.
        await s.advance(page, 1000);
        assert.equal(await pressed(page), 'cmpPrevious');
        assert.deepEqual(await press(page, 'cmpCurrent'), ['trim 0 false', 'duck true', 'redo 1', 'redo 2', 'duck false']);
        assert.deepEqual(rack.undo, [1, 2]);
        assert.equal(await pressed(page), 'cmpCurrent');
        assert.equal(await page.isDisabled('#chatInput'), false);
        // Previous again: the group is still offered (held at Current).
        assert.deepEqual((await press(page, 'cmpPrevious')).slice(0, 4), ['measure freeze', 'duck true', 'undo 2', 'undo 1']);
    } finally { await page.closeAll(); }
});

test('a refused second undo holds only the newest step, and Current redoes just that one', async () => {
    const rack = scriptedRack({ refuse: ['undo:1'] });
    const page = await opened();
    try {
        assert.deepEqual((await press(page, 'cmpPrevious')).slice(0, 5), ['measure freeze', 'duck true', 'undo 2', 'undo 1', 'duck false']);
        assert.equal(await $text(page, 'errorText'), 'That could not be undone.');
        assert.deepEqual(await page.evaluate(() => window.sonivanePage.held().steps), [2]);
        assert.deepEqual(await press(page, 'cmpCurrent'), ['trim 0 false', 'duck true', 'redo 2', 'duck false']);
        assert.deepEqual(rack.undo, [1, 2]);
    } finally { await page.closeAll(); }
});

test('a move by hand while Previous is held ends the hold; an older poll answer does not', async () => {
    const rack = scriptedRack();
    const page = await opened();
    try {
        await press(page, 'cmpPrevious');
        assert.equal(await pressed(page), 'cmpPrevious');
        // A poll answer from before the undo (a lower revision) arrives late.
        const older = JSON.parse(JSON.stringify(srv.rack.snapshot));
        older.chain.revision = 10; older.chain.undo_step = 2; older.chain.redo_step = 0;
        await page.evaluate((snap) => window.sonivanePage.accept(snap), older);
        await s.advance(page, 50);
        assert.ok(await page.evaluate(() => window.sonivanePage.held() !== null));
        rack.publish();
        await s.advance(page, 600);
        assert.equal(await pressed(page), 'cmpPrevious');
        // The user moves a slot: a new mark at a higher revision.
        rack.revision += 1;
        rack.undo.push(7);
        rack.extraActivity = [{ seq: 9, tool: 'chain_edit', label: 'moved Comp', source: 'ui', step: 7, at_ms: 9 }];
        rack.publish();
        await s.advance(page, 600);
        assert.equal(await page.evaluate(() => window.sonivanePage.held()), null);
        assert.equal(await pressed(page), 'cmpCurrent');
        assert.equal(await page.isDisabled('#cmpPrevious'), true, 'the group is no longer the rack\u2019s tail');
    } finally { await page.closeAll(); }
});

test('a group that built the whole chain on an empty rack plays Previous through the bypass', async (t) => {
    const shot = s.shooter(t.name);
    const added = [0, 1, 2].map((i) => ({ kind: 'slot_added', slot: i, plugin: 'P' + i }));
    const rack = scriptedRack({ slots: [{ name: 'P0' }, { name: 'P1' }, { name: 'P2' }], answerChanges: added,
                                lines: [{ label: 'load_plugin: P0', step: 1 }, { label: 'load_plugin: P1', step: 2 }, { label: 'load_plugin: P2', step: 3 }],
                                undo: [1, 2, 3] });
    const page = await opened();
    try {
        assert.deepEqual(await press(page, 'cmpPrevious'), ['measure', 'trim 3.4 true true']);
        assert.deepEqual(rack.undo, [1, 2, 3], 'nothing unloaded');
        assert.equal(await pressed(page), 'cmpPrevious');
        assert.equal(await $text(page, 'compareWhat'), 'Previous');
        assert.equal(await $text(page, 'compareText'), 'before this chain: the rack was empty. Your plugins stay loaded.');
        await shot(page, 'previous-through-bypass');
        // Original and Previous differ only in name.
        assert.deepEqual(await press(page, 'cmpOriginal'), []);
        assert.equal(await $text(page, 'compareWhat'), 'Original');
        assert.deepEqual(await press(page, 'cmpPrevious'), []);
        assert.equal(await pressed(page), 'cmpPrevious');
        assert.deepEqual(await press(page, 'cmpCurrent'), ['trim 0 false false']);
        assert.equal(rack.bypassed, false);
        assert.equal(await pressed(page), 'cmpCurrent');
    } finally { await page.closeAll(); }
});

test('Original from Previous passes through Current; overlapping presses are refused', async () => {
    const rack = scriptedRack();
    srv.natives.compareDuck = () => new Promise((r) => setTimeout(() => r({ ok: true, result: null }), 150));
    const page = await opened();
    try {
        const from = srv.calls.length;
        await page.click('#cmpPrevious');
        await page.click('#cmpPrevious');
        await page.click('#cmpOriginal');
        await s.advance(page, 600);
        assert.equal(sequence(from).filter((x) => x === 'undo 2').length, 1);
        assert.equal(await pressed(page), 'cmpPrevious');
        assert.deepEqual(await press(page, 'cmpOriginal'),
                         ['trim 0 false', 'duck true', 'redo 1', 'redo 2', 'duck false', 'measure', 'trim 3.4 true true']);
        assert.equal(rack.bypassed, true);
        assert.deepEqual(rack.undo, [1, 2]);
    } finally { await page.closeAll(); }
});

test('Revert undoes the group for good and says how many changes it took back', async () => {
    const rack = scriptedRack();
    const page = await opened();
    try {
        const from = srv.calls.length;
        await page.click('#revert');
        await s.advance(page, 300);
        assert.deepEqual(sequence(from), ['undo 2', 'undo 1']);
        assert.equal(await $text(page, 'errorText'), 'Reverted Sonivane\u2019s last 2 changes');
        assert.deepEqual(rack.redo, [2, 1]);
    } finally { await page.closeAll(); }
});

test('holding B hears Previous until it is released; B while typing does nothing', async () => {
    const rack = scriptedRack();
    const page = await opened();
    try {
        await page.focus('#chatInput');
        await page.keyboard.down('b');
        await s.advance(page, 300);
        await page.keyboard.up('b');
        assert.deepEqual(rack.undo, [1, 2]);
        await page.evaluate(() => document.activeElement.blur());
        await page.keyboard.down('b');
        await s.advance(page, 300);
        assert.deepEqual(rack.undo, []);
        assert.equal(await pressed(page), 'cmpPrevious');
        await page.keyboard.up('b');
        await s.advance(page, 400);
        assert.deepEqual(rack.undo, [1, 2]);
        assert.equal(await pressed(page), 'cmpCurrent');
        // Released while the switch is still on its way: it waits, then comes back.
        srv.natives.compareDuck = () => new Promise((r) => setTimeout(() => r({ ok: true, result: null }), 100));
        await page.keyboard.down('b');
        await page.keyboard.up('b');
        await s.advance(page, 800);
        assert.deepEqual(rack.undo, [1, 2]);
        assert.equal(await pressed(page), 'cmpCurrent');
    } finally { await page.closeAll(); }
});

test('toolbar undo and redo: labels in plain words, notes, the redo depth where the chain does not say', async (t) => {
    const shot = s.shooter(t.name);
    const rack = scriptedRack();
    const labels = [['set_params,output_gain', 'Undo: a settings change and output gain'], ['set_params, frobnicate', 'Undo'], ['', 'Undo'],
                    ['load_rack_preset', 'Undo: loading a rack preset']];
    const page = await opened();
    try {
        for (const [label, want] of labels) {
            srv.rack.snapshot.chain.undo_label = label;
            await s.advance(page, 600);
            assert.equal(await page.getAttribute('#undo', 'title'), want, label);
        }
        assert.equal(await page.isDisabled('#undo'), false);
        assert.equal(await page.isDisabled('#redo'), true);
        await page.click('#undo');
        await s.advance(page, 100);
        assert.deepEqual(srv.toolCalls('undo').slice(-1)[0].params[1], {});
        assert.equal(await $text(page, 'errorText'), 'Undone: a settings change');
        assert.equal(await page.evaluate(() => window.sonivanePage.redoDepth()), 1);
        // A chain that does not report can_redo: the page's own count decides.
        const publish = rack.publish;
        rack.publish = () => { publish(); delete srv.rack.snapshot.chain.can_redo; };
        rack.publish();
        await s.advance(page, 600);
        assert.equal(await page.isDisabled('#redo'), false);
        await shot(page, 'redo-enabled');
        await page.click('#redo');
        await s.advance(page, 100);
        assert.equal(await $text(page, 'errorText'), 'Redone: a settings change');
        assert.equal(await page.isDisabled('#redo'), true);
        // An unrestored plug-in is said instead of the note.
        srv.rack.tools.undo = () => ({ ok: true, result: { undone: 'set_params', chain: rack.chain(), restore_errors: ['slot 0 (EQ): gone'] } });
        await page.click('#undo');
        await s.advance(page, 100);
        assert.equal(await $text(page, 'errorText'), '1 plugin could not be restored; its slot keeps the settings.');
        // A failed redo empties the depth.
        srv.rack.tools.redo = () => ({ ok: false, error: 'nothing to redo' });
        await page.click('#redo');
        await s.advance(page, 100);
        assert.equal(await page.evaluate(() => window.sonivanePage.redoDepth()), 0);
        assert.equal(await $text(page, 'errorText'), 'Nothing to redo.');
    } finally { await page.closeAll(); }
});
