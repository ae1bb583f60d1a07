// facetor.html in a real browser (Debian's chromium, headless, driven by
// playwright-core), opened from disk, as a user meets it: at each level the
// page prints what the native facetor prints and hands over the very file
// it writes; the model drawn is that file's, as ezdxf reads it, seen from
// above and centred; the page answers while it runs; axe-core finds nothing
// to fault, light or dark; the keyboard does what the mouse does; and a
// name the program refuses shows the program's own words and no model.
//   FACETOR_HTML=... FACETOR=native/facetor CHROMIUM=/usr/bin/chromium \
//   FACETOR_TEST_MODULES=.../node_modules node --test page.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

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

// The view's pixels, read from the canvas itself: the share that is not the
// background, a digest of the picture, and the box the model covers, as
// fractions of the canvas.
async function picture(p = page) {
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

async function finished(p = page) {
  await p.waitForFunction(() => !document.querySelector('#generate').hasAttribute('aria-disabled')
    && (performance.getEntriesByName('facetor: picture').length > 0 || document.querySelector('#status.error')),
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

const launchArgs = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
                    '--disable-sync', '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader',
                    '--enable-unsafe-swiftshader'];
async function freshPage(options = {}) {
  const p = await browser.newPage({ viewport: { width: 1100, height: 800 }, acceptDownloads: true, ...options });
  p.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await p.goto(pathToFileURL(FACETOR_HTML).href);
  return p;
}

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: launchArgs });
  page = await freshPage();
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

for (const level of [1, 4, 7]) {
  test(`level ${level}: the native console text and file, the byte count, the model in view`, async () => {
    const want = native(level);
    await generate(level);
    assert.equal(await page.textContent('#console'), want.out);
    const got = await download();
    assert.equal(got.name, 'sierpinski.dxf');
    assert.ok(got.file.equals(want.file), `the downloaded file (${got.file.length} bytes) differs`);
    assert.match(await page.textContent('#status'),
                 new RegExp(`^Wrote sierpinski\\.dxf: ${want.file.length.toLocaleString('en')} bytes`));
    assert.equal(await page.isVisible('#view-message'), false, 'a message hides the working view');
    const seen = await picture();
    assert.ok(seen.share > 0.05, `only ${(seen.share * 100).toFixed(1)}% of the view shows the model`);
    // The console's last lines, "Done!" and the count, are in view.
    assert.ok(await page.$eval('#console', (c) => c.scrollTop + c.clientHeight >= c.scrollHeight - 2));
  });
}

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

test('the first view: from above at an angle, centred, filling most of it, the apex up', async () => {
  await generate(4);
  const { box } = await picture();
  const width = box.right - box.left, height = box.bottom - box.top;
  assert.ok(Math.abs((box.left + box.right) / 2 - 0.5) < 0.08, `not centred across: ${JSON.stringify(box)}`);
  assert.ok(Math.abs((box.top + box.bottom) / 2 - 0.5) < 0.08, `not centred up and down: ${JSON.stringify(box)}`);
  assert.ok(Math.max(width, height) > 0.6, `fills too little: ${JSON.stringify(box)}`);
  assert.ok(width < 0.98 && height < 0.98, `cut off: ${JSON.stringify(box)}`);
  // The apex is the model's top, near the middle across: a model upside
  // down, or seen from below, has its base there.
  assert.ok(Math.abs(box.apex - 0.5) < 0.15, `the top of the picture is not the apex: ${JSON.stringify(box)}`);
  // From above, at an angle: the camera is higher than the point it turns
  // round, and sees the base spread out rather than as a thin edge.
  const { above, slope } = await page.evaluate(() => {
    const { camera, target } = document.querySelector('#view canvas').facetorCamera;
    const d = camera.position.clone().sub(target);
    return { above: d.z, slope: d.z / Math.hypot(d.x, d.y) };
  });
  assert.ok(above > 0 && slope > 0.3 && slope < 1.5, `not a view from above at an angle: slope ${slope}`);
  assert.ok(height > 0.5 * width, `seen edge on: ${JSON.stringify(box)}`);
});

test('a run of level 7 does not freeze the page, and a click during it starts no second run', async () => {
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
  assert.match(await p.textContent('#status'), /^Wrote sierpinski\.dxf: 13,398,044 bytes/);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'generate');
  // A click while a run goes on is answered at once, and said.
  await p.evaluate(() => { window.longTasks = []; });
  const answered = await p.evaluate(() => new Promise((resolve) => {
    const button = document.querySelector('#generate');
    button.click();
    setTimeout(() => {
      const asked = performance.now();
      button.click();
      setTimeout(() => resolve({ after: performance.now() - asked,
                                 status: document.querySelector('#status').textContent }), 0);
    }, 0);
  }));
  assert.ok(answered.after < 50, `the click took ${answered.after} ms to answer`);
  assert.match(answered.status, /^Still running facetor at level 7/);
  await finished(p);
  await p.waitForTimeout(500);
  assert.equal(await p.evaluate(() => performance.getEntriesByName('facetor: generate').length), 1,
               'the click started a second run');
  assert.match(await p.textContent('#status'), /^Wrote sierpinski\.dxf: 13,398,044 bytes/);
  // No task of the page's own thread over 50 ms, but the frame that first
  // draws the new model.
  const long = await p.evaluate(() => window.longTasks);
  assert.ok(long.length <= 1, `tasks over 50 ms: ${long.join(', ')} ms`);
  await p.close();
});

test('axe-core finds nothing, light or dark, and dark follows the system', async () => {
  await generate(3);
  assert.deepEqual(await violations(), []);
  const dark = await freshPage({ colorScheme: 'dark' });
  await generate(2, 'sierpinski.dxf', dark);
  assert.deepEqual(await violations(dark), []);
  const { background } = await picture(dark);
  assert.ok(background.every((c) => c < 80), `the dark view's background is ${background}`);
  await dark.close();
});

test('the keyboard turns and zooms the model, and Home brings the first view back', async () => {
  await generate(3);
  const first = await picture();
  await page.focus('#view canvas');
  let before = first.digest;
  for (const key of ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', '+', '-']) {
    await page.keyboard.press(key);
    await page.waitForTimeout(50);
    const now = (await picture()).digest;
    assert.notEqual(now, before, `${key} left the picture as it was`);
    before = now;
  }
  await page.keyboard.press('Home');
  await page.waitForTimeout(50);
  assert.equal((await picture()).digest, first.digest);
  // The canvas says what it shows.
  assert.equal(await page.getAttribute('#view canvas', 'role'), 'img');
  assert.match(await page.getAttribute('#view canvas', 'aria-label'), /level-3 .* 256 triangular faces/);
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
  await p.close();
});

test('a drag turns the model, and Reset brings the first view back', async () => {
  await generate(3);
  const first = await picture();
  const box = await page.locator('#view canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 40, { steps: 8 });
  await page.mouse.up();
  await page.waitForTimeout(50);
  assert.notEqual((await picture()).digest, first.digest);
  await page.click('#reset');
  await page.waitForTimeout(50);
  assert.equal((await picture()).digest, first.digest);
});

test('names the program refuses show its own words, clear the old model and offer nothing', async () => {
  const cases = [
    { name: 'x/', words: 'Is a directory' },
    { name: 'no/such/dir/x.dxf', words: 'No such file or directory' },
    { name: 'nö/ünïcode/x.dxf', words: 'No such file or directory' },
  ];
  for (const c of cases) {
    await generate(3);
    assert.equal(await page.isVisible('#download'), true);
    await generate(3, c.name);
    const want = native(3, c.name);
    assert.equal(want.status, 1);
    assert.equal(await page.textContent('#console'), want.out + want.err, c.name);
    assert.equal(await page.isVisible('#download'), false, `${c.name}: the old file is still offered`);
    assert.match(await page.textContent('#status.error'), new RegExp(`could not create .*${c.words}`));
    assert.ok((await picture()).share < 0.001, `${c.name}: the old model is still shown`);
  }
  // And the page still works.
  await generate(2, 'again.dxf');
  const again = await download();
  assert.ok(again.file.equals(native(2).file));
  assert.equal(again.name, 'again.dxf');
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

