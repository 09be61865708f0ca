// Shared parts of the page's browser tests: a loopback server that serves the
// page with the bridge shim injected atop <head> and answers its native calls
// from a scripted table (recording every call), Debian's Chromium driven by
// playwright-core, snapshot builders and screenshots.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const root = path.resolve(__dirname, '..', '..');
const pageFile = path.join(root, 'window', 'page', 'index.html');
const shimFile = path.join(root, 'window', 'page', 'shim.js');
const shotsRoot = process.env.SONIVANE_PAGE_SHOTS || path.join(root, 'build', 'page-shots');
const chromiumPath = process.env.SONIVANE_CHROMIUM || '/usr/bin/chromium';

// The rack's snapshot as UiBridge writes it, from a few facts.
function snapshot(over = {}) {
    const slots = over.slots || [];
    const chain = Object.assign({
        slots: slots.map((s, i) => Object.assign({ slot: i, uid: String(i + 1), plugin_id: 'p' + i, name: 'Plug ' + (i + 1),
                                                   manufacturer: 'Maker', preset: '', preset_edited: false, bypassed: false }, s)),
        max_slots: 16, full: slots.length >= 16, output_gain_db: 0, pan: 0, can_undo: false, can_redo: false,
        undo_step: 0, redo_step: 0, rack_bypassed: false, guard: { active: false, trim_db: 0 }, capture_s: 0, revision: 1,
    }, over.chain || {});
    const snap = {
        name: over.name !== undefined ? over.name : 'Rack',
        max_slots: 16,
    };
    if (over.track) snap.track = over.track;
    snap.chain = chain;
    snap.can_undo = chain.can_undo;
    snap.slot_uids = over.slot_uids || chain.slots.map((s) => Number(s.uid));
    snap.meters = over.meters || { in_peak_db: -120, out_peak_db: -120 };
    snap.link = over.link || { running: true, port: 41400, problem: '' };
    if (over.restore) snap.restore = over.restore;
    if (over.scan) snap.scan = over.scan;
    snap.plugin_formats = over.plugin_formats || ['VST3'];
    snap.plugins_scanned = over.plugins_scanned !== undefined ? over.plugins_scanned : true;
    snap.activity = over.activity || [];
    if (over.update) snap.update = over.update;
    if (over.notice) snap.notice = over.notice;
    snap.chat = over.chat || { available: false, busy: false, messages: [] };
    snap.open_editors = over.open_editors || [];
    return snap;
}

// A loopback server holding the page and a scripted rack. `natives` maps a
// native's name to a function of its params; what it returns (or resolves to)
// is the answer. `rack.snapshot` is what `state` answers by default.
async function startServer(options = {}) {
    const key = crypto.randomBytes(32).toString('hex');
    const calls = [];
    const rack = {
        snapshot: snapshot(),
        tools: {},       // tool name -> function(args) giving the envelope
    };
    const natives = {
        state: (params) => {
            const snap = JSON.parse(JSON.stringify(rack.snapshot));
            if (snap.chat && snap.chat.rev !== undefined && params[0] === snap.chat.rev) snap.chat = { rev: snap.chat.rev, unchanged: true };
            return snap;
        },
        call: (params) => {
            const fn = rack.tools[params[0]];
            return fn ? fn(params[1]) : { ok: true, result: {} };
        },
        matchLoudness: () => ({ ok: true, result: true }),
        typing: () => null,
        openEditor: (params) => ({ ok: true, result: params[0] }),
        closeEditor: (params) => ({ ok: true, result: params[0] }),
        setName: (params) => ({ ok: true, result: String(params[0]).trim() }),
        dismissNotice: () => ({ ok: true, result: null }),
        openUpdate: () => ({ ok: true, result: null }),
    };
    const inject = options.shim === false ? '' : '<script>' + fs.readFileSync(shimFile, 'utf8') + '</script>';
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
            const html = fs.readFileSync(pageFile, 'utf8').replace('<head>', '<head>' + inject);
            res.writeHead(200, { 'Content-Type': 'text/html;charset=utf-8', 'Cache-Control': 'no-store' });
            res.end(html);
            return;
        }
        if (req.method === 'POST' && url.pathname === '/__juce__/invoke') {
            if (req.headers['x-sonivane-key'] !== key) { res.writeHead(403); res.end(); return; }
            let body = '';
            req.on('data', (d) => { body += d; });
            req.on('end', async () => {
                let msg;
                try { msg = JSON.parse(body); } catch (e) { res.writeHead(400); res.end(); return; }
                const params = Array.isArray(msg.params) ? msg.params : [];
                calls.push({ name: msg.name, params: params, at: Date.now() });
                const fn = natives[msg.name];
                let result = null;
                try {
                    result = fn ? await fn(params) : null;
                } catch (e) {
                    res.writeHead(500); res.end(); return;
                }
                if (result === server.REFUSE) { res.writeHead(500); res.end(); return; }
                res.writeHead(200, { 'Content-Type': 'application/json;charset=utf-8' });
                res.end(JSON.stringify({ promiseId: msg.resultId, result: result === undefined ? null : result }));
            });
            return;
        }
        res.writeHead(404);
        res.end();
    });
    server.REFUSE = Symbol('refuse');
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const port = server.address().port;
    return {
        url: 'http://127.0.0.1:' + port + '/?k=' + key,
        key, calls, natives, rack, REFUSE: server.REFUSE,
        callsOf: (name) => calls.filter((c) => c.name === name),
        toolCalls: (name) => calls.filter((c) => c.name === 'call' && (!name || c.params[0] === name)),
        close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
    };
}

let browserPromise = null;
function browser() {
    if (!browserPromise) {
        const { chromium } = require('playwright-core');
        // Playwright starts every browser on a fresh temporary profile.
        browserPromise = chromium.launch({
            executablePath: chromiumPath,
            headless: true,
            args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
                   '--disable-sync', '--no-first-run'],
        });
    }
    return browserPromise;
}
async function closeBrowser() {
    if (browserPromise) { const b = await browserPromise; browserPromise = null; await b.close(); }
}

// Counts canvas drawing calls and offers a mutation counter.
const INSTRUMENT = () => {
    window.__draws = 0;
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
        const ctx = getContext.call(this, type, ...rest);
        if (ctx && type === '2d' && !ctx.__counted) {
            ctx.__counted = true;
            for (const name of ['fillRect', 'stroke', 'fill', 'clearRect']) {
                const f = ctx[name];
                ctx[name] = function (...a) { window.__draws++; return f.apply(this, a); };
            }
        }
        return ctx;
    };
    // Native calls sent and answered, counted where the shim meets the page.
    window.__sent = 0;
    window.__invokes = [];
    window.__done = 0;
    const juce = {};
    let backend;
    Object.defineProperty(juce, 'backend', {
        configurable: true, enumerable: true,
        get: () => backend,
        set: (b) => {
            backend = Object.assign({}, b, {
                emitEvent: (id, payload) => {
                    if (id === '__juce__invoke') { window.__sent++; window.__invokes.push({ name: payload.name, t: performance.now() }); }
                    return b.emitEvent(id, payload);
                },
                addEventListener: (id, fn) => b.addEventListener(id, (e) => { try { return fn(e); } finally { if (id === '__juce__complete') window.__done++; } }),
            });
        },
    });
    window.__JUCE__ = juce;
    window.__mutations = 0;
    window.__watch = () => {
        window.__mutations = 0;
        if (window.__observer) window.__observer.disconnect();
        window.__observer = new MutationObserver((list) => { window.__mutations += list.length; });
        window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    };
    window.__settle = () => { if (window.__observer) window.__mutations += window.__observer.takeRecords().length; return window.__mutations; };
};

// Opens the page on a server; the page's clock is Playwright's, paused at start.
async function openPage(srv, options = {}) {
    const b = await browser();
    const context = await b.newContext({
        viewport: options.viewport || { width: 1100, height: 660 },
        deviceScaleFactor: options.dpr || 1,
        reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
        locale: options.locale,
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(INSTRUMENT);
    if (options.clock !== false) {
        const start = (options.time || new Date('2026-03-02T10:00:00Z')).getTime();
        // The installed clock runs in real time until it is paused, and it cannot
        // be paused in its past: start it well before the pause, so that a busy
        // machine's delay between the two calls cannot overrun it. No page is
        // loaded yet, so nothing sees the time in between.
        await page.clock.install({ time: start - 60000 });
        await page.clock.pauseAt(start + 1000);
    }
    await page.goto(srv.url + (options.query || ''));
    page.errors = errors;
    page.closeAll = () => context.close();
    return page;
}

// The limits are generous: a busy machine's Chromium may answer slowly, and a
// condition that holds ends the wait at once.
async function until(check, what, limitMs = 30000) {
    const end = Date.now() + limitMs;
    for (;;) {
        const v = await check();
        if (v) return v;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 10));
    }
}

// Advances the page's clock and lets the native calls it started come back.
// The clock moves in steps and waits at each step for the native calls the page
// sent, as a rack answering within the step would be seen. Steps of 10 ms keep
// the poll timing exact (tests of the pace use them); larger ones are quicker.
async function advance(page, ms, step = 50) {
    let left = ms;
    while (left > 0) {
        const d = Math.min(step, left);
        await page.clock.runFor(d);
        left -= d;
        if (await page.evaluate(() => window.__sent !== window.__done)) await settleCalls(page);
    }
    await settleCalls(page);
}
// Waits until every native call the page sent has been answered and what follows
// an answer has run (the shim's requests run in real time, the page's timers on
// the paused clock).
const hop = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
async function settleCalls(page, limitMs = 30000) {
    let quiet = 0;
    const end = Date.now() + limitMs;
    while (quiet < 3) {
        const open = await page.evaluate(async (h) => { for (let i = 0; i < 3; i++) await (0, eval)(h)(); return window.__sent - window.__done; }, '(' + hop.toString() + ')');
        quiet = open === 0 ? quiet + 1 : 0;
        if (Date.now() > end) throw new Error('native calls still open: ' + open);
        if (open) await new Promise((r) => setTimeout(r, 5));
    }
}

// Waits for the page's n-th `state` call to have been answered and rendered.
async function polled(page, srv, n) {
    await until(() => srv.callsOf('state').length >= n, n + ' polls');
    await settleCalls(page);
}

// The page-clock times at which the page sent a native call.
const sentAt = (page, name) => page.evaluate((n) => window.__invokes.filter((c) => c.name === n).map((c) => c.t), name);

function shooter(testName) {
    let step = 0;
    const dir = path.join(shotsRoot, testName.replace(/[^A-Za-z0-9_-]+/g, '-'));
    return async (page, what) => {
        fs.mkdirSync(dir, { recursive: true });
        step += 1;
        await page.screenshot({ path: path.join(dir, String(step).padStart(2, '0') + '-' + what.replace(/[^A-Za-z0-9_-]+/g, '-') + '.png') });
    };
}

// The hooks every page-only test file shares: one scripted rack for the file,
// reset to its defaults before each test. With `noPageErrors`, every page opened
// through the returned opener must end its test without an uncaught error.
// `onServer` receives the server once it runs.
function scriptedSuite(onServer, { noPageErrors = false } = {}) {
    const test = require('node:test');
    const assert = require('node:assert/strict');
    let srv, defaults;
    const pages = [];
    test.before(async () => { srv = await startServer(); defaults = Object.assign({}, srv.natives); onServer(srv); });
    test.after(async () => { await closeBrowser(); await srv.close(); });
    test.beforeEach(() => {
        srv.calls.length = 0;
        srv.rack.snapshot = snapshot();
        srv.rack.tools = {};
        Object.assign(srv.natives, defaults);
    });
    if (noPageErrors)
        test.afterEach(() => { const errors = pages.flatMap((p) => p.errors); pages.length = 0; assert.deepEqual(errors, []); });
    return async (...args) => { const p = await openPage(...args); if (noPageErrors) pages.push(p); return p; };
}

module.exports = { sentAt, root, snapshot, startServer, browser, closeBrowser, openPage, until, advance, settleCalls, polled, shooter, scriptedSuite };
