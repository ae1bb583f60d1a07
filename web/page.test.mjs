// facetor.html in a real browser (Debian's chromium, headless, driven by
// playwright-core), opened from disk: at each level the page must print
// what the native facetor prints and hand over the very file it writes, and
// show the model, which a drag turns.
//   FACETOR_HTML=... FACETOR=native/facetor CHROMIUM=/usr/bin/chromium node --test page.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const { FACETOR_HTML, FACETOR, CHROMIUM } = process.env;
const work = mkdtempSync(join(tmpdir(), 'facetor-page-'));
let browser, page;

// What the native build prints and writes for this level.
function native(level) {
  const file = join(work, `native-${level}.dxf`);
  const out = execFileSync(FACETOR, [file, String(level)]);
  return { out: out.toString(), file: readFileSync(file) };
}

// Share of the view's pixels that are not the white background, and a
// digest of the picture, read from the canvas itself.
async function picture() {
  return page.evaluate(() => {
    const gl = document.querySelector('#view canvas');
    const c = document.createElement('canvas');
    c.width = gl.width;
    c.height = gl.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(gl, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    let drawn = 0, digest = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i] < 245 || px[i + 1] < 245 || px[i + 2] < 245) drawn++;
      digest = (digest * 31 + px[i] + px[i + 1] * 7 + px[i + 2] * 13) >>> 0;
    }
    return { share: drawn / (px.length / 4), digest };
  });
}

async function generate(level, name = 'sierpinski.dxf') {
  await page.fill('#name', name);
  await page.selectOption('#level', String(level));
  await page.click('#generate');
  await page.waitForSelector('#generate:not([disabled])');
  const download = page.waitForEvent('download');
  await page.click('#download');
  const file = await download;
  const path = join(work, `page-${level}.dxf`);
  await file.saveAs(path);
  return { out: await page.textContent('#console'), file: readFileSync(path), name: file.suggestedFilename() };
}

before(async () => {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
  page = await browser.newPage({ viewport: { width: 1100, height: 800 }, acceptDownloads: true });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  await page.goto(pathToFileURL(FACETOR_HTML).href);
});

after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

for (const level of [1, 4, 7]) {
  test(`level ${level}: the native console text and file, and the model in view`, async () => {
    const want = native(level);
    const got = await generate(level);
    assert.equal(got.out, want.out);
    assert.equal(got.name, 'sierpinski.dxf');
    assert.ok(got.file.equals(want.file), `the downloaded file (${got.file.length} bytes) differs`);
    const seen = await picture();
    assert.ok(seen.share > 0.05, `only ${(seen.share * 100).toFixed(1)}% of the view shows the model`);
  });
}

test('a drag turns the model, and Reset brings the first view back', async () => {
  await generate(3);
  const first = await picture();
  const box = await page.locator('#view canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 40, { steps: 8 });
  await page.mouse.up();
  const turned = await picture();
  assert.notEqual(turned.digest, first.digest);
  await page.click('#reset');
  assert.equal((await picture()).digest, first.digest);
});

test('a name the program cannot create shows its own words, and the page still works', async () => {
  await page.fill('#name', 'no/such/dir/x.dxf');
  await page.click('#generate');
  await page.waitForSelector('#status.error');
  const out = await page.textContent('#console');
  assert.match(out, /\nCannot open output file\.\n\nUsage: FACETOR/);
  assert.match(out, /facetor: no\/such\/dir\/x\.dxf: No such file or directory\n$/);
  const again = await generate(2, 'again.dxf');
  assert.ok(again.file.equals(native(2).file));
  assert.equal(again.name, 'again.dxf');
});
