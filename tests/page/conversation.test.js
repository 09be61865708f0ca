// The conversation view against a scripted rack: spoken text, leads and offers,
// plans and their fold, the change table, the measured line and tone figure,
// the working row, the composer's guards, stop and new session, the set-up
// notice with its details, intent prefixes, and outside text shown as text.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
// Every page a test opens must end without an uncaught error.
const openPage = s.scriptedSuite((server) => { srv = server; }, { noPageErrors: true });

const T0 = new Date('2026-03-02T10:00:00Z').getTime();
const user = (id, text, over = {}) => Object.assign({ id, role: 'user', text, ts: T0 - 5000 }, over);
const ai = (id, text, over = {}) => Object.assign({ id, role: 'ai', text, ts: T0 - 1000 }, over);
const toolLine = (id, text) => ({ id, role: 'tool', text, ts: T0 - 2000 });
const chat = (messages, over = {}) => Object.assign({ available: true, busy: false, phase: '', draft: '', rev: 1, needs_setup: false, messages }, over);
const setChat = (c, over = {}) => { srv.rack.snapshot = s.snapshot(Object.assign({ chat: c, chain: { capture_s: 12 } }, over)); };

const $text = (page, sel) => page.evaluate((q) => { const n = document.querySelector(q); return n ? n.textContent : null; }, sel);
const $hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const nodeOf = (page, key, sel) => page.evaluate(([k, q]) => {
    const n = document.querySelector('#thread [data-key="' + k + '"]');
    if (!n) return null;
    const part = q ? n.querySelector(q) : n;
    return part && !part.hidden ? part.textContent : null;
}, [key, sel]);
const offers = (page, key) => page.evaluate((k) => Array.from(document.querySelectorAll('#thread [data-key="' + k + '"] .offers:not([hidden]) button')).map((b) => b.textContent), key);

async function opened(c, over) {
    setChat(c, over);
    const page = await openPage(srv);
    await s.polled(page, srv, 1);
    return page;
}

test('spoken text: markup cleaned, the lead set apart, offers live only on the latest answer of an idle turn', async (t) => {
    const shot = s.shooter(t.name);
    const long = 'A'.repeat(171) + '.';
    const page = await opened(chat([
        user(1, 'too harsh'),
        ai(2, '## Done\n**Softer** now, with `EQ`.\n\n\n\nThe rest follows.'),
        ai(3, long + '\n\nSecond paragraph.'),
        user(4, 'and now?'),
        ai(5, 'I took 2 dB off the presence.\n\n  \u2192 Make it warmer\n\u2192 Less air\n'),
    ], { rev: 2 }));
    try {
        assert.equal(await nodeOf(page, 'id:2', '.lead'), 'Done\nSofter now, with EQ.');
        assert.equal(await nodeOf(page, 'id:2', '.content p:nth-child(2)'), 'The rest follows.');
        assert.equal(await nodeOf(page, 'id:3', '.lead'), null, 'a first paragraph over 170 characters is no lead');
        assert.equal(await nodeOf(page, 'id:5', '.content'), 'I took 2 dB off the presence.');
        assert.deepEqual(await offers(page, 'id:5'), ['Make it warmer', 'Less air']);
        await shot(page, 'offers');
        // An offer sends its text; the composer keeps its own.
        await page.fill('#chatInput', 'draft of mine');
        srv.natives.chatSend = () => ({ ok: true, result: null });
        await page.click('#thread [data-key="id:5"] .offers button');
        await s.settleCalls(page);
        assert.deepEqual(srv.callsOf('chatSend').map((c) => c.params), [['Make it warmer']]);
        assert.equal(await page.inputValue('#chatInput'), 'draft of mine');
        // Busy: offers gone; a later answer: offers gone from the older one.
        setChat(chat(srv.rack.snapshot.chat.messages, { rev: 3, busy: true, phase: 'thinking' }));
        await s.advance(page, 600);
        assert.deepEqual(await offers(page, 'id:5'), []);
        setChat(chat(srv.rack.snapshot.chat.messages.concat([toolLine(6, 'set_params: EQ'), ai(7, 'Done.')]), { rev: 4 }));
        await s.advance(page, 600);
        assert.deepEqual(await offers(page, 'id:5'), []);
        assert.equal(await nodeOf(page, 'id:7', '.content'), 'Done.');
    } finally { await page.closeAll(); }
});

test('a plan is laid out by item and folds once a closing answer ends its turn', async (t) => {
    const shot = s.shooter(t.name);
    const plan = 'Plan: a warm vocal.\n1. Tone EQ (eq): cut the mud.\n2. Squash (compressor): even it out.\n3. Room: a little space.';
    const page = await opened(chat([user(1, 'warm vocal'), ai(2, plan)], { busy: true, phase: 'building:Tone EQ' }));
    try {
        assert.equal(await nodeOf(page, 'id:2', '.plan-head'), 'Plan: a warm vocal');
        assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#thread .plan-item')).map((n) => n.textContent)),
                         ['1. Tone EQ eq \u2013 cut the mud', '2. Squash compressor \u2013 even it out', '3. Room \u2013 a little space']);
        assert.equal(await page.evaluate(() => !!document.querySelector('#thread details.plan')), false);
        assert.equal(await $text(page, '#workingText'), 'Loading Tone EQ\u2026');
        await shot(page, 'planning');
        setChat(chat([user(1, 'warm vocal'), ai(2, plan), ai(3, 'All three are in.')], { rev: 2 }));
        await s.advance(page, 600);
        assert.equal(await $text(page, '#thread details.plan summary'), 'Plan \u00b7 3 steps');
        assert.equal(await page.evaluate(() => document.querySelector('#thread details.plan').open), false);
        await shot(page, 'folded');
    } finally { await page.closeAll(); }
});

const param = (slot, p, from, to, over = {}) => Object.assign({ kind: 'param', slot, plugin: 'EQ', param: p, from, to }, over);

test('change table: rows by kind, names remembered, the five-row summary and the twelve-row cut', async (t) => {
    const shot = s.shooter(t.name);
    const four = [
        param(0, 'Gain', '0.0 dB', '-2.5 dB'),
        param(0, 'Mode', 'Clean', 'Warm'),
        { kind: 'slot_moved', slot: 1, from: 1, to: 2 },
        { kind: 'output_gain', from: 0, to: -1.25 },
    ];
    const five = [
        { kind: 'slot_added', slot: 0, plugin: 'Comp' },
        param(0, 'Ratio', '2.00:1', '4.00:1', { plugin: 'Comp' }),
        param(1, 'Gain', '1.0 dB', '1.5 dB', { no_effect: true }),
        { kind: 'pan', from: 0, to: -0.3 },
        { kind: 'bypass', slot: 1, plugin: 'EQ', to: true },
    ];
    const fourteen = Array.from({ length: 14 }, (_, i) => param(i % 2, 'P' + i, '0.50 dB', '0.75 dB', { plugin: i < 4 ? 'Same' : 'EQ ' + i }));
    setChat(chat([user(1, 'go'), ai(2, 'Four.', { changes: four }), ai(3, 'Five.', { changes: five }), ai(4, 'Many.', { changes: fourteen })]),
            { slots: [{ name: 'Vox EQ' }, { name: 'Crusher' }, { name: 'Verb' }] });
    const page = await openPage(srv);
    const table = (key) => page.evaluate((k) => Array.from(document.querySelectorAll('#thread [data-key="' + k + '"] .changes tr'))
        .map((tr) => Array.from(tr.children).map((td) => td.textContent)), key);
    try {
        await s.polled(page, srv, 1);
        assert.deepEqual(await table('id:2'), [
            ['EQ', 'Gain', '0.0 dB \u2192 -2.5 dB\u22122.5 dB'],
            ['', 'Mode', 'Clean \u2192 Warm'],
            ['Crusher', 'moved', 'slot 2 \u2192 slot 3'],
            ['Output', 'gain', '0.0 dB \u2192 \u22121.3 dB\u22121.3 dB'],
        ]);
        assert.equal(await $text(page, '#thread [data-key="id:3"] .changes .summary'),
                     '1 plugin added, 2 settings changed in 2 plugins (1 with no effect), 2 other changes \u00b7 Details');
        await page.click('#thread [data-key="id:3"] .changes .summary');
        assert.deepEqual(await table('id:3'), [
            ['Comp', 'added', 'slot 1'],
            ['', 'Ratio', '2.00:1 \u2192 4.00:1'],
            ['EQ', 'Gain (no effect)', '1.0 dB \u2192 1.5 dB+0.5 dB'],
            ['Output', 'pan', 'centre \u2192 L 30%'],
            ['EQ', 'bypassed', ''],
        ]);
        await shot(page, 'five-open');
        await page.click('#thread [data-key="id:3"] .changes .hide');
        assert.equal(await page.evaluate(() => !!document.querySelector('#thread [data-key="id:3"] .changes table')), false);
        await page.click('#thread [data-key="id:4"] .changes .summary');
        const twelve = await table('id:4');
        assert.equal(twelve.length, 12);
        assert.deepEqual(twelve.slice(0, 5).map((r) => r[0]), ['Same', '', '', '', 'EQ 4']);
        assert.equal(twelve[0][2], '0.50 dB \u2192 0.75 dB+0.25 dB');
        assert.equal(await $text(page, '#thread [data-key="id:4"] .changes .more'), 'and 2 more');
        await page.click('#thread [data-key="id:4"] .changes .more');
        assert.equal((await table('id:4')).length, 14);
        // A slot renamed later keeps the name the table first drew.
        const moved = chat([user(1, 'go'), ai(2, 'Four.', { changes: four }), ai(3, 'Five.', { changes: five }), ai(4, 'Many.', { changes: fourteen }),
                            ai(5, 'Moved.', { changes: [{ kind: 'slot_moved', slot: 1, from: 1, to: 0 }] })], { rev: 2 });
        setChat(moved, { slots: [{ name: 'Verb' }, { name: 'Vox EQ' }, { name: 'Crusher' }] });
        await s.advance(page, 600);
        assert.equal((await table('id:2'))[2][0], 'Crusher');
        assert.equal((await table('id:5'))[0][0], 'Vox EQ');
    } finally { await page.closeAll(); }
});

test('measured line and tone figure follow the verification and the figures given', async (t) => {
    const shot = s.shooter(t.name);
    const cases = [
        { m: { level_db: -1.04, output_crest_db: 12.26 }, v: 'verified', line: 'Measured level \u22121.0 dB \u00b7 dynamics (crest) +12.3 dB', tone: false },
        { m: { output_ldr_db: 6, output_crest_db: 12, level_match_short_db: 1.5 }, v: '', line: 'Measured dynamics +6.0 dB \u00b7 quieter by 1.5 dB (automatic level match at its limit)', tone: false },
        { m: { level_match_short_db: 0, output_width_db: -0.3 }, v: '', line: 'Measured width \u22120.3 dB', tone: false },
        { m: { tone_db: { low: 2, air: -0.3 }, output_gain_db: -2 }, v: 'partial', line: 'Partly set a planned plugin was loaded but not set. \u00b7 lows +2.0 dB \u00b7 \u00b7 air \u22120.3 dB \u00b7 \u00b7 output gain now \u22122.0 dB', tone: false },
        { m: { tone_db: { low: 7.5, air: 0.04 } }, v: 'verified', line: null, tone: true },
        { m: undefined, v: 'unverified', line: 'Not measured the change could not be measured on the same audio; compare Original, Previous and Current.', tone: false },
    ];
    const page = await opened(chat([user(1, 'go')].concat(cases.map((c, i) => ai(10 + i, 'Answer ' + i + '.', { measured: c.m, verification: c.v })))));
    try {
        for (let i = 0; i < cases.length; i++) {
            const got = await page.evaluate((k) => {
                const n = document.querySelector('#thread [data-key="' + k + '"]');
                const m = n.querySelector('.measured');
                return { line: m.hidden ? null : Array.from(m.children).map((c) => c.textContent).join(' '), tone: !n.querySelector('.tone').hidden };
            }, 'id:' + (10 + i));
            // The pieces join with their own separators; compare on the words.
            const want = cases[i].line === null ? null : cases[i].line.replace(/ \u00b7 \u00b7 /g, ' \u00b7 ');
            assert.equal(got.line === null ? null : got.line.replace(/ \u00b7 /g, ' \u00b7 '), want, 'case ' + i);
            assert.equal(got.tone, cases[i].tone, 'tone of case ' + i);
        }
        const fig = await page.evaluate(() => {
            const t = document.querySelector('#thread [data-key="id:14"] .tone');
            const cols = Array.from(t.querySelectorAll('.col'));
            return { label: t.getAttribute('aria-label'), title: t.title,
                     low: { h: cols[1].querySelector('.bar').style.height, moved: cols[1].classList.contains('moved'), val: cols[1].querySelector('.val').textContent, title: cols[1].title },
                     air: { h: cols[6].querySelector('.bar').style.height, val: cols[6].querySelector('.val').textContent, title: cols[6].title },
                     sub: cols[0].querySelector('.bar') };
        });
        assert.equal(fig.label, 'Tone change in dB: sub no change, lows +7.5 dB, low-mids no change, mids no change, presence no change, brilliance no change, air 0.0 dB');
        assert.equal(fig.title, 'The same \u00b16 dB scale for every answer. A flat band moved less than 0.5 dB.');
        assert.deepEqual(fig.low, { h: '18px', moved: true, val: '+7.5', title: 'lows: +7.5 dB (bar limited to 6 dB)' });
        assert.deepEqual(fig.air, { h: '1px', val: '0', title: 'air: no change of 0.5 dB or more' });
        assert.equal(fig.sub, null);
        await shot(page, 'measured');
    } finally { await page.closeAll(); }
});

test('phase words', async () => {
    const page = await opened(chat([]));
    try {
        const cases = [['applying:Pro EQ', 'Setting Pro EQ\u2026'], ['applying', 'Changing settings\u2026'], ['applying:', 'Changing settings\u2026'],
                       ['tuning:Ratio', 'Tuning Ratio\u2026'], ['measuring:EQ', 'Measuring\u2026'], ['reading_rack', 'Reading the rack\u2026'],
                       ['dancing', ''], ['dancing:x', ''], ['', '']];
        for (const [p, want] of cases) assert.equal(await page.evaluate((x) => window.sonivanePage.phaseWords(x), p), want, p);
    } finally { await page.closeAll(); }
});

test('working row: counts from the ask, waits for audio before showing the time; an unknown phase says working', async (t) => {
    const shot = s.shooter(t.name);
    setChat(chat([user(1, 'go', { ts: T0 - 65000 })], { busy: true, phase: 'dancing' }), { meters: { in_peak_db: -120, out_peak_db: -120 } });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await $hidden(page, 'working'), false);
        assert.equal(await $text(page, '#workingText'), 'Sonivane is working\u2026');
        assert.deepEqual([await $hidden(page, 'workingTime'), await $hidden(page, 'workingPlay')], [true, false]);
        assert.equal(await $hidden(page, 'chatSend'), true);
        assert.equal(await $hidden(page, 'chatStop'), false);
        assert.equal(await page.evaluate(() => document.body.classList.contains('busy')), true);
        assert.equal(await page.evaluate(() => document.getElementById('vaneHome').parentNode.id), 'working');
        srv.rack.snapshot.meters = { in_peak_db: -30, out_peak_db: -30 };
        await s.advance(page, 400);
        assert.deepEqual([await $hidden(page, 'workingTime'), await $hidden(page, 'workingPlay')], [false, true]);
        assert.match(await $text(page, '#workingTime'), /^1:0[67]$/);
        await shot(page, 'working');
        // A future time stamp counts from when the page saw the turn.
        setChat(chat([user(1, 'go', { ts: T0 + 3600e3 })], { busy: true, rev: 2 }));
        await s.advance(page, 400);
        assert.match(await $text(page, '#workingTime'), /^0:0\d$/);
        // The turn ends: the row goes.
        setChat(chat([user(1, 'go'), ai(2, 'Done.')], { rev: 3 }));
        await s.advance(page, 400);
        assert.equal(await $hidden(page, 'working'), true);
        assert.equal(await page.evaluate(() => document.getElementById('vaneHome').parentNode.className), 'gutter');
    } finally { await page.closeAll(); }
});

test('sending: guards, a refusal keeps the text and shows the chat\u2019s sentence, Return sends, Shift+Return does not', async () => {
    const page = await opened(chat([]));
    try {
        assert.equal(await page.isDisabled('#chatSend'), true, 'blank text');
        await page.fill('#chatInput', '   ');
        assert.equal(await page.isDisabled('#chatSend'), true);
        srv.natives.chatSend = () => ({ ok: false, error: 'Sonivane is busy with another rack.' });
        await page.fill('#chatInput', 'too harsh');
        await page.press('#chatInput', 'Shift+Enter');
        await s.settleCalls(page);
        assert.equal(srv.callsOf('chatSend').length, 0);
        await page.fill('#chatInput', 'too harsh');
        await page.press('#chatInput', 'Enter');
        await s.settleCalls(page);
        assert.deepEqual(srv.callsOf('chatSend').map((c) => c.params), [['too harsh']]);
        assert.equal(await $text(page, '#errorText'), 'Sonivane is busy with another rack.');
        assert.equal(await page.inputValue('#chatInput'), 'too harsh');
        srv.natives.chatSend = () => ({ ok: false });
        await page.click('#chatSend');
        await s.settleCalls(page);
        assert.equal(await $text(page, '#errorText'), 'Sonivane is offline.');
        srv.natives.chatSend = () => ({ ok: true, result: null });
        await page.click('#chatSend');
        await s.settleCalls(page);
        assert.equal(await page.inputValue('#chatInput'), '');
        // Each send was followed by a poll; while busy nothing more is sent.
        const names = srv.calls.map((c) => c.name);
        names.forEach((n, i) => { if (n === 'chatSend') assert.equal(names[i + 1], 'state'); });
        setChat(chat([user(1, 'too harsh')], { busy: true, rev: 2 }));
        await s.advance(page, 300);
        await page.fill('#chatInput', 'more');
        await page.press('#chatInput', 'Enter');
        await s.settleCalls(page);
        assert.equal(srv.callsOf('chatSend').length, 3);
    } finally { await page.closeAll(); }
});

test('prompts fill the composer and never send; the first screen counts the plug-ins', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.tools.scan_plugins = () => ({ ok: true, result: { plugins: [{ id: 'a', name: 'A', manufacturer: 'M', format: 'VST3' }] } });
    const page = await opened(chat([]), { chain: { capture_s: 0 } });
    try {
        await s.advance(page, 100);
        assert.equal(await $text(page, '#welcomePlugins'), '1 plugin found.');
        assert.equal(await page.getAttribute('#chatInput', 'placeholder'), 'Play the track first, then say what you hear');
        assert.equal(await $text(page, '#audioState'), 'No audio yet: play the track in your DAW so Sonivane can measure what it changes.');
        await page.click('#prompts .prompt:nth-child(2)');
        await s.advance(page, 600);
        assert.equal(await page.inputValue('#chatInput'), 'Modern rap vocal, tight and up front');
        assert.equal(await page.isDisabled('#chatSend'), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
        assert.equal(srv.callsOf('chatSend').length, 0);
        await shot(page, 'prompt');
        srv.rack.snapshot.chain.capture_s = 7.6;
        await s.advance(page, 600);
        assert.equal(await $text(page, '#audioState'), 'Heard 8 s of the track');
        srv.rack.snapshot.chain.capture_s = 0;
        await s.advance(page, 600);
        assert.equal(await $text(page, '#audioState'), 'Nothing has played for a while: play the track again so the next change is measured on it.');
    } finally { await page.closeAll(); }
});

test('a chat that is not set up draws no transcript, says so, and copies its details', async (t) => {
    const shot = s.shooter(t.name);
    srv.natives.chatDiagnostics = () => ({ ok: true, result: { log_path: '/logs/chat.log', config_path: '/cfg/chat.json', last_error: 'no endpoint' } });
    const page = await opened({ available: false, busy: false, rev: 1, messages: [user(1, 'hello')] });
    try {
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
        assert.equal(await page.evaluate(() => document.getElementById('thread').children.length), 0);
        assert.equal(await $text(page, '#chatNoticeText'), 'Sonivane is not set up on this computer yet. The rack works without it.');
        assert.equal(await page.isDisabled('#chatSend'), true);
        assert.equal(await page.isDisabled('#chatInput'), true);
        assert.equal(await page.getAttribute('#chatInput', 'placeholder'), 'Sonivane is not set up yet');
        assert.equal(await $text(page, '#emptyCopy'), 'Add a plugin to get started.');
        assert.equal(await $text(page, '#activityText'), 'Nothing has changed yet.');
        assert.equal(srv.callsOf('chatDiagnostics').length, 1);
        await page.click('#chatDetails');
        await s.settleCalls(page);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/logs/chat.log\n/cfg/chat.json\nno endpoint');
        assert.equal(await $text(page, '#errorText'), 'Details copied. Send them to whoever set up Sonivane here.');
        await shot(page, 'not-set-up');
        // A failed turn for want of set-up: the other sentence, details fetched again for the new key.
        setChat(chat([user(1, 'hello')], { needs_setup: true, rev: 2 }));
        await s.advance(page, 600);
        assert.equal(await $text(page, '#chatNoticeText'), 'Whoever set this computer up can put it right.');
        assert.equal(srv.callsOf('chatDiagnostics').length, 2);
        // Nothing to copy: an error.
        srv.natives.chatDiagnostics = () => ({ ok: true, result: {} });
        setChat(chat([user(1, 'hello')], { needs_setup: true, rev: 3 }));
        await s.advance(page, 600);
        await page.click('#chatDetails');
        await s.settleCalls(page);
        assert.equal(await $text(page, '#errorText'), 'The details could not be copied.');
    } finally { await page.closeAll(); }
});

test('the rack\u2019s own lines show as notices: no request before them, kept after the turn, never in place of the first screen', async (t) => {
    const shot = s.shooter(t.name);
    const latency = 'Latency changed - stop and start playback to realign.';
    const notice = (id, text) => Object.assign(toolLine(id, text), { notice: true });
    const shown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#thread .msg'))
        .filter((n) => getComputedStyle(n).display !== 'none')
        .map((n) => n.className.split(' ').filter((c) => ['user', 'tool', 'notice', 'ai'].includes(c))[0] + ': ' + n.textContent));
    // Without the chat set up, and with it before anything was said: the first screen stays, the notice shows with it.
    for (const available of [false, true]) {
        const page = await opened(chat([notice(1, latency)], { available }));
        try {
            assert.equal(await $hidden(page, 'welcome'), false, 'available: ' + available);
            assert.deepEqual(await shown(page), ['notice: ' + latency]);
            assert.equal(await page.evaluate(() => document.getElementById('vaneHome').parentNode.id), 'welcome');
            await shot(page, available ? 'first-screen' : 'not-set-up');
        } finally { await page.closeAll(); }
    }
    // In a turn and after it: the change lines carry the request and go with the turn; the notices stay, bare.
    const messages = [user(1, 'warmer please'), toolLine(2, 'set_params: EQ'), notice(3, latency), toolLine(4, 'set_params: Comp'), ai(5, 'Done.')];
    const page = await opened(chat(messages.slice(0, 4), { busy: true }));
    try {
        assert.deepEqual(await shown(page), ['user: warmer please', 'tool: \u201cwarmer please\u201d \u00b7 set_params: EQ', 'notice: ' + latency,
                                             'tool: \u201cwarmer please\u201d \u00b7 set_params: Comp']);
        assert.equal(await page.evaluate(() => document.querySelector('#thread .newest-tool').dataset.key), 'id:4');
        setChat(chat(messages.concat([notice(6, 'stopped')]), { rev: 2 }));
        await s.advance(page, 600);
        assert.deepEqual(await shown(page), ['user: warmer please', 'notice: ' + latency, 'ai: Done.', 'notice: stopped']);
        assert.equal(await $hidden(page, 'welcome'), true);
        await shot(page, 'after-the-turn');
    } finally { await page.closeAll(); }
});

test('stop and new session', async () => {
    const page = await opened(chat([user(1, 'go')], { busy: true }));
    try {
        srv.natives.chatStop = () => ({ ok: false });
        await page.click('#chatStop');
        await s.settleCalls(page);
        assert.equal(await $text(page, '#errorText'), 'Sonivane could not be stopped. Try again.');
        assert.equal(await $hidden(page, 'newChat'), true, 'hidden while busy');
        setChat(chat([user(1, 'go'), ai(2, 'Done.')], { rev: 2 }));
        await s.advance(page, 600);
        assert.equal(await $hidden(page, 'newChat'), false);
        srv.natives.chatNew = () => ({ ok: false });
        await page.click('#newChat');
        await s.settleCalls(page);
        assert.equal(await $text(page, '#errorText'), 'A new conversation could not be started.');
        srv.natives.chatNew = () => { setChat(chat([], { rev: 9 })); return { ok: true, result: null }; };
        const before = srv.callsOf('state').length;
        await page.click('#newChat');
        await s.settleCalls(page);
        assert.equal(srv.callsOf('state').length, before + 1);
        assert.equal(await page.evaluate(() => document.getElementById('thread').children.length), 0);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'chatInput');
        assert.equal(await $hidden(page, 'welcome'), false);
        // The knob stood beside the answer that went; it is back on the first screen.
        assert.equal(await page.evaluate(() => document.getElementById('vaneHome').parentNode.id), 'welcome');
        assert.equal(await $text(page, '#errorText'), 'A new conversation could not be started.');
    } finally { await page.closeAll(); }
});

test('intent prefix on the first change line of a group and on the activity line while it is the rack\u2019s last change', async (t) => {
    const shot = s.shooter(t.name);
    const ask = '  make   the vocal warmer and a little closer to the mic please  ';
    const messages = [user(1, ask), toolLine(2, 'set_params: EQ'), toolLine(3, 'set_params: Comp'), toolLine(4, 'stopped'),
                      user(5, 'exactly forty characters long, no more!!'), toolLine(6, 'bypass: EQ')];
    const act = [{ seq: 1, tool: 'set_params', label: 'set_params: EQ', source: 'ai', step: 1, at_ms: 1 },
                 { seq: 2, tool: 'chain_edit', label: 'bypass: EQ', source: 'ai', step: 2, at_ms: 2 }];
    setChat(chat(messages, { busy: true }), { activity: act, slots: [{ name: 'EQ' }] });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const intent = (k) => nodeOf(page, k, '.intent');
        assert.equal(await intent('id:2'), '\u201cmake the vocal warmer and a little clos\u2026\u201d \u00b7 ');
        assert.equal(await intent('id:3'), null);
        assert.equal(await intent('id:6'), '\u201cexactly forty characters long, no more!!\u201d \u00b7 ');
        assert.equal(await $text(page, '#activityText'), '\u201cexactly forty characters long, no more!!\u201d \u00b7 bypass: EQ');
        await shot(page, 'intent');
        // The user changes the rack by hand: the prefix leaves the activity line.
        srv.rack.snapshot.activity = act.concat([{ seq: 3, tool: 'chain_edit', label: 'moved EQ', source: 'ui', step: 3, at_ms: 3 }]);
        await s.advance(page, 400);
        assert.equal(await $text(page, '#activityText'), 'moved EQ');
    } finally { await page.closeAll(); }
});

test('an unchanged chat touches no node; new messages rise 70 ms apart; the draft bubble trails the transcript', async (t) => {
    const shot = s.shooter(t.name);
    const page = await opened(chat([user(1, 'go'), ai(2, 'One.')], { rev: 5 }));
    try {
        await s.advance(page, 600);
        await page.evaluate(() => window.__watch());
        await s.advance(page, 1200);
        assert.equal(await page.evaluate(() => window.__settle()), 0);
        assert.ok(srv.callsOf('state').length >= 3);
        setChat(chat([user(1, 'go'), ai(2, 'One.'), user(3, 'more'), toolLine(4, 'set_params: EQ')],
                     { rev: 6, busy: true, draft: 'Working on it \u2192 not an offer\n\u2192 Offer' }));
        await s.advance(page, 250, 10);
        const rising = await page.evaluate(() => Array.from(document.querySelectorAll('#thread .msg.rise')).map((n) => n.style.animationDelay));
        assert.deepEqual(rising, ['0ms', '70ms']);
        assert.equal(await page.evaluate(() => document.getElementById('thread').lastElementChild.classList.contains('draft')), true);
        assert.equal(await $text(page, '#thread .draft .dtext'), 'Working on it \u2192 not an offer');
        await shot(page, 'draft');
        setChat(chat([user(1, 'go'), ai(2, 'One.'), user(3, 'more'), toolLine(4, 'set_params: EQ'), ai(5, 'Two.')], { rev: 7 }));
        await s.advance(page, 600);
        assert.equal(await page.evaluate(() => !!document.querySelector('#thread .draft')), false);
    } finally { await page.closeAll(); }
});

test('markup in answers, plans, offers, change records, drafts and names shows as text', async (t) => {
    const shot = s.shooter(t.name);
    const evil = '<img src=x onerror="window.__owned=1">';
    const page = await opened(chat([
        user(1, evil),
        ai(2, 'Plan: ' + evil + '.\n1. ' + evil + ' (eq): ' + evil + '.'),
        ai(3, evil + '.\n\n\u2192 ' + evil, { changes: [param(0, evil, evil, evil, { plugin: evil }), { kind: 'slot_added', slot: 1, plugin: evil }] }),
    ]));
    try {
        await page.evaluate(() => document.querySelectorAll('#thread details').forEach((d) => { d.open = true; }));
        await s.advance(page, 300);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#thread img').length), 0);
        assert.equal(await page.evaluate(() => window.__owned), undefined);
        assert.equal(await nodeOf(page, 'id:1'), evil);
        assert.deepEqual(await offers(page, 'id:3'), [evil]);
        assert.match(await nodeOf(page, 'id:3', '.changes'), /<img src=x/);
        await shot(page, 'as-text');
    } finally { await page.closeAll(); }
});

test('scrolling: a long newest answer shows from its top; a reader scrolled back is left there; at the end the view follows', async () => {
    const filler = Array.from({ length: 12 }, (_, i) => [user(100 + 2 * i, 'ask ' + i), ai(101 + 2 * i, 'answer ' + i + '.')]).flat();
    const long = 'Long answer.\n\n' + Array.from({ length: 60 }, (_, i) => 'line ' + i).join('\n');
    const page = await opened(chat(filler.concat([user(1, 'go'), ai(2, long)])));
    try {
        const box = () => page.evaluate(() => {
            const m = document.getElementById('messages');
            const n = document.querySelector('#thread [data-key="id:2"]');
            return { top: Math.round(n.getBoundingClientRect().top - m.getBoundingClientRect().top), scroll: m.scrollTop, end: m.scrollHeight - m.clientHeight };
        });
        let b = await box();
        assert.equal(b.top, 8);
        assert.ok(b.scroll < b.end);
        // The reader scrolls to the top; a new message does not pull the view down.
        await page.evaluate(() => { const m = document.getElementById('messages'); m.scrollTop = 0; m.dispatchEvent(new Event('scroll')); });
        setChat(chat(filler.concat([user(1, 'go'), ai(2, long), user(3, 'more')]), { rev: 2 }));
        await s.advance(page, 600);
        assert.equal((await box()).scroll, 0);
        // Back at the end: the next message keeps the view at the end.
        await page.evaluate(() => { const m = document.getElementById('messages'); m.scrollTop = m.scrollHeight; m.dispatchEvent(new Event('scroll')); });
        setChat(chat(filler.concat([user(1, 'go'), ai(2, long), user(3, 'more'), user(4, 'and more')]), { rev: 3 }));
        await s.advance(page, 600);
        b = await box();
        assert.ok(b.end - b.scroll <= 1, JSON.stringify(b));
    } finally { await page.closeAll(); }
});
