// The plug-in picker and the rack presets against a scripted rack: loading the
// list (paging, once, again after a scan), folding and sorting, chips, search,
// rows and their states, suspects, a full rack, scanning and the one automatic
// scan, the preset menu and the save form, and the surfaces excluding each other.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const s = require('./support');

let srv;
// Every page a test opens must end without an uncaught error.
const openPage = s.scriptedSuite((server) => { srv = server; }, { noPageErrors: true });

const plug = (id, name, maker, over = {}) => Object.assign({ id, name, manufacturer: maker, format: 'VST3', category_guess: 'eq' }, over);
const listing = (plugins) => () => ({ ok: true, result: { plugins } });
const rowsOf = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#results .prow')).map((b) => ({
    name: b.querySelector('.pn').textContent, maker: b.querySelector('.pm').textContent, fmt: b.querySelector('.fmt').textContent,
    off: b.disabled, title: b.title, bang: !!b.querySelector('.bang'),
})));
const $text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const $hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const chips = (page) => page.evaluate(() => (document.getElementById('cats').hidden ? null
    : Array.from(document.querySelectorAll('#cats button')).map((b) => b.textContent + (b.getAttribute('aria-pressed') === 'true' ? '*' : ''))));

async function openPicker(page) {
    await page.click('#add');
    await s.advance(page, 100);
}

test('one row per maker and name, the better entry kept, sorted without regard to case or accents; chips; search', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.tools.scan_plugins = listing([
        plug('v1', 'Vox EQ', 'Acme'), plug('a1', 'vox eq', 'ACME', { format: 'AudioUnit' }),
        plug('v2', 'Crusher', 'Bent', { category_guess: 'Saturation' }), plug('a2', 'Crusher', 'Bent', { format: 'AU', status: 'blacklisted' }),
        plug('v3', '\u00c9cho', 'Acme', { category_guess: 'delay' }), plug('v4', 'alpha', 'Zed', { category_guess: 'De-Esser' }),
        plug('v5', 'Jail', 'Zed', { status: 'quarantined', category_guess: 'gizmo' }),
        plug('v6', 'Shaky', 'Zed', { status: 'suspect', suspect: { count: 2, last_at: '2026-03-01T21:07:33Z' } }),
        plug('v7', 'Shaky', 'Zed', { format: 'AU', status: 'suspect' }),
    ]);
    srv.rack.tools.load_plugin = () => ({ ok: true, result: {} });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await openPicker(page);
        assert.equal(srv.toolCalls('scan_plugins').length, 1, 'the list is loaded once');
        const r = await rowsOf(page);
        assert.deepEqual(r.map((x) => x.name + '|' + x.fmt), ['alpha|VST3', 'Crusher|VST3', '\u00c9cho|VST3', 'Jail|VST3', 'Shaky|AU', 'vox eq|AU']);
        assert.deepEqual(r[3], { name: 'Jail', maker: 'Zed \u00b7 blocked by macOS', fmt: 'VST3', off: true, title: 'Jail cannot be loaded', bang: false });
        assert.equal(r[4].bang, true);
        assert.equal(r[1].title, 'Add Crusher to the chain');
        assert.deepEqual(await chips(page), ['All*', 'EQ', 'Dynamics', 'Reverb / Delay', 'Saturation', 'Other']);
        assert.equal(await $text(page, 'libraryCount'), '6 plugins');
        await shot(page, 'rows');
        // The maker alone matches all of that maker's plug-ins.
        await page.fill('#search', '  zED ');
        assert.deepEqual((await rowsOf(page)).map((x) => x.name), ['alpha', 'Jail', 'Shaky']);
        // A chip narrows; Return skips the quarantined row and adds the first usable one.
        await page.click('#cats button:nth-child(6)');
        assert.deepEqual((await rowsOf(page)).map((x) => x.name), ['Jail']);
        await page.press('#search', 'Enter');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'errorText'), 'Nothing to add. Try another search.');
        await page.click('#cats button:nth-child(1)');
        await page.fill('#search', 'crusher');
        await page.press('#search', 'Enter');
        await s.advance(page, 100);
        assert.deepEqual(srv.toolCalls('load_plugin').map((c) => c.params[1]), [{ slot: 0, plugin_id: 'v2' }]);
        assert.equal(await $hidden(page, 'library'), true);
        assert.equal(await page.inputValue('#search'), '');
        await openPicker(page);
        await page.fill('#search', 'nothing like it');
        assert.equal(await page.evaluate(() => document.querySelector('#results .empty').textContent), 'Nothing matches that. Try another plugin or maker.');
        assert.equal(await $text(page, 'libraryCount'), 'VST3');
    } finally { await page.closeAll(); }
});

test('only EQs: the chip row is hidden; the chain view names the kind from the list', async () => {
    srv.rack.tools.scan_plugins = listing([plug('a', 'One', 'M'), plug('b', 'Two', 'M')]);
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'One', manufacturer: 'M' }] });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await openPicker(page);
        assert.equal(await chips(page), null);
        assert.equal(await page.evaluate(() => document.querySelector('#slots li .kind').textContent), 'EQ');
    } finally { await page.closeAll(); }
});

test('a suspect asks first and loads with force; a full rack loads nothing', async (t) => {
    const shot = s.shooter(t.name);
    srv.rack.tools.scan_plugins = listing([plug('s', 'Shaky', 'Zed', { status: 'suspect', suspect: { count: 2, last_at: '2026-03-01T21:07:33Z' } }),
                                           plug('k', 'Kind', 'Zed', { status: 'suspect' })]);
    srv.rack.tools.load_plugin = () => ({ ok: true, result: {} });
    srv.rack.snapshot = s.snapshot({ slots: [{ name: 'A' }, { name: 'B' }] });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await openPicker(page);
        const r = await rowsOf(page);
        assert.equal(r[1].title, 'Shaky was loaded 2 times shortly before the host crashed (last 2026-03-01 21:07). It may be the cause.');
        assert.equal(r[0].title, 'Kind was loaded 1 time shortly before the host crashed. It may be the cause.');
        await page.click('#results .prow:nth-child(2)');
        await s.settleCalls(page);
        assert.equal(srv.toolCalls('load_plugin').length, 0);
        assert.equal(await $text(page, 'libraryQuestion'), 'Shaky was loaded 2 times shortly before the host crashed (last 2026-03-01 21:07). It may be the cause. Load it anyway?');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'libraryForce');
        await shot(page, 'suspect');
        await page.click('#libraryKeep');
        assert.equal(await $hidden(page, 'libraryConfirm'), true);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
        await page.click('#results .prow:nth-child(2)');
        await page.click('#libraryForce');
        await s.advance(page, 100);
        assert.deepEqual(srv.toolCalls('load_plugin').map((c) => c.params[1]), [{ slot: 2, plugin_id: 's', force: true }]);
        // Sixteen slots: any row says the rack is full.
        srv.rack.snapshot = s.snapshot({ slots: Array.from({ length: 16 }, (_, i) => ({ name: 'S' + i })) });
        await s.advance(page, 600);
        await page.evaluate(() => document.getElementById('add').removeAttribute('disabled'));
        await openPicker(page);
        await page.click('#results .prow:nth-child(1)');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'errorText'), 'The rack is full. Remove a plugin first.');
        assert.equal(srv.toolCalls('load_plugin').length, 1);
    } finally { await page.closeAll(); }
});

test('130 matches are laid out 60 at a time while scrolling', async () => {
    srv.rack.tools.scan_plugins = listing(Array.from({ length: 130 }, (_, i) => plug('p' + i, 'Plug ' + String(i).padStart(3, '0'), 'M')));
    const page = await openPage(srv, { viewport: { width: 1100, height: 900 } });
    try {
        await s.polled(page, srv, 1);
        await openPicker(page);
        const count = () => page.evaluate(() => document.querySelectorAll('#results .prow').length);
        const scrollEnd = () => page.evaluate(() => { const r = document.getElementById('results'); r.scrollTop = r.scrollHeight; r.dispatchEvent(new Event('scroll')); });
        assert.equal(await count(), 60);
        await scrollEnd();
        assert.equal(await count(), 120);
        await scrollEnd();
        assert.equal(await count(), 130);
        assert.equal(await $text(page, 'libraryCount'), '130 plugins');
    } finally { await page.closeAll(); }
});

test('loading the list: pages followed, a refused load tried again on the next poll, reloaded after a scan ends', async (t) => {
    const shot = s.shooter(t.name);
    let refuse = true;
    srv.rack.tools.scan_plugins = (args) => {
        if (refuse) { refuse = false; return { ok: false, error: 'scan already running' }; }
        if (args.rescan) { srv.rack.snapshot = s.snapshot({ scan: { running: true, done: 0, total: 12 } }); return { ok: true, result: { started: true } }; }
        if (!args.offset) return { ok: true, result: { plugins: [plug('a', 'A', 'M')], next_offset: 1 } };
        if (args.offset === 1) return { ok: true, result: { plugins: [plug('b', 'B', 'M')], next_offset: 2 } };
        return { ok: true, result: { plugins: [plug('c', 'C', 'M')] } };
    };
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(await $text(page, 'errorText'), 'A scan is already running.');
        await s.advance(page, 600);
        assert.deepEqual(srv.toolCalls('scan_plugins').slice(1).map((c) => c.params[1]), [{}, { offset: 1, limit: 200 }, { offset: 2, limit: 200 }]);
        await s.advance(page, 1200);
        assert.equal(srv.toolCalls('scan_plugins').length, 4, 'never loaded again without a scan');
        await openPicker(page);
        assert.equal(await $text(page, 'rescan'), 'Rescan');
        assert.equal(await $text(page, 'scanline'), '3 plugins');
        await page.click('#rescan');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('scan_plugins').slice(-1)[0].params[1], { rescan: true });
        srv.rack.snapshot = s.snapshot({ scan: { running: true, done: 3, total: 12 } });
        await s.advance(page, 300);
        assert.equal(await $text(page, 'scanline'), 'Scanning 3 / 12');
        assert.equal(await page.isDisabled('#rescan'), true);
        assert.equal(await page.evaluate(() => document.getElementById('scanFill').style.width), '25%');
        await shot(page, 'scanning');
        srv.rack.snapshot = s.snapshot({ scan: { running: true, done: 0 } });
        await s.advance(page, 300);
        assert.equal(await $text(page, 'scanline'), 'Scanning 0 / ?');
        assert.equal(await page.evaluate(() => document.getElementById('scanFill').style.width), '8%');
        const before = srv.toolCalls('scan_plugins').length;
        srv.rack.snapshot = s.snapshot();
        await s.advance(page, 300);
        assert.equal(srv.toolCalls('scan_plugins').length, before + 3, 'the list is loaded again after the scan');
        assert.equal(await page.isDisabled('#rescan'), false);
    } finally { await page.closeAll(); }
});

test('an empty list scans by itself once per page, the first time the drawer opens', async () => {
    srv.rack.tools.scan_plugins = (args) => (args.rescan ? { ok: true, result: {} } : { ok: true, result: { plugins: [] } });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        assert.equal(srv.toolCalls('scan_plugins').length, 1, 'no scan before the drawer opens');
        assert.equal(await $text(page, 'welcomePlugins'), 'No compatible plugins found. Sonivane hosts VST3 plugins.');
        await openPicker(page);
        await s.advance(page, 600);
        const rescans = () => srv.toolCalls('scan_plugins').filter((c) => c.params[1].rescan === true).length;
        assert.equal(rescans(), 1);
        assert.equal(await page.evaluate(() => document.querySelector('#results .empty').textContent), 'No plugins found. Choose Scan to look again.');
        await page.keyboard.press('Escape');
        await openPicker(page);
        await s.advance(page, 600);
        assert.equal(rescans(), 1);
    } finally { await page.closeAll(); }
});

test('the first screen\u2019s plug-ins line: not scanned yet, none found, or the count, naming only the formats the rack hosts', async (t) => {
    const shot = s.shooter(t.name);
    const cases = [
        { scanned: false, formats: ['VST3'], list: [], line: 'Your plugins have not been scanned yet. Choose Add plugin to scan for VST3 plugins.', foot: 'VST3' },
        { scanned: false, formats: ['VST3'], list: [plug('a', 'One', 'M')], line: '1 plugin found.' },
        { scanned: true, formats: ['VST3'], list: [], line: 'No compatible plugins found. Sonivane hosts VST3 plugins.', foot: 'VST3' },
        { scanned: true, formats: ['VST3', 'AudioUnit'], list: [], foot: 'AU + VST3',
          line: 'No compatible plugins found. Sonivane hosts AU and VST3 plugins. Logic\u2019s and Cubase\u2019s built-in effects are not available to other hosts.' },
    ];
    for (const c of cases) {
        srv.calls.length = 0;
        srv.rack.tools.scan_plugins = (args) => (args.rescan ? { ok: true, result: {} } : { ok: true, result: { plugins: c.list } });
        // A chain restored with the project, beside a list that may never have been scanned.
        srv.rack.snapshot = s.snapshot({ slots: [{ name: 'Restored' }], plugin_formats: c.formats, plugins_scanned: c.scanned });
        const page = await openPage(srv);
        try {
            await s.polled(page, srv, 1);
            await s.advance(page, 300);
            assert.equal(await $text(page, 'welcomePlugins'), c.line);
            if (!c.scanned) await shot(page, 'not-scanned');
            if (c.foot) {
                await openPicker(page);
                assert.equal(await $text(page, 'libraryCount'), c.foot);
            }
        } finally { await page.closeAll(); }
    }
});

test('rack presets: the menu lists, asks, loads with a note; saving twice offers Overwrite; the surfaces exclude each other', async (t) => {
    const shot = s.shooter(t.name);
    const saved = new Set(['Drums']);
    srv.rack.tools.scan_plugins = listing([]);
    srv.rack.tools.list_rack_presets = () => ({ ok: true, result: { presets: Array.from(saved).sort().map((name) => ({ name })).concat([{ name: '' }]) } });
    srv.rack.tools.save_rack_preset = (a) => {
        if (saved.has(a.name) && !a.overwrite) return { ok: false, error: 'rack preset "' + a.name + '" already exists' };
        saved.add(a.name);
        return { ok: true, result: { name: a.name, overwritten: false } };
    };
    srv.rack.tools.load_rack_preset = (a) => ({ ok: true, result: { name: a.name, chain: {}, restore_errors: [] } });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.click('#presetToggle');
        await s.settleCalls(page);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'presetSave');
        assert.equal(await $text(page, 'presetHead'), 'Saved racks');
        assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#presetList button')).map((b) => b.textContent + '|' + b.title)), ['Drums|Load Drums']);
        await page.click('#presetList button');
        assert.equal(await $text(page, 'presetQuestion'), 'Load Drums? It replaces every plugin in this rack. Undo brings them back.');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'presetLoad');
        await page.keyboard.press('Escape');
        assert.equal(await $hidden(page, 'presetQuestionView'), true);
        assert.equal(await $hidden(page, 'presetMenu'), false);
        await page.click('#presetList button');
        await page.click('#presetLoad');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('load_rack_preset').map((c) => c.params[1]), [{ name: 'Drums' }]);
        assert.equal(await $hidden(page, 'presetMenu'), true);
        assert.equal(await $text(page, 'errorText'), 'Loaded \u201cDrums\u201d. Undo brings the old chain back.');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'presetToggle');
        // Save: empty name, then a name taken, then Overwrite.
        await page.click('#presetToggle');
        await s.settleCalls(page);
        await page.click('#presetSave');
        assert.equal(await $hidden(page, 'presetMenu'), true);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'saveName');
        await page.press('#saveName', 'Enter');
        assert.equal(await $text(page, 'saveError'), 'Give the preset a name first.');
        await page.fill('#saveName', 'Drums');
        await page.press('#saveName', 'Enter');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'saveError'), 'A preset called \u201cDrums\u201d already exists.');
        assert.equal(await $hidden(page, 'overwrite'), false);
        assert.equal(await $text(page, 'errorText'), 'Loaded \u201cDrums\u201d. Undo brings the old chain back.', 'a refused save adds no toast');
        await shot(page, 'overwrite-offer');
        await page.type('#saveName', 'x');
        assert.deepEqual([await $hidden(page, 'overwrite'), await $hidden(page, 'saveError')], [true, true]);
        await page.fill('#saveName', 'Drums');
        await page.press('#saveName', 'Enter');
        await s.settleCalls(page);
        await page.click('#overwrite');
        await s.settleCalls(page);
        assert.deepEqual(srv.toolCalls('save_rack_preset').map((c) => c.params[1]),
                         [{ name: 'Drums', overwrite: false }, { name: 'Drums', overwrite: false }, { name: 'Drums', overwrite: true }]);
        assert.equal(await $hidden(page, 'savePanel'), true);
        assert.equal(await page.inputValue('#saveName'), '');
        // The three surfaces exclude each other.
        await page.click('#presetToggle');
        await s.settleCalls(page);
        await page.click('#add');
        assert.deepEqual([await $hidden(page, 'presetMenu'), await $hidden(page, 'library')], [true, false]);
        await page.keyboard.press('Escape');
        await page.click('#presetToggle');
        await page.click('#presetSave');
        assert.deepEqual([await $hidden(page, 'presetMenu'), await $hidden(page, 'savePanel')], [true, false]);
        await page.click('#add');
        assert.deepEqual([await $hidden(page, 'savePanel'), await $hidden(page, 'library')], [true, false]);
    } finally { await page.closeAll(); }
});

test('a rack that cannot list presets shows "Save this rack…" alone; a refused load goes back to the list', async () => {
    srv.rack.tools.scan_plugins = listing([]);
    srv.rack.tools.list_rack_presets = () => ({ ok: false, error: 'unknown tool list_rack_presets' });
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await page.click('#presetToggle');
        await s.settleCalls(page);
        assert.deepEqual([await $hidden(page, 'presetHead'), await $hidden(page, 'presetList'), await $hidden(page, 'error')], [true, true, true]);
        await page.keyboard.press('Escape');
        srv.rack.tools.list_rack_presets = () => ({ ok: true, result: { presets: [{ name: 'Gone' }] } });
        srv.rack.tools.load_rack_preset = () => ({ ok: false, error: 'rack preset "Gone" not found' });
        await page.click('#presetToggle');
        await s.settleCalls(page);
        await page.click('#presetList button');
        await page.click('#presetLoad');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'errorText'), 'That preset could not be found.');
        assert.deepEqual([await $hidden(page, 'presetMenu'), await $hidden(page, 'presetListView')], [false, false]);
        srv.rack.tools.list_rack_presets = () => ({ ok: true, result: { presets: [] } });
        await page.keyboard.press('Escape');
        await page.click('#presetToggle');
        await s.settleCalls(page);
        assert.equal(await $text(page, 'presetHead'), 'No saved racks yet');
    } finally { await page.closeAll(); }
});

test('plug-in names and makers with markup show as text', async () => {
    const evil = '<img src=x onerror="window.__owned=1">';
    srv.rack.tools.scan_plugins = listing([plug('e', evil, evil, { status: 'suspect' })]);
    const page = await openPage(srv);
    try {
        await s.polled(page, srv, 1);
        await openPicker(page);
        await page.click('#results .prow');
        assert.equal(await page.evaluate(() => document.querySelectorAll('#library img').length), 0);
        assert.equal((await rowsOf(page))[0].name, evil);
        assert.equal(await page.evaluate(() => window.__owned), undefined);
    } finally { await page.closeAll(); }
});
