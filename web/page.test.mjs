// facetor.html in a real browser (Debian's chromium, headless, driven by
// playwright-core), opened from disk, as a user meets it: at each level the
// page prints what the native facetor prints and hands over the very file
// it writes, by its link before any click as well as by a click, and its
// STL, OBJ, glTF and 3MF are the command line's bytes for the same level,
// size and overlap; the model drawn is that file's, as ezdxf reads them;
// the page answers while it runs, and a new run takes over from the one
// going; a worker that cannot start is said; axe-core finds nothing to
// fault, light or dark, phone or desktop, in forced colours; the keyboard
// and the buttons do what the mouse does, and the view shows where the
// focus is; a name the program refuses shows the program's own words, one
// with a folder the page's, and no model. And: the model follows the form;
// the first view from above shows three sides in three tones; every move of
// a level-7 view is drawn, lighter while it moves; four tones; zoom and
// panning; the wheel scrolls the page unless Ctrl is held or the view is
// taken up, and says how to zoom; one finger scrolls and turns; Download in
// the first screen of a desktop, a laptop and a phone; the PNG and its
// size, full screen, no script, no icon asked for; sizes, names as saved,
// the label and its hint; the words of a first visit; addresses that carry
// a level, a name and the camera, and bad ones said. Every read of the
// view's pixels waits for the frame that shows what the view holds.
//   FACETOR_HTML=... FACETOR=native/facetor CHROMIUM=/usr/bin/chromium \
//   FACETOR_TEST_MODULES=.../node_modules node --test page.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, closeSync, copyFileSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { corners } from './dxf_corners.mjs';

const { FACETOR_HTML, FACETOR, CHROMIUM, FACETOR_TEST_MODULES } = process.env;
const require = createRequire(join(FACETOR_TEST_MODULES, 'package.json'));
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const work = mkdtempSync(join(tmpdir(), 'facetor-page-'));
let browser, page;

// What the native build prints, on standard output and standard error, and
// writes, run in an empty directory of its own.
function native(level, name = 'sierpinski.dxf') {
  const dir = mkdtempSync(join(work, 'native-'));
  const run = spawnSync(FACETOR, [name, String(level)], { cwd: dir });
  let file = null;
  try { file = readFileSync(join(dir, name)); } catch { /* none written */ }
  return { out: run.stdout.toString(), err: run.stderr.toString(), status: run.status, file };
}

// The same for a user who is not root, as the page's user is: where the
// test runs as root, the program is run as nobody (a copy of it that nobody
// may run, in a folder nobody may not write in), so that names in the
// system's folders are refused as they are refused to a user, and nothing
// is made there. It writes no file the test reads. Standard input is open
// for reading only, as the page's is.
let userDir = null;
function nativeUser(level, name) {
  const stdio = [openSync('/dev/null', 'r'), 'pipe', 'pipe'];
  try {
    if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
      const dir = mkdtempSync(join(work, 'native-'));
      const run = spawnSync(FACETOR, [name, String(level)], { cwd: dir, stdio });
      return { out: run.stdout.toString(), err: run.stderr.toString(), status: run.status, file: null };
    }
    return asNobody(level, name, stdio);
  } finally {
    closeSync(stdio[0]);
  }
}
function asNobody(level, name, stdio) {
  if (!userDir) {
    userDir = mkdtempSync(join(tmpdir(), 'facetor-user-'));
    chmodSync(userDir, 0o755);
    copyFileSync(FACETOR, join(userDir, 'facetor'));
    chmodSync(join(userDir, 'facetor'), 0o755);
  }
  const run = spawnSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', join(userDir, 'facetor'),
                                    name, String(level)], { cwd: userDir, stdio });
  assert.equal(run.error, undefined, `setpriv could not run facetor as nobody: ${run.error}`);
  return { out: run.stdout.toString(), err: run.stderr.toString(), status: run.status, file: null };
}

// Waits for the frame that shows what the view now holds: no frame asked
// for and not yet drawn, the last one drawn still, and of the model the
// view holds (or of none, where it holds none). The page says so on its
// canvas as it draws; a frame only asked for is not yet on the canvas.
async function drawnAsHeld(p = page) {
  await p.waitForFunction(() => {
    const canvas = document.querySelector('#view canvas');
    const drawn = canvas.facetorDrawn;
    return drawn && !canvas.facetorPending && drawn.still && drawn.geometry === (canvas.facetorGeometry || null);
  }, null, { timeout: 10000 });
}

// The view's pixels, read from the canvas itself once it shows what the
// view holds: the share that is not the background, a digest of the
// picture, and the box the model covers, as fractions of the canvas.
async function picture(p = page) {
  await drawnAsHeld(p);
  return p.evaluate(() => {
    const gl = document.querySelector('#view canvas');
    const c = document.createElement('canvas');
    c.width = gl.width;
    c.height = gl.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(gl, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    const bg = [px[0], px[1], px[2]];
    let drawn = 0, digest = 0, left = c.width, right = -1, top = c.height, bottom = -1, apex = -1;
    for (let i = 0; i < px.length; i += 4) {
      digest = (digest * 31 + px[i] + px[i + 1] * 7 + px[i + 2] * 13) >>> 0;
      if (Math.abs(px[i] - bg[0]) + Math.abs(px[i + 1] - bg[1]) + Math.abs(px[i + 2] - bg[2]) < 24) continue;
      drawn++;
      const x = (i / 4) % c.width, y = Math.floor(i / 4 / c.width);
      if (y < top) { top = y; apex = x; }
      left = Math.min(left, x); right = Math.max(right, x); bottom = Math.max(bottom, y);
    }
    return { share: drawn / (px.length / 4), digest, background: bg,
             box: { left: left / c.width, right: right / c.width, top: top / c.height, bottom: bottom / c.height,
                    apex: apex / c.width } };
  });
}

// The number of 3DFACE entities in a DXF file, counted from its group
// lines: a line "0" and then "3DFACE".
function faceCount(bytes) {
  const lines = bytes.toString('latin1').split(/\r?\n/);
  let n = 0;
  for (let i = 0; i + 1 < lines.length; i++) if (lines[i].trim() === '0' && lines[i + 1] === '3DFACE') n++;
  return n;
}

const grouped = (n) => n.toLocaleString('en');
// What the status says of a file made: ready, not yet saved anywhere.
const ready = (name, bytes, faces) => `“${name}” is ready to download: ${grouped(bytes)} bytes, ${grouped(faces)} faces.`;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What the download link gives, fetched from its href as the browser would
// follow it, without a click: the URL, and the length and digest of what
// it holds.
async function linked(p = page) {
  return p.evaluate(async () => {
    const href = document.querySelector('#download').href;
    const bytes = await (await fetch(href)).arrayBuffer();
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
      .map((b) => b.toString(16).padStart(2, '0')).join('');
    return { href, length: bytes.byteLength, digest };
  });
}

// A run ends when the view is no longer busy, with its last word said.
async function finished(p = page) {
  await p.waitForFunction(() => !document.querySelector('#view').hasAttribute('aria-busy')
    && (document.querySelector('#status').textContent + (document.querySelector('#problem')?.textContent ?? '')) !== ''
    && !/…$/.test(document.querySelector('#status').textContent),
  null, { timeout: 60000 });
}

async function generate(level, name = 'sierpinski.dxf', p = page) {
  await p.fill('#name', name);
  await p.selectOption('#level', String(level));
  await p.click('#generate');
  await finished(p);
}

async function download(p = page) {
  const wait = p.waitForEvent('download');
  await p.click('#download');
  const file = await wait;
  const path = join(work, `page-${Date.now()}.dxf`);
  await file.saveAs(path);
  return { file: readFileSync(path), name: file.suggestedFilename(), path };
}

async function violations(p = page) {
  await p.addScriptTag({ content: axeSource });
  const found = await p.evaluate(async () => (await window.axe.run(document)).violations
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  return found;
}

// Counts, in WebGL itself, the corners each draw call asks for, in order:
// the view's draws of a model, and the 6 of the rectangle that lays a
// moving picture over the canvas.
function countDraws() {
  window.facetorDraws = [];
  for (const gl of [WebGLRenderingContext, WebGL2RenderingContext]) {
    for (const name of ['drawArrays', 'drawElements']) {
      const real = gl.prototype[name];
      gl.prototype[name] = function (mode, a, b, ...rest) {
        window.facetorDraws.push(name === 'drawArrays' ? b : a);
        return real.call(this, mode, a, b, ...rest);
      };
    }
  }
}

// Does what act does to the view and waits until the view is still: its
// last draw is the whole model, drawn straight to the canvas.
async function settle(act, p = page) {
  await p.evaluate(() => { window.facetorDraws.length = 0; });
  await act();
  await p.waitForFunction(() => {
    const geometry = document.querySelector('#view canvas').facetorGeometry;
    return geometry && window.facetorDraws.at(-1) === geometry.attributes.position.count;
  }, null, { timeout: 10000 });
  await p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

const launchArgs = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
                    '--disable-sync', '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader',
                    '--enable-unsafe-swiftshader'];
async function freshPage(options = {}) {
  const p = await browser.newPage({ viewport: { width: 1100, height: 800 }, acceptDownloads: true, ...options });
  p.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await p.addInitScript(countDraws);
  await p.goto(pathToFileURL(FACETOR_HTML).href);
  return p;
}

before(async () => {
  // The browser in a UTF-8 locale, whatever the test's: in another
  // (a user from su - has none) it saves a download named in UTF-8, or a
  // blank, as "download".
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: launchArgs,
                                    env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  page = await freshPage();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
  if (userDir) rmSync(userDir, { recursive: true, force: true });
});

for (const level of [1, 4, 7]) {
  test(`level ${level}: the native console text and file, by link and by click, the status, the model in view`, async () => {
    const want = native(level);
    await generate(level);
    assert.equal(await page.textContent('#console'), want.out);
    // The link is the file before anything is clicked: a middle-click, "Save
    // link as" and a long-press follow its href.
    const link = await linked();
    assert.match(link.href, /^blob:/);
    assert.equal(link.length, want.file.length, 'the link\'s href does not hold the file');
    assert.equal(link.digest, sha(want.file), 'the link\'s href does not hold the file');
    const got = await download();
    assert.equal(got.name, 'sierpinski.dxf');
    assert.ok(got.file.equals(want.file), `the downloaded file (${got.file.length} bytes) differs`);
    assert.equal(await page.textContent('#status'),
                 ready('sierpinski.dxf', want.file.length, faceCount(want.file)));
    assert.equal(faceCount(want.file), 4 ** (level + 1));
    assert.equal(await page.textContent('#problem'), '');
    assert.equal(await page.isVisible('#view-message'), false, 'a message hides the working view');
    const seen = await picture();
    assert.ok(seen.share > 0.05, `only ${(seen.share * 100).toFixed(1)}% of the view shows the model`);
    // The console's last lines, "Done!" and the count, are in view.
    assert.ok(await page.$eval('#console', (c) => c.scrollTop + c.clientHeight >= c.scrollHeight - 2));
  });
}

// What the native build writes in the given form (--format=), sized and
// grown as asked, run in an empty directory of its own.
function nativeForm(form, level, name, { size = null, overlap = null } = {}) {
  const dir = mkdtempSync(join(work, 'native-'));
  const args = [`--format=${form}`, ...(size === null ? [] : [`--size=${size}`]),
                ...(overlap === null ? [] : [`--overlap=${overlap}`]), name, String(level)];
  const run = spawnSync(FACETOR, args, { cwd: dir });
  assert.equal(run.status, 0, `facetor ${args.join(' ')}: ${run.stderr}`);
  return readFileSync(join(dir, name));
}

// The page's downloads of the other forms, clicked, as the browser saves
// them: name and bytes.
async function formDownloads(p = page) {
  await p.waitForSelector('#forms:not([hidden])');
  const got = {};
  for (const form of ['stl', 'obj', 'glb', '3mf']) {
    const wait = p.waitForEvent('download');
    await p.click(`[id="${form}"]`);
    const file = await wait;
    const path = join(work, `form-${Date.now()}.${form}`);
    await file.saveAs(path);
    got[form] = { name: file.suggestedFilename(), bytes: readFileSync(path) };
  }
  return got;
}

// An STL's first 80 bytes are a header of the writer's own words.
const sameForm = (form, got, want) => (form === 'stl' ? got.length === want.length && got.subarray(80).equals(want.subarray(80))
                                                      : got.equals(want));

test('STL, OBJ, glTF and 3MF are the command line\'s bytes for the same level, size and overlap, named after the file', async () => {
  for (const { level, size, overlap } of [{ level: 3, size: null, overlap: null }, { level: 2, size: 120, overlap: 1 }]) {
    await generate(level, 'model.dxf');
    if (size !== null || overlap !== null) {
      await page.fill('#size', String(size));
      await page.fill('#overlap', String(overlap));
      await finished(page);
    }
    const got = await formDownloads();
    for (const form of ['stl', 'obj', 'glb', '3mf']) {
      assert.equal(got[form].name, `model.${form}`);
      const want = nativeForm(form, level, `model.${form}`, { size, overlap });
      assert.ok(sameForm(form, got[form].bytes, want),
                `${form} at level ${level}, size ${size}, overlap ${overlap}: ${got[form].bytes.length} bytes, not the command line's ${want.length}`);
      assert.match(await page.textContent(`[id="${form}"]`), new RegExp(`^model\\.${form} \\(.*, ${sized(want.length).replace('.', '\\.')}\\)$`));
    }
    // The DXF file too, sized and grown.
    const dxf = nativeForm('dxf', level, 'model.dxf', { size, overlap });
    assert.equal((await linked()).digest, sha(dxf));
  }
  await page.fill('#size', '');
  await page.fill('#overlap', '');
  await finished(page);
});

// The picture saved, as its PNG bytes, and its pixels as the browser reads
// them back: [width, height, corner's alpha, share of pixels opaque].
async function savedPicture(p = page) {
  const wait = p.waitForEvent('download');
  await p.click('#png');
  const file = await wait;
  const path = join(work, `view-${Date.now()}.png`);
  await file.saveAs(path);
  const png = readFileSync(path);
  const pixels = await p.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(image.width, image.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const px = ctx.getImageData(0, 0, image.width, image.height).data;
    let opaque = 0;
    for (let i = 3; i < px.length; i += 4) if (px[i] === 255) opaque++;
    return { corner: px[3], opaque: opaque / (px.length / 4) };
  }, png.toString('base64'));
  return { name: file.suggestedFilename(), png, ...pixels };
}

test('the picture: a PNG 1,600 px wide or as wide as chosen, the shape of the view, with the background or none', async () => {
  await generate(3, 'model.dxf');
  const [width, height] = await page.$eval('#view canvas', (c) => [c.clientWidth, c.clientHeight]);
  for (const { wide, clear } of [{ wide: '1600', clear: false }, { wide: '3200', clear: true }]) {
    await page.selectOption('#png-width', wide);
    await page.setChecked('#png-clear', clear);
    const got = await savedPicture();
    assert.equal(got.name, 'model.png');
    assert.equal(got.png.toString('latin1', 1, 4), 'PNG');
    assert.equal(got.png.readUInt32BE(16), Number(wide));
    assert.ok(Math.abs(got.png.readUInt32BE(20) - Number(wide) * height / width) <= 1, 'not the view\'s shape');
    if (clear) {
      assert.equal(got.corner, 0, 'the background is not transparent');
      assert.ok(got.opaque > 0.05 && got.opaque < 0.9, `${got.opaque} of the picture is opaque`);
    } else {
      assert.equal(got.opaque, 1, 'the picture has see-through pixels');
    }
  }
  // The view is drawn as before.
  assert.equal(await page.$eval('#view canvas', (c) => c.width), width);
  assert.ok((await picture()).share > 0.05);
  await page.selectOption('#png-width', '1600');
  await page.setChecked('#png-clear', false);
});

// A binary STL: an 80-byte header, the face count, and 50 bytes a face.
const stlFaces = (bytes) => (bytes.length >= 84 && bytes.length === 84 + 50 * bytes.readUInt32LE(80) ? bytes.readUInt32LE(80) : -1);

test('a file named with another form\'s extension, in any case, is that form\'s file, and its DXF is offered under its stem', async () => {
  const dxf = native(1, 'model.dxf').file;
  for (const { name, form, stem } of [{ name: 'model.stl', form: 'stl', stem: 'model' },
                                      { name: 'model.STL', form: 'stl', stem: 'model' },
                                      { name: 'pyramid.3mf', form: '3mf', stem: 'pyramid' }]) {
    await generate(1, name);
    await page.waitForSelector('#forms:not([hidden])');
    // The command line's bytes for that name: facetor NAME LEVEL.
    const want = native(1, name);
    assert.equal(want.status, 0, name);
    if (form === 'stl') assert.equal(stlFaces(want.file), 16, `${name}: the command line wrote no binary STL`);
    const got = await download();
    assert.equal(got.name, name);
    assert.ok(sameForm(form, got.file, want.file), `${name}: ${got.file.length} bytes, not the command line's ${want.file.length}`);
    assert.equal(await page.textContent('#download'), `Download ${name} (${sized(want.file.length)})`);
    assert.equal(await page.textContent('#status'), ready(name, want.file.length, 16));
    // The DXF among the other forms, under the stem; the named form once.
    const names = await page.$$eval('#download, #forms a:not([hidden])', (links) => links.map((a) => a.download));
    const others = ['stl', 'obj', 'glb', '3mf'].filter((f) => f !== form).map((f) => `${stem}.${f}`);
    assert.deepEqual(names, [name, `${stem}.dxf`, ...others], name);
    const wait = page.waitForEvent('download');
    await page.click('[id="dxf"]');
    const path = join(work, `named-${Date.now()}.dxf`);
    await (await wait).saveAs(path);
    assert.ok(readFileSync(path).equals(dxf), `${name}: the DXF offered is not the command line's`);
    assert.equal(await page.textContent('#forms'), 'The same faces for other programs: '
      + (await page.$$eval('#forms a:not([hidden])', (links) => links.map((a) => a.textContent))).join(', ') + '.');
  }
  // A name of dots and an extension has none: a hidden DXF file, as the
  // command line writes it.
  await generate(1, '.stl');
  const hidden = native(1, '.stl');
  assert.equal(faceCount(hidden.file), 16);
  assert.equal((await linked()).digest, sha(hidden.file));
  assert.ok((await page.textContent('#status')).startsWith(ready('.stl', hidden.file.length, 16)));
  assert.equal(await page.isVisible('[id="dxf"]'), false);
});

// A size as the page gives it: bytes, or kB or MB of 1,000 with one decimal.
const sized = (n) => (n < 1000 ? `${grouped(n)} bytes` : n < 1e6 ? `${(n / 1e3).toFixed(1)} kB` : `${(n / 1e6).toFixed(1)} MB`);

test('the level list says what each level makes, and the download link the file\'s size', async () => {
  const options = await page.$$eval('#level option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options.map(([value]) => value), ['1', '2', '3', '4', '5', '6', '7']);
  for (const [value, text] of options) {
    const file = native(Number(value)).file;
    assert.equal(text, `${value}: ${grouped(faceCount(file))} faces, ${sized(file.length)}`);
  }
  await generate(2);
  assert.equal(await page.textContent('#download'), `Download sierpinski.dxf (${sized(native(2).file.length)})`);
});

test('the faces drawn are the file\'s, as ezdxf reads them', async (t) => {
  const probe = spawnSync('/usr/bin/python3', ['-c', 'import ezdxf']);
  if (probe.status !== 0) {
    t.skip('ezdxf for /usr/bin/python3 is missing (Debian package python3-ezdxf)');
    return;
  }
  await generate(3);
  const { path } = await download();
  const drawn = await page.evaluate(() =>
    Array.from(document.querySelector('#view canvas').facetorGeometry.attributes.position.array));
  const read = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import ezdxf, json, sys
doc = ezdxf.readfile(sys.argv[1])
print(json.dumps([c for f in doc.modelspace().query('3DFACE') for v in (f.dxf.vtx0, f.dxf.vtx1, f.dxf.vtx2) for c in v]))
`, path]).toString());
  assert.equal(drawn.length, read.length, 'not as many corners as the file has');
  assert.equal(read.length, 256 * 9);
  for (let i = 0; i < read.length; i++)
    assert.ok(Math.abs(drawn[i] - read[i]) < 1e-4, `coordinate ${i}: drawn ${drawn[i]}, in the file ${read[i]}`);
});

// The colours that cover at least a twentieth of what the model covers in
// the view, told apart where they differ by 24 or more.
async function tones(p = page) {
  await drawnAsHeld(p);
  const seen = await p.evaluate(() => {
    const gl = document.querySelector('#view canvas');
    const c = document.createElement('canvas');
    c.width = gl.width;
    c.height = gl.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(gl, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    const counts = new Map();
    let model = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i] === px[0] && px[i + 1] === px[1] && px[i + 2] === px[2]) continue;
      model++;
      const key = (px[i] << 16) | (px[i + 1] << 8) | px[i + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    return [...counts].filter(([, n]) => n > model / 20).map(([k]) => [k >> 16, (k >> 8) & 255, k & 255]);
  });
  const distinct = [];
  for (const colour of seen) {
    if (!distinct.some((t) => t.reduce((sum, x, i) => sum + Math.abs(x - colour[i]), 0) < 24)) distinct.push(colour);
  }
  return distinct;
}

test('the first view: from above, three-quarter, centred, filling most of it, the three sides seen in three tones', async () => {
  await generate(4);
  await settle(() => page.click('#reset'));
  const { box } = await picture();
  const width = box.right - box.left, height = box.bottom - box.top;
  assert.ok(Math.abs((box.left + box.right) / 2 - 0.5) < 0.08, `not centred across: ${JSON.stringify(box)}`);
  assert.ok(Math.abs((box.top + box.bottom) / 2 - 0.5) < 0.08, `not centred up and down: ${JSON.stringify(box)}`);
  assert.ok(Math.max(width, height) > 0.6, `fills too little: ${JSON.stringify(box)}`);
  assert.ok(width < 0.98 && height < 0.98, `cut off: ${JSON.stringify(box)}`);
  // The outer tetrahedron's corners, from the native file: the apex
  // (highest) and the base triangle's three corners.
  const all = corners(native(4).file);
  const sub = (a, b) => a.map((x, i) => x - b[i]);
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const apex = all.reduce((m, c) => (c[2] > m[2] ? c : m));
  const floor = Math.min(...all.map((c) => c[2]));
  const base = all.filter((c) => c[2] < floor + 1e-3);
  const far = (from) => base.reduce((m, c) => (dot(sub(c, from), sub(c, from)) > dot(sub(m, from), sub(m, from)) ? c : m));
  const b1 = far(apex), b2 = far(b1);
  const b3 = base.reduce((m, c) => {
    const area = (q) => Math.hypot(...cross(sub(b2, b1), sub(q, b1)));
    return area(c) > area(m) ? c : m;
  });
  // Where the camera is, and where the apex is in the picture.
  const seenFrom = await page.evaluate((apex) => {
    const { camera, target } = document.querySelector('#view canvas').facetorCamera;
    const v = camera.position.clone().sub(target).normalize();
    const at = camera.position.clone().set(...apex).project(camera);
    return { camera: camera.position.toArray(), d: [v.x, v.y, v.z], apex: [(at.x + 1) / 2, (1 - at.y) / 2] };
  }, apex);
  // From above, at an angle: the camera is higher than the point it turns
  // round, and not straight above it.
  const { d } = seenFrom;
  const slope = d[2] / Math.hypot(d[0], d[1]);
  assert.ok(d[2] > 0 && slope > 0.5 && slope < 6, `not a view from above at an angle: slope ${slope}`);
  // The three sides face the camera (each seen from its own corner to the
  // camera, as the perspective has it), one more than the others, and the
  // base does not; so the apex is inside the model's outline.
  const outward = (a, b, c, other) => {
    const n = cross(sub(b, a), sub(c, a));
    const unit = n.map((x) => x / Math.hypot(...n));
    return dot(unit, sub(other, a)) > 0 ? unit.map((x) => -x) : unit;
  };
  const towards = (n, on) => { const e = sub(seenFrom.camera, on); return dot(n, e) / Math.hypot(...e); };
  const sides = [[apex, b1, b2, b3], [apex, b2, b3, b1], [apex, b3, b1, b2]].map(([a, b, c, o]) => towards(outward(a, b, c, o), a));
  assert.ok(sides.every((x) => x > 0.05), `sides facing the camera: ${sides.map((x) => x.toFixed(2))}`);
  assert.ok(towards(outward(b1, b2, b3, apex), b1) < 0, 'the base faces the camera');
  assert.ok(seenFrom.apex[0] > box.left && seenFrom.apex[0] < box.right && seenFrom.apex[1] > box.top
            && seenFrom.apex[1] < box.bottom, `the apex is not inside the picture: ${JSON.stringify(seenFrom.apex)}`);
  // Three tones: the three sides, each lit its own way.
  const seen = await tones();
  assert.equal(seen.length, 3, `the tones seen first: ${JSON.stringify(seen)}`);
});

test('a level-7 run leaves the page answering, and a second Generate takes over: the level-1 file is offered', async () => {
  const p = await freshPage();
  await p.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push(Math.round(e.duration));
    }).observe({ type: 'longtask' });
  });
  await p.selectOption('#level', '7');
  // Enter on Generate runs it, and the focus stays where the user left it.
  await p.focus('#generate');
  await p.keyboard.press('Enter');
  await finished(p);
  const seven = native(7);
  assert.equal(await p.textContent('#status'), ready('sierpinski.dxf', seven.file.length, 65536));
  assert.equal(await p.evaluate(() => document.activeElement.id), 'generate');
  const old = (await linked(p)).href;
  // A second Generate, at level 1, while level 7 runs, made in the page
  // itself so that it lands in the run however slow the machine: answered at
  // once, said, and the run it starts is the one that ends.
  await p.evaluate(() => { window.longTasks = []; });
  const answered = await p.evaluate(() => new Promise((resolve) => {
    const button = document.querySelector('#generate');
    document.querySelector('#level').value = '7';
    button.click();
    setTimeout(() => {
      const asked = performance.now();
      document.querySelector('#level').value = '1';
      button.click();
      setTimeout(() => resolve({ after: performance.now() - asked,
                                 status: document.querySelector('#status').textContent }), 0);
    }, 0);
  }));
  assert.ok(answered.after < 50, `the click took ${answered.after} ms to answer`);
  assert.equal(answered.status, 'Running facetor at level 1…');
  // The link of the run before is gone from the moment the next one starts.
  assert.equal(await p.isVisible('#download'), false);
  await assert.rejects(p.evaluate((href) => fetch(href), old), 'the last run\'s file is still held');
  await finished(p);
  await p.waitForTimeout(500);
  const one = native(1);
  assert.equal(await p.textContent('#status'), ready('sierpinski.dxf', one.file.length, 16));
  assert.equal(await p.textContent('#console'), one.out);
  assert.equal((await linked(p)).digest, sha(one.file));
  assert.match(await p.getAttribute('#view canvas', 'aria-label'), /level-1 .* 16 triangular faces/);
  // No task of the page's own thread over 50 ms, but the frame that first
  // draws the new model.
  const long = await p.evaluate(() => window.longTasks);
  assert.ok(long.length <= 1, `tasks over 50 ms: ${long.join(', ')} ms`);
  await p.close();
});

test('quick runs leave one worker running at most and one waiting, and the last run\'s file', async () => {
  const p = await freshPage();
  await p.selectOption('#level', '5');
  for (let i = 0; i < 40; i++) {
    await p.click('#generate');
    await p.waitForTimeout(100);
  }
  await finished(p);
  // Time for a standby to be made, and for ended workers to be gone.
  await p.waitForTimeout(2000);
  const left = p.workers().length;
  assert.ok(left <= 2, `${left} workers are alive after the runs`);
  assert.equal((await linked(p)).digest, sha(native(5).file));
  await p.close();
});

// Pages whose worker cannot start, made from the built page: a policy that
// forbids workers, a browser with no Worker, a worker whose script throws,
// one that never says a word, and one that worked once and then cannot be
// made again. Each says so within a few seconds, never loads the page
// again, and leaves no model or link of a run before.
const startFaults = [
  { what: 'a policy that forbids workers', words: /facetor could not run here: /,
    html: (h) => h.replace('<meta charset="utf-8">', '<meta charset="utf-8">\n<meta http-equiv="Content-Security-Policy" '
                           + 'content="worker-src \'none\'">') },
  { what: 'no Worker in the browser', words: /facetor could not run here: this browser has no workers/,
    init: () => { delete window.Worker; } },
  { what: 'a worker script that throws', words: /facetor could not run here: its worker stopped: .*broken/,
    init: () => {
      window.Worker = class extends Worker {
        constructor() { super(URL.createObjectURL(new Blob(['throw new Error("broken")']))); }
      };
    } },
  { what: 'a worker that never says a word', words: /facetor could not run here: its worker gave no word in 5 seconds/,
    init: () => {
      window.Worker = class extends Worker {
        constructor() { super(URL.createObjectURL(new Blob(['/* silent */']))); }
      };
    } },
  // One that serves its first run, stops at its second, and cannot be
  // made again: the run says so, and the next one that none can be made.
  { what: 'a worker that stops at its second run and starts once only',
    words: /facetor could not run here: its worker stopped: broken at its second run/, once: true,
    again: /facetor could not run here: the browser refused its worker/,
    init: () => {
      let made = 0;
      const Real = window.Worker;
      window.Worker = class extends Real {
        constructor(url) {
          if (made++ > 0) throw new DOMException('no more', 'SecurityError');
          super(url);
          this.runs = 0;
        }
        postMessage(message, ...rest) {
          if (++this.runs < 2) return super.postMessage(message, ...rest);
          this.terminate();
          return this.dispatchEvent(new ErrorEvent('error', { message: 'broken at its second run' }));
        }
      };
    } },
];
test('a worker that cannot start is said within seconds, with no model or link left and the page kept', async () => {
  for (const fault of startFaults) {
    let url = pathToFileURL(FACETOR_HTML).href;
    if (fault.html) {
      const copy = join(work, `fault-${startFaults.indexOf(fault)}.html`);
      writeFileSync(copy, fault.html(readFileSync(FACETOR_HTML, 'utf8')));
      url = pathToFileURL(copy).href;
    }
    const p = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    if (fault.init) await p.addInitScript(fault.init);
    await p.goto(url);
    if (fault.once) {
      // The run the page opens with, in the one worker that starts.
      await finished(p);
      assert.equal(await p.isVisible('#download'), true, fault.what);
      await p.waitForTimeout(300);
    }
    await p.evaluate(() => { window.samePage = true; });
    const asked = Date.now();
    await p.click('#generate');
    await p.waitForFunction(() => document.querySelector('#problem').textContent !== '', null, { timeout: 8000 });
    assert.ok(Date.now() - asked < 8000, fault.what);
    assert.match(await p.textContent('[role=alert]'), fault.words, fault.what);
    assert.equal(await p.textContent('#status'), '', fault.what);
    assert.equal(await p.evaluate(() => window.samePage), true, `${fault.what}: the page was loaded again`);
    assert.equal(await p.isVisible('#download'), false, `${fault.what}: a file is offered`);
    assert.equal(await p.getAttribute('#view', 'aria-busy'), null, fault.what);
    if (fault.once) assert.ok((await picture(p)).share < 0.001, `${fault.what}: the old model is still shown`);
    if (fault.again) {
      await p.click('#generate');
      await p.waitForFunction((words) => new RegExp(words).test(document.querySelector('#problem').textContent),
                              fault.again.source, { timeout: 8000 });
    }
    await p.close();
  }
});

test('axe-core finds nothing, light or dark, phone or desktop, and dark follows the system', async () => {
  await generate(3);
  assert.deepEqual(await violations(), []);
  for (const [colorScheme, width] of [['dark', 1100], ['light', 390], ['dark', 390]]) {
    const p = await freshPage({ colorScheme, viewport: { width, height: 800 } });
    await generate(2, 'sierpinski.dxf', p);
    assert.deepEqual(await violations(p), [], `${colorScheme}, ${width} px`);
    // A failure too, which shows the alert.
    await generate(2, 'no/such/x.dxf', p);
    assert.deepEqual(await violations(p), [], `${colorScheme}, ${width} px, after a failure`);
    if (colorScheme === 'dark') {
      await generate(2, 'sierpinski.dxf', p);
      const { background } = await picture(p);
      assert.ok(background.every((c) => c < 80), `the dark view's background is ${background}`);
    }
    await p.close();
  }
});

// The camera's turn round the up axis (Z), in degrees.
const azimuth = (p = page) => p.evaluate(() => {
  const { camera, target } = document.querySelector('#view canvas').facetorCamera;
  return Math.atan2(camera.position.y - target.y, camera.position.x - target.x) * 180 / Math.PI;
});
const size = async (p = page) => { const { box } = await picture(p); return (box.right - box.left) * (box.bottom - box.top); };

test('the keyboard turns and zooms the model, Home brings the first view back, and the focus is seen', async () => {
  await generate(3);
  await settle(() => page.click('#reset'));
  const first = await picture();
  const facing = await azimuth();
  // The view shows that it has the focus: its pixels change as it takes it.
  await page.focus('#generate');
  const unfocused = await page.locator('#view').screenshot();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'CANVAS');
  const focused = await page.locator('#view').screenshot();
  assert.ok(!focused.equals(unfocused), 'nothing shows that the view has the focus');
  // Left and Right turn it opposite ways by the same step, and back.
  const turned = {};
  for (const key of ['ArrowLeft', 'ArrowRight']) {
    await settle(() => page.keyboard.press(key));
    const now = await picture();
    assert.notEqual(now.digest, first.digest, `${key} left the picture as it was`);
    turned[key] = ((await azimuth()) - facing + 540) % 360 - 180;
    await settle(() => page.keyboard.press(key === 'ArrowLeft' ? 'ArrowRight' : 'ArrowLeft'));
    assert.equal((await picture()).digest, first.digest, `${key} and back is not the first picture`);
  }
  assert.ok(Math.abs(turned.ArrowLeft) > 5, `ArrowLeft turned ${turned.ArrowLeft}°`);
  assert.ok(Math.abs(turned.ArrowLeft + turned.ArrowRight) < 0.01,
            `ArrowLeft turned ${turned.ArrowLeft}°, ArrowRight ${turned.ArrowRight}°`);
  let before = first.digest;
  for (const key of ['ArrowUp', 'ArrowDown']) {
    await settle(() => page.keyboard.press(key));
    const now = (await picture()).digest;
    assert.notEqual(now, before, `${key} left the picture as it was`);
    before = now;
  }
  // + makes the model larger and - smaller; so do the buttons.
  for (const [larger, smaller] of [[() => page.keyboard.press('+'), () => page.keyboard.press('-')],
                                   [() => page.click('#zoom-in'), () => page.click('#zoom-out')]]) {
    await settle(() => page.keyboard.press('Home'));
    await page.focus('#view canvas');
    const was = await size();
    await settle(larger);
    const big = await size();
    assert.ok(big > was * 1.1, `zooming in made the model ${big / was} times as large`);
    await page.focus('#view canvas');
    await settle(async () => { await smaller(); await smaller(); });
    assert.ok(await size() < was * 0.95, 'zooming out did not make the model smaller');
    await page.focus('#view canvas');
  }
  await settle(() => page.keyboard.press('Home'));
  assert.equal((await picture()).digest, first.digest);
  // The canvas says what it shows, and its hint is tied to it.
  assert.equal(await page.getAttribute('#view canvas', 'role'), 'img');
  const hint = await page.$eval('#view canvas', (c) => (c.getAttribute('aria-describedby') || '').split(/\s+/)
    .map((id) => document.getElementById(id)?.textContent || '').join(' '));
  assert.match(hint, /arrow keys/, 'the view\'s hint is not its description');
  assert.match(await page.getAttribute('#view canvas', 'aria-label'), /level-3 .* 256 triangular faces/);
  // The console text has a name of its own.
  assert.ok(await page.$eval('#console', (c) => (c.getAttribute('aria-label') || '').length > 0));
});

test('Zoom in and Zoom out are marked unavailable at their limits, and available again away from them', async () => {
  await generate(3);
  const marked = (id) => page.getAttribute(`#${id}`, 'aria-disabled');
  assert.equal(await marked('zoom-in'), null);
  assert.equal(await marked('zoom-out'), null);
  for (const [id, other] of [['zoom-in', 'zoom-out'], ['zoom-out', 'zoom-in']]) {
    await page.keyboard.press('Home');
    await page.focus('#view canvas');
    await page.keyboard.press('Home');
    let clicks = 0;
    while ((await marked(id)) !== 'true' && clicks < 80) {
      await settle(() => page.click(`#${id}`));
      clicks++;
    }
    assert.equal(await marked(id), 'true', `${id} is still offered after ${clicks} clicks`);
    assert.equal(await marked(other), null, `${other} is marked unavailable at ${id}'s limit`);
    // At the limit a click changes nothing, and the focus stays on it
    // (a click it is offered to, as playwright does not offer it one).
    const still = (await picture()).digest;
    await page.click(`#${id}`, { force: true });
    await page.waitForTimeout(400);
    assert.equal((await picture()).digest, still, `${id} at its limit moved the view`);
    assert.equal(await page.evaluate(() => document.activeElement.id), id);
    assert.deepEqual(await violations(), [], `at ${id}'s limit`);
    await page.click(`#${other}`);
    assert.equal(await marked(id), null, `${id} is not offered again after ${other}`);
  }
  await page.keyboard.press('Home');
});

test('the view holds: sharp after the pixel ratio changes, drawn again after a lost context', async () => {
  const p = await freshPage();
  await generate(3, 'sierpinski.dxf', p);
  const first = await picture(p);
  const size = () => p.$eval('#view canvas', (c) => [c.width, c.clientWidth]);
  const [width, css] = await size();
  assert.equal(width, css);
  const cdp = await p.context().newCDPSession(p);
  // As the browser's zoom does it: the pixel ratio and the page's width.
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1000, height: 800, deviceScaleFactor: 2, mobile: false });
  await p.waitForFunction(() => { const c = document.querySelector('#view canvas'); return c.width === 2 * c.clientWidth; },
                          null, { timeout: 5000 });
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  await p.waitForFunction(() => { const c = document.querySelector('#view canvas'); return c.width === c.clientWidth; },
                          null, { timeout: 5000 });
  await p.evaluate(() => new Promise((resolve) => {
    const canvas = document.querySelector('#view canvas');
    const lose = canvas.getContext('webgl2').getExtension('WEBGL_lose_context');
    canvas.addEventListener('webglcontextrestored', () => setTimeout(resolve, 200), { once: true });
    lose.loseContext();
    setTimeout(() => lose.restoreContext(), 100);
  }));
  assert.equal((await picture(p)).digest, first.digest, 'not drawn as it was after the context came back');
  assert.equal(await p.isVisible('#view-message'), false);
  assert.match(await p.getAttribute('#view canvas', 'aria-label'), /level-3 /);
  await p.close();
});

test('WebGL lost for good: the view says so, its label no longer tells of a model, and runs still give the file', async () => {
  const p = await freshPage();
  await generate(3, 'sierpinski.dxf', p);
  await p.evaluate(() => {
    window.lose = document.querySelector('#view canvas').getContext('webgl2').getExtension('WEBGL_lose_context');
    window.lose.loseContext();
  });
  await p.waitForFunction(() => !document.querySelector('#view-message').hidden, null, { timeout: 5000 });
  assert.match(await p.textContent('#view-message'), /stopped the 3D view/);
  // Said as it happens: the message is in a live region that speaks.
  assert.ok(await p.$eval('#view-message', (m) => {
    const live = m.closest('[aria-live], [role=status], [role=alert]');
    return live !== null && live.getAttribute('aria-live') !== 'off';
  }), 'the view\'s message is in no live region');
  assert.doesNotMatch(await p.getAttribute('#view canvas', 'aria-label'), /tetrahedron|faces/);
  await generate(2, 'sierpinski.dxf', p);
  const want = native(2);
  assert.equal(await p.textContent('#status'),
               `${ready('sierpinski.dxf', want.file.length, 64)} The 3D view is lost, so there is no picture.`);
  assert.equal((await linked(p)).digest, sha(want.file));
  assert.doesNotMatch(await p.getAttribute('#view canvas', 'aria-label'), /tetrahedron|faces/);
  assert.equal(await p.isVisible('#view-message'), true);
  // Given back at last: the words follow the view, which shows the model
  // of the run made meanwhile.
  await p.evaluate(() => new Promise((resolve) => {
    document.querySelector('#view canvas').addEventListener('webglcontextrestored', () => setTimeout(resolve, 300),
                                                           { once: true });
    window.lose.restoreContext();
  }));
  assert.equal(await p.textContent('#status'), ready('sierpinski.dxf', want.file.length, 64));
  assert.equal(await p.isVisible('#view-message'), false);
  assert.match(await p.getAttribute('#view canvas', 'aria-label'), /level-2 .* 64 triangular faces/);
  assert.ok((await picture(p)).share > 0.05, 'the model is not drawn once the view is back');
  await p.close();
});

test('a drag turns the model, Reset brings the first view back, and the ways that pan move it aside', async () => {
  await generate(3);
  await settle(() => page.click('#reset'));
  const first = await picture();
  const box = await page.locator('#view canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 40, { steps: 8 });
  // The picture while still, drawn once the drag has ended.
  await settle(() => page.mouse.up());
  assert.notEqual((await picture()).digest, first.digest);
  await settle(() => page.click('#reset'));
  assert.equal((await picture()).digest, first.digest);
  // A right drag, a Shift drag and Shift with an arrow key move the model
  // aside, as large as it was; Reset and Home bring it back.
  const pans = [
    { how: 'a right drag', act: async () => {
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down({ button: 'right' });
      await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 40, { steps: 8 });
      await page.mouse.up({ button: 'right' });
    }, back: () => page.click('#reset') },
    { how: 'a Shift drag', act: async () => {
      await page.keyboard.down('Shift');
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 40, { steps: 8 });
      await page.mouse.up();
      await page.keyboard.up('Shift');
    }, back: () => page.click('#reset') },
    { how: 'Shift and ArrowRight, three times', act: async () => {
      await page.focus('#view canvas');
      for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+ArrowRight');
    }, back: () => page.keyboard.press('Home') },
  ];
  const across = (b) => (b.left + b.right) / 2;
  for (const pan of pans) {
    await settle(pan.act);
    const moved = (await picture()).box;
    assert.ok(Math.abs(across(moved) - across(first.box)) > 0.05, `${pan.how} left the model where it was`);
    assert.ok(Math.abs((moved.right - moved.left) / (first.box.right - first.box.left) - 1) < 0.1,
              `${pan.how} changed the model's size`);
    await settle(pan.back);
    assert.equal((await picture()).digest, first.digest, `the first view is not back after ${pan.how}`);
  }
});

test('the page opens with the form\'s model drawn, its file offered and the console filled, with no click', async () => {
  const p = await freshPage();
  await finished(p);
  const want = native(3);
  assert.equal(await p.textContent('#console'), want.out);
  assert.equal((await linked(p)).digest, sha(want.file));
  assert.equal(await p.isVisible('#view-message'), false);
  assert.ok((await picture(p)).share > 0.05, 'no model in the view on arrival');
  await p.close();
});

test('four tones: each of the four ways the faces face has a colour of its own', async () => {
  // A level-1 model, seen first, turned half round, and from below: the
  // three sides seen first, the third side again, and the base.
  const p = await freshPage();
  await generate(1, 'sierpinski.dxf', p);
  await p.focus('#view canvas');
  const all = [];
  const views = [[], Array(18).fill('ArrowLeft'), Array(18).fill('ArrowDown')];
  for (const keys of views) {
    if (keys.length) await settle(async () => { for (const key of keys) await p.keyboard.press(key); }, p);
    for (const colour of await tones(p)) {
      if (!all.some((t) => t.reduce((sum, x, i) => sum + Math.abs(x - colour[i]), 0) < 24)) all.push(colour);
    }
  }
  assert.equal(all.length, 4, `the tones seen: ${JSON.stringify(all)}`);
  await p.close();
});

test('zoom goes in far enough to see one of a level-7 model\'s smallest tetrahedra', async () => {
  const p = await freshPage();
  await generate(7, 'sierpinski.dxf', p);
  const [a, b] = corners(native(7).file);
  const edge = Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  await p.focus('#view canvas');
  await settle(async () => {
    for (let i = 0; i < 80 && (await p.getAttribute('#zoom-in', 'aria-disabled')) !== 'true'; i++)
      await p.keyboard.press('+');
  }, p);
  assert.equal(await p.getAttribute('#zoom-in', 'aria-disabled'), 'true', 'no zoom-in limit within 80 presses');
  const high = await p.evaluate(() => {
    const { camera, target } = document.querySelector('#view canvas').facetorCamera;
    return 2 * camera.position.distanceTo(target) * Math.tan(camera.fov * Math.PI / 360);
  });
  assert.ok(high < 3 * edge, `at the limit the view is ${high} high, ${high / edge} smallest edges`);
  await p.close();
});

// Each way of moving the view, from the view's middle; each is drawn as a
// drag is.
const moves = [
  { how: 'a drag', act: async (p, box) => {
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
    await p.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2 + 10, { steps: 4 });
    await p.mouse.up();
  } },
  { how: 'the wheel, the view taken up', act: async (p, box) => {
    await p.focus('#view canvas');
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.wheel(0, 100);
  } },
  { how: 'an arrow key', act: async (p) => { await p.focus('#view canvas'); await p.keyboard.press('ArrowLeft'); } },
  { how: 'the + key', act: async (p) => { await p.focus('#view canvas'); await p.keyboard.press('+'); } },
  { how: 'Zoom out', act: (p) => p.click('#zoom-out') },
];

test('at level 7 every move is drawn with the same shape at level 5, the file\'s level-5 faces, and the model once still', async () => {
  const p = await freshPage();
  await generate(7, 'sierpinski.dxf', p);
  const full = 4 ** 8 * 3;
  // The lighter model is the native level-5 file's faces, corner for corner.
  await p.waitForFunction(() => document.querySelector('#view canvas').facetorLighter, null, { timeout: 5000 });
  const lighter = await p.evaluate(() =>
    Array.from(document.querySelector('#view canvas').facetorLighter.attributes.position.array));
  const five = corners(native(5).file).filter((c, i) => i % 4 !== 3).flat();
  assert.equal(lighter.length, five.length, 'the lighter model has not the level-5 file\'s faces');
  let worst = 0;
  for (let i = 0; i < five.length; i++) worst = Math.max(worst, Math.abs(lighter[i] - five[i]));
  assert.ok(worst < 1e-3, `the lighter model is off the level-5 file's corners by ${worst}`);
  const box = await p.locator('#view canvas').boundingBox();
  for (const move of moves) {
    await settle(() => move.act(p, box), p);
    const draws = await p.evaluate(() => window.facetorDraws);
    const models = draws.filter((n) => n >= 48);
    assert.equal(models[0], five.length / 3, `${move.how}: first drawn with ${models[0]} corners, not the lighter model`);
    assert.equal(draws.at(-1), full, `${move.how}: the model itself is not drawn once still`);
  }
  await p.close();
});

test('the worker\'s plain file system path, where the fast one\'s internal is missing, gives the same bytes', async () => {
  const html = readFileSync(FACETOR_HTML, 'utf8');
  const check = '"expandFileStorage"in';
  assert.equal(html.split(check).length, 2, 'the worker\'s check for the internal is not where this test looks');
  const copy = join(work, 'plain.html');
  writeFileSync(copy, html.replace(check, '"expandFileStorageGone"in'));
  const files = (p) => p.evaluate(() => performance.getEntriesByName('facetor: program')[0].detail.files);
  for (const [url, way] of [[pathToFileURL(copy).href, 'plain'], [pathToFileURL(FACETOR_HTML).href, 'direct']]) {
    const p = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await p.goto(url);
    await generate(5, 'sierpinski.dxf', p);
    assert.equal(await files(p), way);
    assert.equal((await linked(p)).digest, sha(native(5).file), `the ${way} path`);
    await p.close();
  }
});

test('names: one with a folder in it is refused in words, said at once, nothing left; others are the file\'s', async () => {
  const long = (n) => `${'n'.repeat(n - 4)}.dxf`;
  // A name with a folder in it: a download is saved by its name alone, so
  // the page says so, and the program is not run.
  for (const name of ['x/', 'no/such/dir/x.dxf', '/dev/full', '/tmp/x.dxf', 'C:\\Users\\me\\model.dxf', '..\\x.dxf',
                      `${long(300)}/x.dxf`]) {
    await generate(3);
    await generate(3, name);
    assert.equal(await page.textContent('#console'), '', name);
    assert.equal(await page.isVisible('#download'), false, `${name}: the old file is still offered`);
    const said = await page.textContent('[role=alert]');
    assert.ok(said.startsWith(`“${name}” has a folder in it`), `${name}: ${said}`);
    assert.equal(await page.textContent('#status'), '', name);
    assert.ok((await picture()).share < 0.001, `${name}: the old model is still shown`);
  }
  // Names it takes: the longest part Linux allows.
  for (const name of [long(255), `${'ü'.repeat(125)}.dxf`, 'nö ünïcode.dxf']) {
    await generate(2, name);
    assert.equal(await page.textContent('#problem'), '', name);
    const got = await download();
    assert.ok(got.file.equals(native(2, name).file), name);
    assert.equal(await page.getAttribute('#download', 'download'), name);
    assert.equal(await page.textContent('#status'), ready(name, native(2).file.length, 64));
  }
  // The name in the status is quoted, as in every message, so that a name
  // of blanks is seen.
  // A blank is saved as another name, which the status says too.
  await generate(2, ' ');
  const blank = native(2, ' ');
  assert.equal(blank.status, 0);
  const saved = (await download()).name;
  assert.notEqual(saved, ' ');
  assert.equal(await page.textContent('#status'),
               `${ready(' ', blank.file.length, 64)} The browser saves it as “${saved}”.`);
});

test('a name that looks like an option is the file\'s name, as after "--" on the command line', async () => {
  for (const name of ['--help', '-h', '--version', '--size=3']) {
    await generate(3, name);
    const dir = mkdtempSync(join(work, 'native-'));
    const want = spawnSync(FACETOR, ['--', name, '3'], { cwd: dir });
    assert.equal(want.status, 0, name);
    assert.equal(await page.textContent('#console'), want.stdout.toString() + want.stderr.toString(), name);
    assert.equal((await linked()).digest, sha(readFileSync(join(dir, name))), name);
    assert.equal(await page.getAttribute('#download', 'download'), name);
    assert.equal(await page.textContent('#problem'), '', name);
  }
});

test('the view\'s label says where the model is seen from, as the camera moves', async () => {
  await generate(3);
  await page.focus('#view canvas');
  await settle(() => page.keyboard.press('Home'));
  // The first view is 75 degrees up; each ArrowDown takes the camera 10
  // degrees lower: 15 degrees up after 6, 25 down after 4 more.
  for (const { keys, seen } of [
    { keys: 0, seen: 'seen from above' },
    { keys: 6, seen: 'seen from the side' },
    { keys: 4, seen: 'seen from below' },
  ]) {
    for (let i = 0; i < keys; i++) await page.keyboard.press('ArrowDown');
    const label = await page.getAttribute('#view canvas', 'aria-label');
    const up = await page.evaluate(() => {
      const { camera, target } = document.querySelector('#view canvas').facetorCamera;
      const v = camera.position.clone().sub(target);
      return Math.asin(v.z / v.length()) * 180 / Math.PI;
    });
    assert.ok(label.endsWith(seen), `${up.toFixed(0)} degrees up: “${label}”`);
  }
  await settle(() => page.keyboard.press('Home'));
});

test('the download link names the file as the browser saves it, and the status says both', async () => {
  const cases = [
    { name: 'x:y.dxf' },
    { name: '.hidden.dxf' },
    { name: 'trailing.dxf ' },
    { name: ' leading.dxf' },
    { name: 'a*b?c.dxf' },
    { name: 'plain.dxf' },
  ];
  for (const { name } of cases) {
    await generate(1, name);
    const got = await download();
    assert.ok(got.file.equals(native(1, name).file), name);
    assert.equal(await page.getAttribute('#download', 'download'), got.name, name);
    assert.match(await page.textContent('#download'), new RegExp(`^Download ${got.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\b`), name);
    const status = await page.textContent('#status');
    assert.ok(status.startsWith(`“${name}” is ready to download:`), `${name}: ${status}`);
    if (got.name !== name) assert.ok(status.includes(`“${got.name}”`), `${name}: the status does not say “${got.name}”`);
  }
});

test('an address with ?level=&name= opens the page with them and their model; bad ones are said and leave the form\'s; the link carries the camera', async () => {
  const at = pathToFileURL(FACETOR_HTML).href;
  for (const { query, level, name, said } of [
    { query: '?level=5&name=five.dxf', level: 5, name: 'five.dxf', said: [] },
    { query: `?name=${encodeURIComponent('dir/ü b.dxf')}&level=1`, level: 1, name: 'dir/ü b.dxf', said: [] },
    { query: '?level=9&name=', level: 3, name: 'sierpinski.dxf', said: ['the level “9”', 'an empty name'] },
    { query: '?level=abc', level: 3, name: 'sierpinski.dxf', said: ['the level “abc”'] },
    { query: '?level=0', level: 3, name: 'sierpinski.dxf', said: ['the level “0”'] },
    { query: '?level=2.0', level: 3, name: 'sierpinski.dxf', said: ['the level “2.0”'] },
    { query: '?level=-1&name=six.dxf', level: 3, name: 'six.dxf', said: ['the level “-1”'] },
    { query: '?size=-4&overlap=x', level: 3, name: 'sierpinski.dxf', said: ['the size “-4”', 'the overlap “x”'] },
    // Lengths facetor refuses: the form's default, not a failed run.
    { query: '?size=0.5&overlap=2000000', level: 3, name: 'sierpinski.dxf', said: ['the size “0.5”', 'the overlap “2000000”'] },
    { query: '?view=1,2', level: 3, name: 'sierpinski.dxf', said: ['the view “1,2”'] },
  ]) {
    const p = await freshPage();
    await p.goto(at + query);
    await finished(p);
    assert.equal(await p.inputValue('#level'), String(level), query);
    assert.equal(await p.inputValue('#name'), name, query);
    const words = await p.textContent('#asked');
    if (said.length === 0) assert.equal(words, '', query);
    for (const what of said) assert.ok(words.includes(what), `${query}: “${words}” does not say ${what}`);
    // Said as a status, politely.
    assert.equal(await p.getAttribute('#asked', 'role'), 'status');
    if (!name.includes('/')) {
      assert.equal((await linked(p)).digest, sha(native(level, name).file), query);
      assert.ok((await picture(p)).share > 0.05, `${query}: no model drawn`);
    }
    await p.close();
  }
  // The link to the model shown opens a page with its settings, its model
  // and its camera, turned, raised and zoomed as it was.
  await generate(4, 'four.dxf');
  await page.focus('#view canvas');
  await settle(async () => {
    for (const key of ['Home', 'ArrowLeft', 'ArrowLeft', 'ArrowDown', '+', 'Shift+ArrowRight']) await page.keyboard.press(key);
  });
  const camera = (p) => p.evaluate(() => {
    const { camera, target } = document.querySelector('#view canvas').facetorCamera;
    return [...camera.position.toArray(), ...target.toArray()];
  });
  const here = await camera(page);
  const picture1 = await picture();
  await page.click('#share');
  await page.waitForSelector('#shared a');
  const url = new URL(await page.getAttribute('#shared a', 'href'));
  assert.equal(url.searchParams.get('level'), '4');
  assert.equal(url.searchParams.get('name'), 'four.dxf');
  const p = await freshPage();
  await p.goto(url.href);
  await finished(p);
  assert.equal(await p.textContent('#asked'), '');
  assert.equal((await linked(p)).digest, sha(native(4, 'four.dxf').file));
  const there = await camera(p);
  for (let i = 0; i < 6; i++) assert.ok(Math.abs(there[i] - here[i]) < 0.2, `the camera is not where it was: ${there} against ${here}`);
  const picture2 = await picture(p);
  assert.ok(Math.abs(picture2.box.left - picture1.box.left) < 0.01 && Math.abs(picture2.box.top - picture1.box.top) < 0.01,
            'the model is not seen as it was');
  // Reset goes to the first view, not the link's.
  await settle(() => p.click('#reset'), p);
  assert.notDeepEqual(await camera(p), there);
  await p.close();
  await page.focus('#view canvas');
  await settle(() => page.keyboard.press('Home'));
});

test('the model follows the form: a level, a name, a size make it anew with no Generate; the old model is not shown as current', async () => {
  const p = await freshPage();
  await finished(p);
  // A new level: the old model is dimmed and its files withdrawn at once.
  const was = await p.evaluate(() => {
    const level = document.querySelector('#level');
    level.value = '2';
    level.dispatchEvent(new Event('change', { bubbles: true }));
    return { busy: document.querySelector('#view').getAttribute('aria-busy'),
             offered: !document.querySelector('#download').hidden,
             opacity: getComputedStyle(document.querySelector('#view canvas')).opacity };
  });
  assert.deepEqual(was, { busy: 'true', offered: false, opacity: '0.45' });
  await finished(p);
  assert.equal((await linked(p)).digest, sha(native(2).file));
  assert.match(await p.getAttribute('#view canvas', 'aria-label'), /level-2 .* 64 triangular faces/);
  assert.equal(await p.textContent('#console'), native(2).out);
  // A new name renames the downloads, typed as a user types it.
  await p.click('#name', { clickCount: 3 });
  await p.keyboard.type('typed.dxf', { delay: 20 });
  await finished(p);
  assert.equal(await p.getAttribute('#download', 'download'), 'typed.dxf');
  assert.equal(await p.getAttribute('#stl', 'download'), 'typed.stl');
  assert.equal(await p.textContent('#status'), ready('typed.dxf', native(2).file.length, 64));
  // The size and overlap are labelled fields in millimetres, described by
  // the line on printing.
  for (const [id, words] of [['size', /^Size for printing \(mm\)/], ['overlap', /^Overlap for printing \(mm\)/]]) {
    assert.match(await p.$eval(`label[for=${id}]`, (l) => l.textContent.trim()), words);
    assert.equal(await p.getAttribute(`#${id}`, 'aria-describedby'), 'printing');
  }
  // A size makes the model that long at its longest, as the command line
  // does, and the printing line counts from it; an overlap grows it.
  const extent = () => p.evaluate(() => {
    const a = document.querySelector('#view canvas').facetorGeometry.attributes.position.array;
    let most = 0;
    for (let k = 0; k < 3; k++) {
      let low = Infinity, high = -Infinity;
      for (let i = k; i < a.length; i += 3) { low = Math.min(low, a[i]); high = Math.max(high, a[i]); }
      most = Math.max(most, high - low);
    }
    return most;
  });
  await p.fill('#size', '120');
  await finished(p);
  assert.ok(Math.abs(await extent() - 120) < 0.01, `a 120 mm model is ${await extent()} mm`);
  assert.equal((await linked(p)).digest, sha(nativeForm('dxf', 2, 'typed.dxf', { size: 120 })));
  assert.match(await p.textContent('#printing'), /At 120\.0 mm levels 1 to 6 print .* at level 7 it is 0\.94 mm/);
  await p.fill('#overlap', '1');
  await finished(p);
  assert.ok(await extent() > 121, `grown by 1 mm, the model is ${await extent()} mm`);
  assert.equal((await linked(p)).digest, sha(nativeForm('dxf', 2, 'typed.dxf', { size: 120, overlap: 1 })));
  await p.fill('#overlap', '');
  // A size that is not a number is said, and no model is shown.
  await p.fill('#size', '');
  await p.locator('#size').pressSequentially('1e');
  await finished(p);
  assert.match(await p.textContent('#problem'), /“Size for printing” is not a number of millimetres/);
  assert.ok((await picture(p)).share < 0.001, 'a model is shown for a size that is not a number');
  await p.fill('#size', '');
  await finished(p);
  assert.equal(await p.textContent('#problem'), '');
  // One worker runs at most, and one waits, after all that typing.
  await p.waitForTimeout(1000);
  assert.ok(p.workers().length <= 2, `${p.workers().length} workers`);
  await p.close();
});

test('the words of a first visit: what is ready, the pyramids counted, and which levels print at which size', async () => {
  for (const level of [1, 3, 7]) {
    await generate(level);
    const want = native(level);
    const counted = Number(/Number of Pyramids: (\d+)/.exec(want.out)[1]);
    const steps = Array.from({ length: level + 1 }, (_, i) => 4 ** i);
    assert.equal(counted, steps.reduce((a, b) => a + b, 0), 'the count is not every pyramid made on the way');
    const words = await page.textContent('#count');
    assert.ok(words.startsWith(`The ${grouped(counted)} pyramids are every one facetor made on the way, `
                               + `${steps.map(grouped).join(' + ')}; the ${grouped(4 ** level)} of level ${level} are the ones `
                               + 'in the file and in the view'), words);
    assert.ok(faceCount(want.file) === 4 * 4 ** level);
  }
  // The printing line: the smallest pyramid at each level is the model's
  // longest extent, from the native file, halved once a level.
  const all = corners(native(7).file);
  const extent = Math.max(...[0, 1, 2].map((a) => all.reduce((m, c) => Math.max(m, c[a]), -Infinity)
                                               - all.reduce((m, c) => Math.min(m, c[a]), Infinity)));
  assert.ok(Math.abs(extent - 86.6) < 0.01, `the model is ${extent} across`);
  const line = await page.textContent('#printing');
  assert.match(line, /exact model prints as loose pieces/);
  assert.match(line, /an overlap of about 1 mm joins them/);
  assert.ok(line.includes(`At ${extent.toFixed(1)} mm levels 1 to 6 print (the smallest pyramid of level 6 is ${(extent / 64).toFixed(2)} mm); `
                          + `at level 7 it is ${(extent / 128).toFixed(2)} mm, below what a 0.4 mm nozzle prints.`), line);
  assert.ok(line.includes('0.68 mm'));
});

test('full screen: the view fills the screen and comes back; in forced colours Download keeps its edge', async () => {
  const p = await freshPage();
  await finished(p);
  await p.click('#full');
  await p.waitForFunction(() => document.fullscreenElement === document.querySelector('#view')
    && document.querySelector('#full').getAttribute('aria-pressed') === 'true', null, { timeout: 5000 });
  await p.waitForFunction(() => {
    const c = document.querySelector('#view canvas');
    return c.clientWidth === window.innerWidth && c.clientHeight === window.innerHeight;
  }, null, { timeout: 5000 });
  assert.ok((await picture(p)).share > 0.05, 'no model in the full-screen view');
  await p.click('#full');
  await p.waitForFunction(() => document.fullscreenElement === null
    && document.querySelector('#full').getAttribute('aria-pressed') === 'false', null, { timeout: 5000 });
  await p.close();
  const forced = await freshPage({ forcedColors: 'active' });
  await finished(forced);
  const edge = await forced.$eval('#download', (a) => {
    const s = getComputedStyle(a);
    return { style: s.borderTopStyle, width: parseFloat(s.borderTopWidth), colour: s.borderTopColor, back: s.backgroundColor };
  });
  assert.equal(edge.style, 'solid');
  assert.ok(edge.width >= 1, JSON.stringify(edge));
  assert.notEqual(edge.colour, edge.back, `Download's edge is the colour of its inside: ${JSON.stringify(edge)}`);
  assert.deepEqual(await violations(forced), []);
  await forced.close();
});

test('on a phone a failure\'s reason is in sight of the name typed: the view, above the form, says it', async () => {
  const p = await freshPage({ viewport: { width: 375, height: 740 }, isMobile: true, hasTouch: true });
  await finished(p);
  await p.selectOption('#level', '2');
  await finished(p);
  // Typed, with no Generate: the model follows the name.
  const name = 'no/such/x.dxf';
  await p.fill('#name', name);
  await finished(p);
  const shown = p.locator('#view-message');
  assert.equal(await shown.isVisible(), true);
  assert.equal(await shown.textContent(), `No model: ${await p.textContent('#problem')}`);
  assert.match(await shown.textContent(), /^No model: “no\/such\/x\.dxf” has a folder in it/);
  const box = await shown.boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= 740, `the view's message is out of sight: ${JSON.stringify(box)}`);
  await p.close();
});

// The camera's distance from the point it turns round.
const distance = (p = page) => p.evaluate(() => {
  const { camera, target } = document.querySelector('#view canvas').facetorCamera;
  return camera.position.distanceTo(target);
});

test('the wheel scrolls the page and says how to zoom; Ctrl and the wheel zoom; taken up, it zooms to the limit, then scrolls, at 200% zoom', async () => {
  // A 1100 x 800 window at 200%: the view is most of the window.
  const p = await freshPage({ viewport: { width: 550, height: 400 } });
  await generate(3, 'sierpinski.dxf', p);
  await p.focus('#name');
  await p.evaluate(() => window.scrollTo(0, 0));
  const box = await p.locator('#view').boundingBox();
  await p.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height, 400 - box.y) / 2);
  const near = await distance(p);
  // A plain wheel over a view not taken up scrolls the page, moves nothing,
  // and the hint, in a polite live region, says how to zoom.
  await p.mouse.wheel(0, 100);
  await p.waitForFunction(() => window.scrollY > 50, null, { timeout: 5000 });
  assert.equal(await distance(p), near, 'a plain wheel zoomed the view');
  assert.equal(await p.textContent('#hint'), 'Ctrl + scroll to zoom');
  assert.equal(await p.getAttribute('#hint', 'aria-live'), 'polite');
  await p.waitForFunction(() => document.querySelector('#hint').textContent === '', null, { timeout: 5000 });
  // Ctrl and the wheel zoom the model, and neither scroll nor zoom the page.
  await p.evaluate(() => window.scrollTo(0, 0));
  const at = await p.locator('#view').boundingBox();
  await p.mouse.move(at.x + at.width / 2, at.y + Math.min(at.height, 400 - at.y) / 2);
  await p.keyboard.down('Control');
  await p.mouse.wheel(0, 100);
  await p.keyboard.up('Control');
  await p.waitForTimeout(300);
  assert.ok(await distance(p) > near * 1.01, 'Ctrl and the wheel did not zoom out');
  assert.equal(await p.evaluate(() => window.scrollY), 0, 'Ctrl and the wheel scrolled the page');
  assert.equal(await p.evaluate(() => window.visualViewport.scale), 1);
  // A click takes the view up: the wheel zooms out to the limit, and then
  // scrolls the page.
  await p.mouse.click(at.x + at.width / 2, at.y + Math.min(at.height, 400 - at.y) / 2);
  const before = await p.evaluate(() => window.scrollY);
  for (let i = 0; i < 80 && (await p.getAttribute('#zoom-out', 'aria-disabled')) !== 'true'; i++)
    await p.mouse.wheel(0, 100);
  assert.equal(await p.getAttribute('#zoom-out', 'aria-disabled'), 'true', 'the wheel did not zoom out to the limit');
  assert.equal(await p.evaluate(() => window.scrollY), before, 'the page scrolled while the view zoomed');
  for (let i = 0; i < 10; i++) await p.mouse.wheel(0, 100);
  await p.waitForTimeout(300);
  const after = await p.evaluate(() => window.scrollY);
  assert.ok(after > before + 100, `at the zoom's limit the wheel scrolled the page from ${before} to ${after}`);
  await p.close();
});

test('touch: one finger scrolls the page up and down and turns the model across; two zoom it', async () => {
  const p = await freshPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await finished(p);
  assert.equal(await p.$eval('#view canvas', (c) => getComputedStyle(c).touchAction), 'pan-y');
  assert.equal(await p.$eval('#view canvas', (c) => getComputedStyle(c).cursor), 'grab');
  const box = await p.locator('#view canvas').boundingBox();
  const cdp = await p.context().newCDPSession(p);
  const swipe = async (dx, dy) => {
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let i = 1; i <= 10; i++) {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx * i / 10, y: y + dy * i / 10 }] });
      await p.waitForTimeout(16);
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await p.waitForTimeout(400);
  };
  const turned = await azimuth(p);
  await swipe(0, -200);
  assert.ok(await p.evaluate(() => window.scrollY) > 50, 'a swipe up over the view did not scroll the page');
  assert.ok(Math.abs((await azimuth(p)) - turned) < 0.5, 'a swipe up turned the model');
  await p.evaluate(() => window.scrollTo(0, 0));
  await p.waitForTimeout(200);
  await swipe(150, 0);
  assert.ok(Math.abs((await azimuth(p)) - turned) > 5, 'a swipe across did not turn the model');
  // Two fingers spread apart zoom the model in, not the page.
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  const far = await distance(p);
  const fingers = (apart) => [{ x: x - apart, y, id: 1 }, { x: x + apart, y, id: 2 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(20) });
  for (let i = 1; i <= 10; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(20 + 6 * i) });
    await p.waitForTimeout(16);
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await p.waitForTimeout(300);
  assert.ok(await distance(p) < far * 0.8, `a pinch took the camera from ${far} to ${await distance(p)}`);
  assert.equal(await p.evaluate(() => window.visualViewport.scale), 1, 'a pinch zoomed the page');
  await p.close();
});

// The window sizes a user meets the page in: a desktop, a laptop, a phone
// upright and on its side.
const screens = [{ width: 1280, height: 800 }, { width: 1366, height: 768 },
                 { width: 390, height: 844, phone: true }, { width: 844, height: 390, phone: true }];
test('Download in the first screen, under at least 250 px of the view (60% of the height on its side)', async () => {
  for (const { width, height, phone } of screens) {
    const p = await freshPage({ viewport: { width, height }, isMobile: !!phone, hasTouch: !!phone });
    await finished(p);
    assert.equal(await p.evaluate(() => window.scrollY), 0);
    const download = await p.locator('#download').boundingBox();
    assert.ok(download.y >= 0 && download.y + download.height <= height,
              `${width} x ${height}: Download is not in the first screen: ${JSON.stringify(download)}`);
    const view = await p.locator('#view').boundingBox();
    const shown = Math.min(view.y + view.height, height) - Math.max(view.y, 0);
    const least = width > height && phone ? 0.6 * height : 250;
    assert.ok(shown >= least, `${width} x ${height}: ${shown} px of the view show`);
    await p.close();
  }
});

test('the page says it needs JavaScript, and asks for no icon', async () => {
  // Without JavaScript: said, and Generate does not load the page again.
  const context = await browser.newContext({ javaScriptEnabled: false });
  const off = await context.newPage();
  await off.goto(pathToFileURL(FACETOR_HTML).href);
  assert.match(await off.textContent('main'), /JavaScript/);
  assert.ok(await off.isVisible('noscript p, p.noscript'), 'nothing says the page needs JavaScript');
  assert.equal(await off.isDisabled('#generate'), true, 'Generate would load the page again');
  await context.close();
  // Served over HTTP, the page asks for nothing but itself.
  const asked = [];
  const server = createServer((request, response) => {
    asked.push(request.url);
    if (request.url === '/') {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(readFileSync(FACETOR_HTML));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const served = await browser.newPage();
  await served.goto(`http://127.0.0.1:${server.address().port}/`);
  await finished(served);
  await served.waitForTimeout(500);
  await served.close();
  await new Promise((resolve) => server.close(resolve));
  assert.deepEqual(asked, ['/']);
});

test('long names wrap and never widen the page, on a phone or a desktop', async () => {
  for (const [width, length] of [[390, 50], [1100, 200]]) {
    const p = await freshPage({ viewport: { width, height: 800 } });
    await generate(1, `${'n'.repeat(length - 4)}.dxf`, p);
    const wide = await p.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= width, `a ${length}-character name makes a ${width} px page ${wide} px wide`);
    await p.close();
  }
});
