// Times facetor.html in headless chromium, software WebGL, as the page
// measures itself (its performance measures): at level 7 from Generate to
// the model ready to draw (program run and faces read, the arrays in the
// geometry) and to the first painted frame, and the worker's program run and
// face reading within that; at level 4 from Generate to the picture; the
// page's thread's longest task during the level-7 run; and the renderer
// process's peak memory at level 7. Every run is on a fresh browser and
// page. Prints each figure's median, and the page's size. With --screenshot
// FILE, also writes a picture of the page at level 3.
//   node bench/page.mjs FACETOR_HTML NODE_MODULES [--runs N] [--screenshot FILE]
// NODE_MODULES holds playwright-core: build/npm/test/node_modules.
import { readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const [html, modules] = args;
if (!html || !modules) {
  console.error('usage: node bench/page.mjs FACETOR_HTML NODE_MODULES [--runs N] [--screenshot FILE]');
  process.exit(2);
}
const { chromium } = createRequire(join(resolve(modules), 'package.json'))('playwright-core');
const runs = Number(option('--runs', 5)), shot = option('--screenshot');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const launch = () => chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});

// The highest resident memory any renderer process of this browser has had.
async function rendererPeak(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let peak = 0;
  for (const p of processInfo.filter((p) => p.type === 'renderer')) {
    try {
      const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${p.id}/status`, 'utf8'));
      if (hwm) peak = Math.max(peak, Number(hwm[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}

async function once(level, viewport = { width: 1100, height: 800 }) {
  const browser = await launch();
  const page = await browser.newPage({ viewport });
  await page.goto(pathToFileURL(html).href);
  await page.evaluate(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longest = Math.max(window.longest, e.duration);
    }).observe({ type: 'longtask' });
  });
  // The worker has compiled the program before a user could click.
  await page.waitForTimeout(300);
  await page.selectOption('#level', String(level));
  await page.click('#generate');
  await page.waitForFunction(() => performance.getEntriesByName('facetor: picture').length > 0, null,
                             { timeout: 60000 });
  const seen = await page.evaluate(() => ({
    ...Object.fromEntries(performance.getEntriesByType('measure').map((m) => [m.name, m.duration])),
    longest: window.longest,
  }));
  seen.memory = await rendererPeak(browser);
  if (shot && level === 3) await page.screenshot({ path: shot });
  await browser.close();
  return seen;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const collect = async (level) => {
  const all = [];
  for (let i = 0; i < runs; i++) all.push(await once(level));
  return (key) => median(all.map((s) => s[key]));
};
const seven = await collect(7), four = await collect(4);
console.log(`facetor.html: ${statSync(html).size.toLocaleString('en')} bytes`);
console.log(`medians of ${runs} runs, each on a fresh browser, headless chromium, software WebGL:`);
const rows = [
  ['level 7: the program runs (worker)', seven('facetor: program'), 'ms'],
  ['level 7: the faces are read (worker)', seven('facetor: faces'), 'ms'],
  ['level 7: Generate to the model ready', seven('facetor: ready'), 'ms'],
  ['level 7: Generate to the first frame', seven('facetor: picture'), 'ms'],
  ['level 7: longest task of the page', seven('longest'), 'ms'],
  ['level 7: renderer process peak', seven('memory'), 'MB'],
  ['level 4: Generate to the picture', four('facetor: picture'), 'ms'],
];
for (const [label, value, unit] of rows) console.log(`  ${label.padEnd(40)} ${value.toFixed(1).padStart(7)} ${unit}`);
if (shot) {
  await once(3);
  console.log(`wrote ${shot}`);
}
