// The chain view against a scripted rack: rows keyed by uid, the row rules,
// the tray and its focus, the tools each control calls, reading the activity,
// the assistant's marks, glows and the history.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
s.scriptedSuite((server) => { srv = server; });

const rowsText = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#slots > li')).map((li) => ({
    num: li.querySelector('.num b').textContent, name: li.querySelector('.nm').textContent,
    preset: li.querySelector('.preset').hidden ? null : li.querySelector('.preset').textContent,
    edited: li.querySelector('.edited').hidden ? null : li.querySelector('.edited').textContent,
    chip: li.querySelector('.chip').hidden ? null : li.querySelector('.chip').textContent,
    ai: li.querySelector('.ai').hidden ? null : li.querySelector('.ai').textContent,
    aiTitle: li.querySelector('.ai').title,
    bypassOff: li.querySelector('.byp').disabled, winOff: li.querySelector('.win').disabled,
    win: li.querySelector('.win').textContent, bypassLabel: li.querySelector('.byp').getAttribute('aria-label'),
    cls: li.className,
})));
const entry = (seq, over = {}) => Object.assign({ seq, tool: 'chain_edit', label: 'change ' + seq, slot: 0, uid: 1, source: 'ui', step: seq, at_ms: 1000 + seq }, over);

test('row rules: numbers, names, presets, edited marks, chips and buttons', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({
        slots: [
            { name: 'Tone', preset: 'Default', preset_edited: false },
            { name: 'Squash', preset: 'Vocal', preset_edited: true, bypassed: true },
            { name: '', preset: '', preset_edited: true },
            { name: 'Crashy', held: true, error: 'held back: it crashed the host' },
            { name: 'Gone', missing: true, error: '' },
            { name: 'Odd', error: 'layout not supported' },
            { name: 'Open' },
        ],
        open_editors: [7],
    });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const r = await rowsText(page);
        assert.deepEqual(r.map((x) => x.num), ['1', '2', '3', '!', '!', '!', '7']);
        assert.equal(r[0].preset, null);
        assert.deepEqual([r[1].preset, r[1].edited, r[1].chip], ['Vocal', '\u00b7 edited', 'Bypassed']);
        assert.deepEqual([r[2].name, r[2].preset, r[2].edited, r[2].bypassLabel], ['Unknown plugin', null, 'Edited', 'Bypass plugin']);
        assert.deepEqual([r[3].preset, r[3].bypassOff, r[3].winOff, r[3].chip], ['held back: it crashed the host', true, true, null]);
        assert.match(r[3].cls, /missing/);
        assert.equal(r[4].preset, 'Plugin not installed');
        assert.deepEqual([r[5].preset, r[5].chip, r[5].bypassOff], ['layout not supported', 'Error', false]);
        assert.match(r[5].cls, /failed/);
        assert.deepEqual([r[6].chip, r[6].win], ['Window open', '\u00d7']);
        assert.equal(r[1].bypassLabel, 'Enable Squash');
        assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[3].querySelector('.tray button:nth-child(3)').hidden), false);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[0].querySelector('.tray button:nth-child(3)').hidden), true);
        assert.equal(await page.evaluate(() => document.getElementById('slotCount').textContent), '7 / 16');
        await shot(page, 'rows');
    } finally { await page.closeAll(); }
});

test('a move reorders the same row nodes; a glow in progress keeps running; removed rows go', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'First', uid: '11' }, { name: 'Second', uid: '22' }], slot_uids: [11, 22],
                                     activity: [entry(1)] });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.evaluate(() => { window.__first = document.querySelectorAll('#slots li')[0]; window.__second = document.querySelectorAll('#slots li')[1]; });
        srv.rack.snapshot = s.snapshot({ slots: [{ name: 'Second', uid: '22' }, { name: 'First', uid: '11' }], slot_uids: [22, 11],
                                         activity: [entry(1), entry(2, { source: 'ai', uid: 22, slot: 0, label: 'moved Second' })] });
        await s.advance(page, 250);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[0] === window.__second && document.querySelectorAll('#slots li')[1] === window.__first), true);
        const glowing = await page.evaluate(() => Number(window.__second.querySelector('.wash').style.opacity));
        assert.ok(glowing > 0.5, String(glowing));
        await shot(page, 'glowing');
        srv.rack.snapshot = s.snapshot({ slots: [{ name: 'First', uid: '11' }, { name: 'Second', uid: '22' }], slot_uids: [11, 22],
                                         activity: [entry(1), entry(2, { source: 'ai', uid: 22, slot: 0, label: 'moved Second' })] });
        await s.advance(page, 200);
        assert.ok(await page.evaluate(() => Number(window.__second.querySelector('.wash').style.opacity)) > 0, 'still glowing after the move');
        await s.advance(page, 1500);
        assert.equal(await page.evaluate(() => window.__second.querySelector('.wash').style.opacity), '');
        srv.rack.snapshot = s.snapshot({ slots: [{ name: 'Second', uid: '22' }], slot_uids: [22], activity: [entry(1), entry(2, { source: 'ai', uid: 22 })] });
        await s.advance(page, 200);
        assert.equal(await page.evaluate(() => window.__first.isConnected), false);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#slots li')[0] === window.__second), true);
    } finally { await page.closeAll(); }
});

test('tray: focus, moves, remove and load anyway call their tools, then poll', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A' }, { name: 'B' }, { name: 'H', held: true, error: 'held' }] });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const more = (i) => '#slots li:nth-child(' + (i + 1) + ') .more';
        await page.focus(more(0));
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Later \u2192');
        assert.equal(await page.evaluate(() => document.querySelector('#slots li .tray button').disabled), true);
        await shot(page, 'tray');
        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(() => document.activeElement.classList.contains('more')), true);
        assert.equal(await page.evaluate(() => document.querySelector('#slots li .tray').hidden), true);
        await page.click(more(1));
        await page.click('#slots li:nth-child(2) .tray button:nth-child(1)');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('chain_edit').map((c) => c.params[1]), [{ move: { from: 1, to: 0 } }]);
        await page.click(more(2));
        await page.click('#slots li:nth-child(3) .tray button:nth-child(3)');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('load_held_slot')[0].params[1], { slot: 2 });
        await page.focus(more(1));
        await page.keyboard.press('Enter');
        await page.keyboard.press('Tab'); await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('chain_edit').slice(-1)[0].params[1], { unload_slot: 1 });
        assert.equal(await page.evaluate(() => document.activeElement.id), 'add');
        // A click elsewhere closes an open tray.
        await page.click(more(0));
        await page.click('#chatPanel');
        assert.equal(await page.evaluate(() => document.querySelector('#slots li .tray').hidden), true);
        // Each action polled after its tool.
        const names = srv.calls.filter((c) => c.name !== 'chatDiagnostics' && !(c.name === 'call' && c.params[0] === 'scan_plugins')).map((c) => c.name);
        for (let i = 0; i < names.length; i++) if (names[i] === 'call') assert.equal(names[i + 1], 'state');
    } finally { await page.closeAll(); }
});

test('bypass and window buttons; a refusal shows its plain error', async () => {
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A', bypassed: true }, { name: 'B' }], open_editors: [2] });
    srv.natives.openEditor = () => ({ ok: false, error: 'DorvelFixtureLatency has no editor' });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.click('#slots li:nth-child(1) .byp');
        await page.click('#slots li:nth-child(1) .win');
        await s.settleCalls(page);
        assert.equal(await page.evaluate(() => document.getElementById('errorText').textContent), 'This plugin has no window of its own.');
        await page.click('#slots li:nth-child(2) .win');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('chain_edit')[0].params[1], { bypass: { slot: 0, bypassed: false } });
        assert.deepEqual(srv.callsOf('openEditor')[0].params, [0]);
        assert.deepEqual(srv.callsOf('closeEditor')[0].params, [1]);
        // A pointer click leaves no button holding the focus (the space bar is the host's).
        assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
        srv.rack.tools.chain_edit = () => ({ ok: false, error: 'something odd' });
        await page.click('#slots li:nth-child(1) .byp');
        await s.settleCalls(page);
        assert.equal(await page.evaluate(() => document.getElementById('errorText').textContent), 'The rack could not be changed.');
    } finally { await page.closeAll(); }
});

test('reading the activity: quiet first snapshot, loud news, a restarted log, an empty list', async () => {
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A' }], activity: [entry(5), entry(6, { source: 'ai', label: 'set Cutoff on A' })] });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const line = () => page.evaluate(() => ({ who: !document.getElementById('activityWho').hidden, text: document.getElementById('activityText').textContent,
                                                 fresh: document.getElementById('activity').classList.contains('fresh'),
                                                 wash: document.querySelector('#slots li .wash').style.opacity }));
        assert.deepEqual(await line(), { who: true, text: 'set Cutoff on A', fresh: false, wash: '' });
        srv.rack.snapshot.activity = [entry(5), entry(6, { source: 'ai' }), entry(7, { label: 'undid: move', tool: 'undo' })];
        await s.advance(page, 200);
        const after = await line();
        assert.deepEqual([after.who, after.text, after.fresh], [false, 'undid a move', true]);
        // The log restarted (after a restore): nothing old animates.
        srv.rack.snapshot.activity = [entry(2, { source: 'ai', label: 'restarted' })];
        await s.advance(page, 700);
        assert.deepEqual(await line(), { who: true, text: 'restarted', fresh: false, wash: '' });
        // An empty list is nothing new.
        srv.rack.snapshot.activity = [];
        await s.advance(page, 500);
        assert.equal((await line()).text, 'restarted');
        await page.click('#historyToggle');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'historyClose');
        const items = await page.evaluate(() => Array.from(document.querySelectorAll('#historyList li')).map((li) => li.textContent));
        assert.equal(items.length, 3);
        assert.match(items[0], /^\d\d\D\d\d.*Sonivane restarted$/);
        assert.match(items[1], /undid a move$/);
        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(() => document.getElementById('history').hidden), true);
    } finally { await page.closeAll(); }
});

test('history starts empty and closes on its backdrop', async (t) => {
    const shot = s.shooter(t.name);
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.click('#historyToggle');
        assert.equal(await page.evaluate(() => document.getElementById('historyList').textContent), 'Changes to this rack will appear here.');
        await shot(page, 'history');
        await page.mouse.click(20, 300);
        assert.equal(await page.evaluate(() => document.getElementById('history').hidden), true);
    } finally { await page.closeAll(); }
});

test('the history\u2019s times stay on one line in 12- and 24-hour locales, one column for every row', async (t) => {
    const shot = s.shooter(t.name);
    // 06:18 and 23:47 in the page's time zone; the assistant's entry has the longer line.
    const at = (h, m) => new Date(2026, 2, 2, h, m).getTime();
    for (const locale of ['en-US', 'de-DE', 'ko-KR']) {
        srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A' }], activity: [entry(1, { at_ms: at(6, 18) })] });
        const page = await s.openPage(srv, { locale });
        try {
            await s.polled(page, srv, 1);
            srv.rack.snapshot.activity.push(entry(2, { at_ms: at(23, 47), source: 'ai', label: 'set Threshold, Ratio, Attack and Release on the bus compressor' }));
            await s.advance(page, 600);
            await page.click('#historyToggle');
            const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#historyList li')).map((li) => {
                const time = li.querySelector('time'), words = li.querySelector('span');
                // The lines the text takes: one box per line fragment of its glyphs.
                const range = document.createRange();
                range.selectNodeContents(time);
                const tops = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
                return { text: time.textContent, lines: tops.size,
                         timeRight: range.getBoundingClientRect().right, wordsLeft: words.getBoundingClientRect().left };
            }));
            assert.equal(rows.length, 2);
            if (locale === 'en-US') assert.deepEqual(rows.map((r) => r.text), ['11:47 PM', '06:18 AM']);
            for (const r of rows) {
                assert.equal(r.lines, 1, locale + ' ' + r.text + ' wraps');
                assert.ok(r.wordsLeft >= r.timeRight, locale + ' ' + r.text + ' runs into its label');
            }
            assert.equal(rows[0].wordsLeft, rows[1].wordsLeft, locale + ': the labels line up');
            await shot(page, locale);
        } finally { await page.closeAll(); }
    }
});

test("the assistant's marks", async (t) => {
    const shot = s.shooter(t.name);
    const ai = (seq, over) => entry(seq, Object.assign({ source: 'ai' }, over));
    let rev = 10;
    const chatWith = (messages) => ({ available: true, busy: false, rev: rev++, messages });
    const cases = [
        { what: 'one parameter, text to text, padded to the new decimals',
          messages: [{ id: 'm1', role: 'user', text: 'brighter', ts: 5000 },
                     { id: 'm2', role: 'ai', text: 'Done.', ts: 6000, changes: [{ kind: 'param', slot: 2, param: 'Drive', from: '1', to: '0.12' }] }],
          activity: [entry(1, { at_ms: 1000 }), ai(2, { at_ms: 6000 })],
          want: [null, null, 'Drive 1.00 \u2192 0.12'], title: /latest turn: Adjusted · Drive 1.00 → 0.12 · Drive 0.12/ },
        { what: 'five settings of one plug-in',
          messages: [{ id: 'm1', role: 'user', text: 'x', ts: 5000 },
                     { id: 'm2', role: 'ai', text: 'Done.', ts: 6000, changes: [1, 2, 3, 4, 5].map((k) => ({ kind: 'param', slot: 0, param: 'P' + k, from: '0 dB', to: k + ' dB' })) }],
          activity: [ai(2)], want: ['P1 0 dB \u2192 1 dB, +4 more', null, null], title: /5 settings/ },
        { what: 'a planned intent gives the words',
          messages: [{ id: 'm1', role: 'user', text: 'x', ts: 5000 },
                     { id: 'm2', role: 'ai', text: 'Plan: warm vocal.\n1. Plug 2 (reverb): short dark room, subtle\n2. Plug 1 (eq): more air', ts: 5500 },
                     { id: 'm3', role: 'ai', text: 'Done.', ts: 6000, changes: [{ kind: 'slot_added', slot: 1 }, { kind: 'bypass', slot: 0, to: false }] }],
          activity: [ai(2)], want: ['More air', 'Short dark room', null] },
        { what: 'a hand edit after the turn clears every mark',
          messages: [{ id: 'm1', role: 'user', text: 'x', ts: 5000 },
                     { id: 'm2', role: 'ai', text: 'Done.', ts: 6000, changes: [{ kind: 'param', slot: 0, param: 'Gain', to: '3 dB' }] }],
          activity: [ai(2), entry(3, { at_ms: 7000 })], want: [null, null, null] },
        { what: 'an older turn before the last hand edit is not marked; the newer one is',
          messages: [{ id: 'm1', role: 'user', text: 'x', ts: 1000 },
                     { id: 'm2', role: 'ai', text: 'a', ts: 1500, changes: [{ kind: 'param', slot: 0, param: 'Gain', to: '1 dB' }] },
                     { id: 'm3', role: 'user', text: 'y', ts: 5000 },
                     { id: 'm4', role: 'ai', text: 'b', ts: 6000, changes: [{ kind: 'param', slot: 1, param: 'Mix', from: '10 %', to: '20 %' }] }],
          activity: [entry(1, { at_ms: 3000 }), ai(2, { at_ms: 6000 })], want: [null, 'Mix 10 % \u2192 20 %', null] },
    ];
    const page = await s.openPage(srv);
    try {
        for (const c of cases) {
            srv.rack.snapshot = s.snapshot({ slots: [{ name: 'Plug 1', preset: 'Bright' }, { name: 'Plug 2' }, { name: 'Plug 3' }],
                                             activity: c.activity, chat: chatWith(c.messages) });
            await s.advance(page, 500);
            const r = await rowsText(page);
            assert.deepEqual(r.map((x) => x.ai), c.want, c.what);
            if (c.title) assert.match(r.find((x) => x.ai).aiTitle, c.title, c.what);
            if (c.want[0]) assert.equal(r[0].preset, null, 'the mark replaces the preset line: ' + c.what);
        }
        await shot(page, 'marks');
    } finally { await page.closeAll(); }
});

test('sixteen slots disable "Add plugin"; the empty chain shows its ghost rows', async () => {
    srv.rack.snapshot = s.snapshot({ slots: Array.from({ length: 16 }, (_, i) => ({ name: 'P' + i })) });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await page.evaluate(() => document.getElementById('add').disabled), true);
        srv.rack.snapshot = s.snapshot({ chat: { available: true, busy: false, rev: 1, messages: [] } });
        await s.advance(page, 500);
        assert.equal(await page.evaluate(() => document.getElementById('add').disabled), false);
        assert.equal(await page.evaluate(() => document.getElementById('empty').hidden), false);
        assert.equal(await page.evaluate(() => document.getElementById('emptyCopy').textContent), 'Add a plugin, or ask Sonivane for a starting point.');
    } finally { await page.closeAll(); }
});

test('Tab and Shift+Tab stay inside the open history', async () => {
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.focus('#historyToggle');
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'historyClose');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'historyClose');
        await page.keyboard.press('Shift+Tab');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'historyClose');
        await page.keyboard.press('Escape');
        // Closed with the keyboard: the focus goes back where it was.
        assert.equal(await page.evaluate(() => document.activeElement.id), 'historyToggle');
    } finally { await page.closeAll(); }
});
