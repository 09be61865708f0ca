// The stand-in host holding the real rack with its editor open on this X display,
// for the page's end-to-end tests: the page's address comes from the file named
// by DORVEL_PAGE_URL_FILE, which the editor's page server writes.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const s = require('./support');

const hostBinary = process.env.SONIVANE_HOST;
const shotsRoot = process.env.SONIVANE_PAGE_SHOTS || path.join(s.root, 'build', 'page-shots');

// Starts `sonivane_host --editor --hold <args>` in a folder of its own, which is
// removed after the test. `env(dir)` gives further variables (null removes one).
async function startHost(t, args, env) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivane-editor-'));
    const urlFile = path.join(dir, 'page-url');
    const vars = Object.assign({}, process.env, { DORVEL_PAGE_URL_FILE: urlFile, DORVEL_DATA_DIR: dir, DORVEL_NO_HUB: '1' },
                               env ? env(dir) : {});
    for (const k of Object.keys(vars)) if (vars[k] === null) delete vars[k];
    const child = spawn(hostBinary, ['--editor', '--hold', ...args], {
        env: vars,
        stdio: ['pipe', 'pipe', 'pipe'],
        detached: true, // a group of its own, with the web view's copy of the host
    });
    let out = '';
    let ended = null;
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => { ended = { code, signal }; resolve(ended); }));
    t.after(async () => {
        child.stdin.end();
        const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 20000);
        await exited;
        clearTimeout(timer);
        fs.rmSync(dir, { recursive: true, force: true });
    });
    const alive = (what) => () => { if (ended) throw new Error('the host ended (' + JSON.stringify(ended) + ') before ' + what + ':\n' + out); };
    const address = () => { alive('its page address')(); return fs.existsSync(urlFile) && fs.readFileSync(urlFile, 'utf8').trim(); };
    await s.until(() => { alive('its editor line')(); return /editor: \d+x\d+/.test(out); }, 'the editor line: ' + out, 60000);
    const url = await s.until(address, 'the page address', 30000);
    return { child, dir, url, urlFile, address, output: () => out, exited: () => ended };
}

// The whole X screen, the editor's WebKit view on it, as ImageMagick takes it.
function screenShot(testName, what) {
    const dir = path.join(shotsRoot, testName.replace(/[^A-Za-z0-9_-]+/g, '-'));
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, what + '.png');
    return new Promise((resolve, reject) => execFile('import', ['-window', 'root', file], { timeout: 30000 },
        (err, stdout, stderr) => (err ? reject(new Error(String(err) + stderr)) : resolve(file))));
}

// A page on the editor's page server (opened at `url` when given), its script
// errors kept in `page.errors`.
async function openPage(t, url, viewport) {
    const b = await s.browser();
    const context = await b.newContext({ viewport: viewport || { width: 1100, height: 660 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.errors = errors;
    if (url) await page.goto(url);
    return page;
}

module.exports = { hostBinary, startHost, screenShot, openPage };
