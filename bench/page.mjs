// Times facetor.html in headless chromium, software WebGL, as the page
// measures itself (its performance measures), every run on a fresh browser
// and page:
// - arrival: from the page's opening (its navigation's start) to the first
//   painted frame of the model it opens with, and the longest task until
//   then;
// - level 7: from Generate to the model ready to draw (program run and faces
//   read, the arrays in the geometry) and to the first painted frame, the
//   worker's program run and face reading within that, the page's thread's
//   longest task, and the renderer process's peak memory;
// - level 4, Generate to the picture: the first run of a fresh page (which
//   a user clicks a second after it loaded) beside the runs after it, and the
//   longest task of each;
// - the level-7 model turned by a scripted mouse drag of three seconds, the
//   pointer moved every 16 ms, and by the arrow key held for three seconds,
//   pressed every 33 ms as a key repeats: the input events the page got
//   each second, the frames in which the model was drawn each second, and
//   the longest wait between two such frames. A frame counts when WebGL was
//   asked to draw at least a level-1 model's 48 corners in it (the page's
//   own rectangle that lays a moving picture over the canvas has 6, its
//   warm-up 12), counted in WebGL's own drawArrays and drawElements, not in
//   the page's code or its animation callbacks;
// - forty quick runs at level 5, 100 ms apart: the most workers alive at once,
//   the workers left once they are done, and
//   the renderer's resident memory before and, five seconds later, after.
// With --against OTHER_HTML, the same for another build of the page, its
// runs taken in turn with this one's, side by side. Prints each figure's
// median and the pages' sizes. With --screenshot FILE, also writes a picture
// of the page at level 3.
//   node bench/page.mjs FACETOR_HTML NODE_MODULES [--against OTHER_HTML] [--runs N] [--screenshot FILE]
// NODE_MODULES holds playwright-core: build/npm/test/node_modules.
import { readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [html, modules] = args;
if (!html || !modules || html.startsWith('--') || modules.startsWith('--')) {
  console.error('usage: node bench/page.mjs FACETOR_HTML NODE_MODULES [--against OTHER_HTML] [--runs N] [--screenshot FILE]');
  process.exit(2);
}
const { chromium } = createRequire(join(resolve(modules), 'package.json'))('playwright-core');
const runs = Number(option('--runs', 5)), shot = option('--screenshot'), against = option('--against');
const pages = against ? [html, against] : [html];
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const launch = () => chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The resident memory of this browser's renderer processes, now ("VmRSS")
// or at its highest ("VmHWM"), the largest of them.
async function renderer(browser, field = 'VmHWM') {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let most = 0;
  for (const p of processInfo.filter((p) => p.type === 'renderer')) {
    try {
      const kb = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${p.id}/status`, 'utf8'));
      if (kb) most = Math.max(most, Number(kb[1]) / 1024);
    } catch { /* gone */ }
  }
  return most;
}

// Counts, in WebGL itself, the animation frames in which the model was
// drawn: the time of each such frame, once however many draw calls it made.
function countDrawn() {
  window.drawnFrames = [];
  let marked = false;
  for (const gl of [WebGLRenderingContext, WebGL2RenderingContext]) {
    for (const name of ['drawArrays', 'drawElements']) {
      const real = gl.prototype[name];
      gl.prototype[name] = function (mode, first, count, ...rest) {
        const corners = name === 'drawArrays' ? count : first;
        if (corners >= 48 && !marked) {
          marked = true;
          window.drawnFrames.push(performance.now());
          requestAnimationFrame(() => { marked = false; });
        }
        return real.call(this, mode, first, count, ...rest);
      };
    }
  }
}

async function fresh(file, viewport = { width: 1100, height: 800 }) {
  const browser = await launch();
  const page = await browser.newPage({ viewport });
  await page.addInitScript(countDrawn);
  await page.goto(pathToFileURL(file).href);
  await page.evaluate(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  return { browser, page };
}

// One run at the given level, clicked; its measures and the longest task.
async function generate(page, level) {
  await page.evaluate(() => { window.longest = 0; });
  await page.selectOption('#level', String(level));
  await page.click('#generate');
  await page.waitForFunction(() => performance.getEntriesByName('facetor: picture').length > 0, null,
                             { timeout: 60000 });
  // The run's last steps (its status, the download) come after the picture.
  await sleep(300);
  return page.evaluate(() => ({
    ...Object.fromEntries(performance.getEntriesByType('measure').map((m) => [m.name, m.duration])),
    longest: window.longest,
  }));
}

async function seven(file) {
  const { browser, page } = await fresh(file);
  const arrival = await page.evaluate(async () => {
    const drawn = () => performance.getEntriesByName('facetor: picture')[0];
    while (!drawn()) await new Promise((r) => setTimeout(r, 20));
    const m = drawn();
    return { arrival: m.startTime + m.duration, arrivalLongest: window.longest };
  });
  // A user clicks a second or so after the page is there.
  await sleep(1000);
  const seen = { ...await generate(page, 7), ...arrival };
  seen.memory = await renderer(browser);
  // The drag: the pointer moved 4 px every 16 ms for three seconds, across
  // and back, as a hand turns the model.
  const box = await page.locator('#view canvas').boundingBox();
  const x = box.x + box.width / 2, y = box.y + box.height / 2;
  await sleep(300);
  await page.mouse.move(x, y);
  await page.mouse.down();
  Object.assign(seen, await moves(page, 'pointermove', 16, async (i) => {
    const phase = (i % 100) < 50 ? i % 50 : 50 - (i % 50);
    await page.mouse.move(x - 100 + phase * 4, y + (phase % 10));
  }, 'drag'));
  await page.mouse.up();
  // The key: the view focused, then ArrowLeft held, pressed again every
  // 33 ms as a held key repeats, for three seconds.
  await sleep(500);
  await page.focus('#view canvas');
  Object.assign(seen, await moves(page, 'keydown', 33, () => page.keyboard.down('ArrowLeft'), 'keys'));
  await page.keyboard.up('ArrowLeft');
  await browser.close();
  return seen;
}

// Input of the given type sent every `every` ms for three seconds by
// send(i): the inputs sent each second, the events the view got each
// second (the browser gives a page at most one pointer move an animation
// frame), the frames in which the model was drawn each second, and the
// longest wait between two of them, all while the inputs were sent and
// until the last was taken.
async function moves(page, type, every, send, what) {
  await page.evaluate((type) => {
    window.inputs = 0;
    document.querySelector('#view canvas').addEventListener(type, () => { window.inputs++; });
    window.drawnFrames.length = 0;
    window.movesFrom = performance.now();
  }, type);
  // Each input is sent on time, not once the one before has been taken, so
  // that a page slower than the input falls behind it rather than slowing
  // it down.
  const began = Date.now();
  const sending = [];
  for (let i = 0; Date.now() - began < 3000; i++) {
    sending.push(send(i));
    await sleep(Math.max(0, began + (i + 1) * every - Date.now()));
  }
  const took = (Date.now() - began) / 1000;
  const sent = sending.length;
  await Promise.all(sending);
  const got = await page.evaluate(() => ({ inputs: window.inputs, frames: [...window.drawnFrames],
                                           from: window.movesFrom, to: performance.now() }));
  const seconds = (got.to - got.from) / 1000;
  const times = [got.from, ...got.frames, got.to];
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  return { [`${what}Sent`]: sent / took, [`${what}Inputs`]: got.inputs / seconds, [`${what}Drawn`]: got.frames.length / seconds,
           [`${what}Gap`]: Math.max(...gaps) };
}

async function four(file) {
  const { browser, page } = await fresh(file);
  await sleep(1000);
  const first = await generate(page, 4);
  const later = [];
  for (let i = 0; i < 4; i++) {
    await sleep(1000);
    later.push(await generate(page, 4));
  }
  await browser.close();
  return {
    first: first['facetor: picture'], firstLongest: first.longest,
    later: median(later.map((s) => s['facetor: picture'])), laterLongest: median(later.map((s) => s.longest)),
  };
}

async function quick(file) {
  const { browser, page } = await fresh(file);
  const cdp = await browser.newBrowserCDPSession();
  const alive = async () => (await cdp.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'worker').length;
  await sleep(1000);
  await page.selectOption('#level', '5');
  const before = await renderer(browser, 'VmRSS');
  let most = 0;
  for (let i = 0; i < 40; i++) {
    await page.click('#generate');
    await sleep(100);
    most = Math.max(most, await alive());
  }
  // Long enough for every run to end and a standby to be made; then the
  // memory once the browser has had time to give back what it can.
  await sleep(1500);
  const workers = await alive();
  await sleep(3500);
  const after = await renderer(browser, 'VmRSS');
  await browser.close();
  return { most, workers, before, after };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const all = new Map(pages.map((p) => [p, { seven: [], four: [], quick: [] }]));
for (let i = 0; i < runs; i++) {
  for (const p of pages) {
    all.get(p).seven.push(await seven(p));
    all.get(p).four.push(await four(p));
  }
}
for (const p of pages) all.get(p).quick.push(await quick(p));

for (const p of pages) console.log(`${p}: ${statSync(p).size.toLocaleString('en')} bytes`);
console.log(`medians of ${runs} runs, each on a fresh browser, headless chromium, software WebGL`
            + (against ? ', taken in turn' : '') + ':');
const rows = [
  ['arrival: opened to the first frame (level 3)', 'seven', 'arrival', 'ms'],
  ['arrival: longest task until then', 'seven', 'arrivalLongest', 'ms'],
  ['level 7: the program runs (worker)', 'seven', 'facetor: program', 'ms'],
  ['level 7: the faces are read (worker)', 'seven', 'facetor: faces', 'ms'],
  ['level 7: Generate to the model ready', 'seven', 'facetor: ready', 'ms'],
  ['level 7: Generate to the first frame', 'seven', 'facetor: picture', 'ms'],
  ['level 7: longest task of the page', 'seven', 'longest', 'ms'],
  ['level 7: renderer process peak', 'seven', 'memory', 'MB'],
  ['level 7: drag, pointer moves sent', 'seven', 'dragSent', '/s'],
  ['level 7: drag, pointer events the view got', 'seven', 'dragInputs', '/s'],
  ['level 7: drag, frames the model was drawn in', 'seven', 'dragDrawn', '/s'],
  ['level 7: drag, longest wait for a drawing', 'seven', 'dragGap', 'ms'],
  ['level 7: key held, key presses sent', 'seven', 'keysSent', '/s'],
  ['level 7: key held, key presses the view got', 'seven', 'keysInputs', '/s'],
  ['level 7: key held, frames the model was drawn in', 'seven', 'keysDrawn', '/s'],
  ['level 7: key held, longest wait for a drawing', 'seven', 'keysGap', 'ms'],
  ['level 4: first run, Generate to picture', 'four', 'first', 'ms'],
  ['level 4: later runs, Generate to picture', 'four', 'later', 'ms'],
  ['level 4: first run, longest task', 'four', 'firstLongest', 'ms'],
  ['level 4: later runs, longest task', 'four', 'laterLongest', 'ms'],
  ['40 quick runs: most workers alive (one run)', 'quick', 'most', ''],
  ['40 quick runs: workers left (one run)', 'quick', 'workers', ''],
  ['40 quick runs: renderer before (one run)', 'quick', 'before', 'MB'],
  ['40 quick runs: renderer after (one run)', 'quick', 'after', 'MB'],
];
const width = 48;
if (against) console.log(`  ${''.padEnd(width)} ${'this page'.padStart(12)} ${'--against'.padStart(12)}`);
for (const [label, set, key, unit] of rows) {
  const values = pages.map((p) => median(all.get(p)[set].map((s) => s[key])));
  console.log(`  ${label.padEnd(width)} ${values.map((v) => (v ?? NaN).toFixed(1).padStart(12)).join(' ')} ${unit}`);
}
if (shot) {
  const { browser, page } = await fresh(html);
  await generate(page, 3);
  await page.screenshot({ path: shot });
  await browser.close();
  console.log(`wrote ${shot}`);
}
