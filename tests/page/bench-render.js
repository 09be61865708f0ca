// The page's render pass for an unchanged snapshot against a fully changed one
// (16 slots, 200 messages), in Chromium. Aim: the unchanged pass under 1 ms.
//   node tests/page/bench-render.js
'use strict';

const s = require('./support');

function bigSnapshot(variant) {
    const slots = Array.from({ length: 16 }, (_, i) => ({ name: 'Plugin ' + i + variant, preset: 'Preset ' + variant, preset_edited: i % 2 === 0,
                                                         bypassed: (i + variant) % 3 === 0, uid: String(100 * variant + i + 1) }));
    const messages = Array.from({ length: 200 }, (_, i) => ({ id: 'm' + variant + '-' + i, role: i % 2 ? 'ai' : 'user', text: 'Message ' + i + ' ' + 'x'.repeat(200), ts: 1000 + i,
                                                            changes: i % 2 ? [{ kind: 'param', slot: i % 16, param: 'Gain', from: '0 dB', to: variant + ' dB' }] : undefined }));
    return s.snapshot({
        slots, slot_uids: slots.map((x) => Number(x.uid)),
        chain: { output_gain_db: -variant, pan: variant / 10, revision: variant },
        activity: Array.from({ length: 12 }, (_, i) => ({ seq: 100 * variant + i, tool: 'set_params', label: 'set Gain on Plugin ' + i, slot: i, uid: 100 * variant + i + 1, source: 'ai', step: i, at_ms: 1000 + i })),
        chat: { available: true, busy: false, rev: variant, messages },
        meters: { in_peak_db: -20, out_peak_db: -18 },
    });
}

(async () => {
    const srv = await s.startServer();
    srv.rack.snapshot = bigSnapshot(1);
    const page = await s.openPage(srv, { clock: false });
    await s.polled(page, srv, 1);
    const result = await page.evaluate(([a, b]) => {
        const runs = 200;
        const time = (make) => {
            const t = [];
            for (let i = 0; i < runs; i++) {
                const snap = make(i);
                const t0 = performance.now();
                window.sonivanePage.accept(snap);
                t.push(performance.now() - t0);
            }
            t.sort((x, y) => x - y);
            return { median: t[runs >> 1], p90: t[Math.floor(runs * 0.9)] };
        };
        window.sonivanePage.accept(JSON.parse(a));
        const unchanged = time(() => JSON.parse(a));
        const changed = time((i) => JSON.parse(i % 2 ? a : b));
        return { unchanged, changed };
    }, [JSON.stringify(bigSnapshot(1)), JSON.stringify(bigSnapshot(2))]);
    const f = (x) => x.toFixed(3) + ' ms';
    console.log('render pass, 16 slots and 200 messages, median (90th percentile):');
    console.log('  unchanged snapshot: ' + f(result.unchanged.median) + ' (' + f(result.unchanged.p90) + ')');
    console.log('  fully changed:      ' + f(result.changed.median) + ' (' + f(result.changed.p90) + ')');
    console.log('  aim: unchanged under 1 ms: ' + (result.unchanged.median < 1 ? 'met' : 'not met'));
    await page.closeAll();
    await s.closeBrowser();
    await srv.close();
})().catch((e) => { console.error(e); process.exit(1); });
