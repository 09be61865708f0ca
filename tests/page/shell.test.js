// The page's shell against a scripted rack: boot, the polling pace and its one
// request in flight, the chat marker, a rack that does not answer, change-only
// rendering, outside text shown as text, the update and notice lines, the
// restore line, the name field, the typing hand-off, boot without a bridge, and the
// page as one file of closed sections that its contents comment names.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
s.scriptedSuite((server) => { srv = server; });

const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const $hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const gaps = (ts) => ts.slice(1).map((t, i) => Math.round(t - ts[i]));

test('boot polls once, reads the match-loudness choice, then polls at 500 ms idle and 200 ms while lively', async (t) => {
    const shot = s.shooter(t.name);
    srv.natives.matchLoudness = () => ({ ok: true, result: false });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        // The set-up details and the plug-in list are fetched beside the boot's own calls.
        assert.deepEqual(srv.calls.filter((c) => c.name !== 'chatDiagnostics' && c.name !== 'call').slice(0, 2).map((c) => c.name), ['state', 'matchLoudness']);
        assert.deepEqual(srv.callsOf('state')[0].params, [-1]);
        assert.deepEqual(srv.callsOf('matchLoudness')[0].params, []);
        assert.equal(await page.evaluate(() => window.sonivanePage.matchLoudness()), false);
        await shot(page, 'booted');
        // The first snapshot is new, so the page is lively for 2 s: 200 ms polls; then 500 ms.
        await s.advance(page, 3000, 10);
        let at = await s.sentAt(page, 'state');
        assert.deepEqual(gaps(at).slice(0, 10), [200, 200, 200, 200, 200, 200, 200, 200, 200, 200]);
        assert.deepEqual(gaps(at).slice(10), [500, 500]);
        assert.equal(await page.evaluate(() => window.sonivanePage.pollDelay()), 500);
        // A level above -90 dB keeps it lively; a key press too.
        srv.rack.snapshot = s.snapshot({ meters: { in_peak_db: -30, out_peak_db: -120 } });
        await s.advance(page, 1100, 10);
        at = await s.sentAt(page, 'state');
        assert.deepEqual(gaps(at).slice(-3), [200, 200, 200]);
        srv.rack.snapshot = s.snapshot();
        await s.advance(page, 3000, 10);
        await page.keyboard.press('Shift');
        await s.advance(page, 900, 10);
        at = await s.sentAt(page, 'state');
        assert.ok(gaps(at).slice(-3).every((g) => g <= 500) && gaps(at).slice(-2).every((g) => g === 200), String(gaps(at)));
        await shot(page, 'polling');
    } finally { await page.closeAll(); }
});

test('polls are chained: one in flight, none while a poll hangs, the snapshot kept while the rack does not answer', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'Keeper' }] });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        let release;
        srv.natives.state = ((orig) => (p) => new Promise((r) => { release = () => r(orig(p)); }))(srv.natives.state);
        const n = srv.callsOf('state').length;
        await page.clock.runFor(200);
        await s.until(() => srv.callsOf('state').length === n + 1, 'a hanging poll');
        // An action's own poll finds one in flight and does nothing; the chain waits.
        await page.evaluate(() => window.sonivanePage.poll());
        await page.clock.runFor(3000);
        await new Promise((r) => setTimeout(r, 100));
        assert.equal(srv.callsOf('state').length, n + 1);
        srv.natives.state = () => srv.REFUSE;
        release();
        await s.settleCalls(page);
        await s.advance(page, 500);
        assert.equal(await $text(page, 'errorText'), 'The rack is not answering.');
        assert.equal(await page.evaluate(() => document.getElementById('error').getAttribute('role')), 'alert');
        assert.match(await page.evaluate(() => document.getElementById('slots').textContent), /Keeper/);
        await shot(page, 'not-answering');
        // Polling goes on.
        const failed = srv.callsOf('state').length;
        await s.advance(page, 1000);
        assert.ok(srv.callsOf('state').length > failed);
    } finally { await page.closeAll(); }
});

test('an unchanged chat marker keeps the shown chat; a marker for another revision is dropped and asked again soon', async () => {
    const chat = { available: true, busy: false, rev: 7, messages: [{ id: 'm1', role: 'user', text: 'hi', ts: 1 }] };
    srv.rack.snapshot = s.snapshot({ chat });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await s.advance(page, 200);
        const second = srv.callsOf('state').slice(-1)[0];
        assert.deepEqual(second.params, [7]);
        assert.equal(await $text(page, 'linkText'), 'Ready');
        // A marker naming a revision the page does not show: dropped, the chain slot stays as it was.
        srv.rack.snapshot = s.snapshot({ chat: { rev: 9, unchanged: true }, slots: [{ name: 'Dropped' }] });
        const origState = srv.natives.state;
        srv.natives.state = () => JSON.parse(JSON.stringify(srv.rack.snapshot));
        await s.advance(page, 2600);
        assert.doesNotMatch(await page.evaluate(() => document.getElementById('chainPanel').textContent), /Dropped/);
        assert.equal(await page.evaluate(() => window.sonivanePage.pollDelay()), 200);
        // Every later poll still shows revision 7.
        assert.deepEqual(srv.callsOf('state').slice(-1)[0].params, [7]);
        srv.natives.state = origState;
        srv.rack.snapshot = s.snapshot({ chat, slots: [{ name: 'Carried' }] });
        await s.advance(page, 200);
        assert.match(await page.evaluate(() => document.getElementById('chainPanel').textContent), /Carried/);
        assert.equal(await $text(page, 'linkText'), 'Ready');
    } finally { await page.closeAll(); }
});

test('an unchanged snapshot writes nothing to the page', async () => {
    srv.rack.snapshot = s.snapshot({
        name: 'Vox', track: { name: 'Lead', colour: '#aa3300' }, restore: 'restored 2 slots; 1 plugin missing: Gone (kept)',
        slots: [{ name: 'A', preset: 'Warm', preset_edited: true }, { name: 'B', bypassed: true }, { name: 'C', missing: true, error: 'not installed' }],
        chain: { guard: { active: true, trim_db: -3.6 }, output_gain_db: -4.5, pan: 0.3 },
        activity: [{ seq: 4, tool: 'chain_edit', label: 'bypassed B', slot: 1, uid: 2, source: 'ui', step: 3, at_ms: 1000 }],
        update: { latest: '9.1', updateAvailable: true, updateRequired: false, message: 'Faster.' },
        notice: { id: 'n1', level: 'info', text: 'Maintenance tonight.' },
        chat: { available: true, busy: false, rev: 3, messages: [] },
        open_editors: [1],
    });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await s.advance(page, 1000);
        await page.evaluate(() => window.__watch());
        const n = srv.callsOf('state').length;
        await s.advance(page, 1500);
        assert.ok(srv.callsOf('state').length >= n + 2);
        assert.equal(await page.evaluate(() => window.__settle()), 0);
    } finally { await page.closeAll(); }
});

test('text from the rack, plug-ins and the service is shown as text', async (t) => {
    const shot = s.shooter(t.name);
    const evil = '<img src=x onerror="window.__owned=1">';
    srv.rack.snapshot = s.snapshot({
        name: evil, restore: evil,
        slots: [{ name: evil, preset: evil }],
        activity: [{ seq: 1, tool: 'chain_edit', label: evil, slot: 0, uid: 1, source: 'ui', step: 1, at_ms: 1 }],
        update: { latest: '2.0', updateAvailable: true, message: evil },
        notice: { id: 'x', level: 'warning', text: evil },
    });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await s.advance(page, 500);
        assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
        assert.equal(await page.evaluate(() => window.__owned), undefined);
        assert.equal(await page.evaluate(() => document.getElementById('name').value), evil);
        assert.equal(await $text(page, 'restore'), evil);
        assert.equal(await page.evaluate(() => document.querySelector('#slots .nm').textContent), evil);
        assert.equal(await page.evaluate(() => document.querySelector('#slots .preset').textContent), evil);
        assert.equal(await $text(page, 'activityText'), evil);
        assert.match(await $text(page, 'updateText'), /<img src=x/);
        assert.equal(await $text(page, 'noticeText'), evil);
        await shot(page, 'as-text');
    } finally { await page.closeAll(); }
});

test('update line: required cannot be dismissed; a dismissed offer comes back for the next version', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ update: { latest: '3.0', updateAvailable: true, updateRequired: true } });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await $hidden(page, 'updateBanner'), false);
        assert.equal(await $hidden(page, 'updateHide'), true);
        assert.equal(await $text(page, 'updateText'), 'This version can no longer use Sonivane AI. Update to 3.0 to keep going; your rack keeps working.');
        await shot(page, 'required');
        srv.natives.openUpdate = () => ({ ok: false, error: 'only https addresses open' });
        await page.click('#updateGet');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'errorText'), 'only https addresses open');
        srv.rack.snapshot = s.snapshot({ update: { latest: '2.1', updateAvailable: true, message: 'Better meters.' } });
        await s.advance(page, 500);
        assert.equal(await $text(page, 'updateText'), 'Sonivane 2.1 is available. Better meters. Quit your DAW before installing.');
        await page.click('#updateHide');
        assert.equal(await $hidden(page, 'updateBanner'), true);
        await s.advance(page, 500);
        assert.equal(await $hidden(page, 'updateBanner'), true);
        assert.equal(await page.evaluate(() => localStorage.getItem('sonivane.updateDismissed')), '2.1');
        srv.rack.snapshot = s.snapshot({ update: { latest: '2.2', updateAvailable: true } });
        await s.advance(page, 500);
        assert.equal(await $hidden(page, 'updateBanner'), false);
        assert.equal(await $text(page, 'updateText'), 'Sonivane 2.2 is available. Quit your DAW before installing.');
    } finally { await page.closeAll(); }
});

test('service notice: first 200 characters, amber for a warning, hidden for the session once dismissed', async () => {
    const long = 'N'.repeat(150) + 'M'.repeat(150);
    srv.rack.snapshot = s.snapshot({ notice: { id: 'n7', level: 'warning', text: long } });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await $text(page, 'noticeText'), long.slice(0, 200));
        assert.equal(await page.evaluate(() => document.getElementById('serviceNotice').classList.contains('amber')), true);
        await page.click('#noticeHide');
        await s.settleCalls(page);
        assert.deepEqual(srv.callsOf('dismissNotice')[0].params, ['n7']);
        await s.advance(page, 500);
        assert.equal(await $hidden(page, 'serviceNotice'), true);
        srv.rack.snapshot = s.snapshot({ notice: { id: 'n8', level: 'info', text: 'Other' } });
        await s.advance(page, 500);
        assert.equal(await $hidden(page, 'serviceNotice'), false);
        assert.equal(await page.evaluate(() => document.getElementById('serviceNotice').classList.contains('amber')), false);
    } finally { await page.closeAll(); }
});

test('restore line: trouble stays amber until it changes; good news hides after 6 s', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.snapshot = s.snapshot({ restore: 'restored 3 slots; 1 plugin missing: Tape Echo (kept)' });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await $text(page, 'restore'), 'Restored 3 plugins. Not installed: Tape Echo. Their settings are kept.');
        assert.equal(await page.evaluate(() => document.getElementById('restore').classList.contains('amber')), true);
        await shot(page, 'amber');
        await s.advance(page, 7000);
        assert.equal(await $hidden(page, 'restore'), false);
        srv.rack.snapshot = s.snapshot({ restore: 'restored 1 slot' });
        await s.advance(page, 500);
        assert.equal(await $text(page, 'restore'), 'Restored 1 plugin.');
        assert.equal(await page.evaluate(() => document.getElementById('restore').classList.contains('quiet')), true);
        await s.advance(page, 5000);
        assert.equal(await $hidden(page, 'restore'), false);
        await s.advance(page, 1200);
        assert.equal(await $hidden(page, 'restore'), true);
    } finally { await page.closeAll(); }
});

test('name field: the track name stands in for "Rack"; typing renames the rack; a refusal puts the name back', async () => {
    srv.rack.snapshot = s.snapshot({ name: 'Rack', track: { name: 'Lead Vox', colour: '#123456' } });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await page.evaluate(() => document.getElementById('name').value), 'Lead Vox');
        assert.equal(await page.evaluate(() => document.getElementById('instance').title), 'Track "Lead Vox" in the host. Type to name this rack.');
        assert.match(await page.evaluate(() => document.getElementById('trackDot').getAttribute('style')), /#123456/);
        await page.fill('#name', 'Vocal chain');
        await page.press('#name', 'Enter');
        await s.settleCalls(page);
        assert.deepEqual(srv.callsOf('setName')[0].params, ['Vocal chain']);
        assert.equal(await page.evaluate(() => document.activeElement.id), '');
        srv.natives.setName = () => ({ ok: false, error: 'the rack needs a name' });
        await page.fill('#name', '   ');
        await page.press('#name', 'Enter');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'errorText'), 'It needs a name first.');
        assert.equal(await page.evaluate(() => document.getElementById('name').value), 'Lead Vox');
    } finally { await page.closeAll(); }
});

test('link indicator follows the chat and the link', async () => {
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        const cases = [
            [{ available: false, busy: false, messages: [] }, { running: true }, 'Not set up', false],
            [{ available: true, needs_setup: true, busy: false, messages: [], rev: 1 }, { running: true }, 'Not set up', false],
            [{ available: true, busy: false, messages: [], rev: 2 }, { running: false, problem: 'secret detail' }, 'Offline', false],
            [{ available: true, busy: true, phase: 'thinking', messages: [], rev: 3 }, { running: true }, 'Working', true],
            [{ available: true, busy: false, messages: [], rev: 4 }, { running: true }, 'Ready', true],
        ];
        for (const [chat, link, words, online] of cases) {
            srv.rack.snapshot = s.snapshot({ chat, link });
            await s.advance(page, 500);
            assert.equal(await $text(page, 'linkText'), words);
            assert.equal(await page.evaluate(() => document.getElementById('link').classList.contains('online')), online, words);
            assert.doesNotMatch(await page.evaluate(() => document.body.textContent), /secret detail/);
        }
    } finally { await page.closeAll(); }
});

test('typing hand-off: only text entries count, only changes are told', async () => {
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.focus('#gain');
        await page.focus('#name');
        await page.clock.runFor(1);
        await s.settleCalls(page);
        await page.focus('#name');
        await page.focus('#historyToggle');
        await page.clock.runFor(1);
        await s.settleCalls(page);
        await page.focus('#add');
        await page.clock.runFor(1);
        await s.settleCalls(page);
        assert.deepEqual(srv.callsOf('typing').map((c) => c.params), [[true], [false]]);
    } finally { await page.closeAll(); }
});

test('toast voices: an error stays with a close button; a note hides after 3.2 s', async () => {
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.evaluate(() => window.sonivanePage.sayUnrestored({ restore_errors: ['a', 'b'] }));
        assert.equal(await $text(page, 'errorText'), '2 plugins could not be restored; their slots keep the settings.');
        assert.equal(await $hidden(page, 'errorClose'), false);
        await page.clock.runFor(10000);
        assert.equal(await $hidden(page, 'error'), false);
        assert.equal(await page.evaluate(() => window.sonivanePage.sayUnrestored({ restore_errors: ['a'] })), true);
        assert.equal(await $text(page, 'errorText'), '1 plugin could not be restored; its slot keeps the settings.');
        assert.equal(await page.evaluate(() => window.sonivanePage.sayUnrestored({ restore_errors: [] })), false);
        await page.click('#errorClose');
        assert.equal(await $hidden(page, 'error'), true);
        await page.evaluate(() => window.sonivanePage.showNote('Saved.'));
        assert.equal(await page.evaluate(() => document.getElementById('error').getAttribute('role')), 'status');
        assert.equal(await $hidden(page, 'errorClose'), true);
        await page.clock.runFor(3199);
        assert.equal(await $hidden(page, 'error'), false);
        await page.clock.runFor(2);
        assert.equal(await $hidden(page, 'error'), true);
    } finally { await page.closeAll(); }
});

test('hidden, the page polls once a second and paints nothing', async () => {
    srv.rack.snapshot = s.snapshot({ meters: { in_peak_db: -3, out_peak_db: -3 } });
    const page = await s.openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.evaluate(() => {
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
            Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
            document.dispatchEvent(new Event('visibilitychange'));
        });
        await s.advance(page, 1000, 10);
        const draws = await page.evaluate(() => window.__draws);
        await s.advance(page, 3000, 10);
        assert.deepEqual(gaps(await s.sentAt(page, 'state')).slice(-3), [1000, 1000, 1000]);
        assert.equal(await page.evaluate(() => window.__draws), draws);
    } finally { await page.closeAll(); }
});

test('opened without the bridge, the page says where it belongs', async () => {
    const bare = await s.startServer({ shim: false });
    const page = await s.openPage(bare, { clock: false });
    try {
        await s.until(() => page.evaluate(() => !document.getElementById('error').hidden), 'the error');
        assert.equal(await $text(page, 'errorText'), 'This page is the window of Sonivane. Open it in the plugin.');
        assert.equal(bare.calls.length, 0);
        assert.equal(await $text(page, 'activityText'), 'Nothing has changed yet.');
        assert.equal(await page.evaluate(() => document.getElementById('welcome').hidden), false);
    } finally { await page.closeAll(); await bare.close(); }
});

test('the page is one file: its contents comment names every script section, each a closure with its state declared in it', () => {
    const html = require('node:fs').readFileSync(require('node:path').join(s.root, 'window', 'page', 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script[^>]*\ssrc=|<link[^>]*stylesheet/i, 'style and script stay inline');
    const contents = html.slice(html.indexOf('<!--'), html.indexOf('-->'));
    const script = html.slice(html.indexOf('<script>'), html.lastIndexOf('</script>'));
    assert.deepEqual(script.match(/^(let|var) .*/gm), null, 'no loose top-level variables');
    const banners = [...script.matchAll(/^\/\* -+ (.+?) -+ \*\/$/gm)];
    assert.ok(banners.length > 10);
    banners.forEach((banner, i) => {
        const title = banner[1];
        assert.ok(contents.includes('    ' + title), title + ' is in the contents');
        const section = script.slice(banner.index, i + 1 < banners.length ? banners[i + 1].index : undefined);
        if (i + 1 < banners.length) {
            assert.match(section, /^.*\n(\/\/.*\n)*(const \{[^}]*\} = )?\(\(\) => \{\n/, title + ' opens a closure');
            assert.match(section, /\n\}\)\(\);\n*$/, title + ' closes its closure');
        }
        // A state object the contents give this section is declared in it, and in no other.
        const named = contents.match(new RegExp('^    ' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' \\((\\w+State)\\)$', 'm'));
        if (named) assert.match(section, new RegExp('^const ' + named[1] + ' = \\{$', 'm'), named[1] + ' is declared in ' + title);
    });
    assert.equal([...script.matchAll(/^const \w+State = \{$/gm)].length, [...contents.matchAll(/\((\w+State)\)$/gm)].length);
});
