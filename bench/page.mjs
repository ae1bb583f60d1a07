// Times facetor.html in headless chromium at level 7: the program's run,
// reading the faces back from its file, and the first frame of the view,
// each as the page measures it, over several fresh page loads; and the
// page's size. With --screenshot FILE, also writes a picture of the page at
// level 3.
//   node bench/page.mjs FACETOR_HTML [--runs N] [--level L] [--screenshot FILE]
import { statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(join(here, '..', 'web', 'package.json'))('playwright-core');
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const html = args[0];
const runs = Number(option('--runs', 9)), level = option('--level', '7'), shot = option('--screenshot');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--no-first-run', '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'],
});
async function once(page, lvl) {
  await page.goto(pathToFileURL(html).href);
  await page.selectOption('#level', String(lvl));
  await page.click('#generate');
  await page.waitForFunction(() => window.facetorTimings && window.facetorTimings.total !== undefined,
                             null, { timeout: 60000 });
  return page.evaluate(() => window.facetorTimings);
}
const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
const seen = { generate: [], faces: [], frame: [], total: [] };
await once(page, level); // warm-up
for (let i = 0; i < runs; i++) {
  const t = await once(page, level);
  for (const k of Object.keys(seen)) seen[k].push(t[k]);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`facetor.html: ${statSync(html).size.toLocaleString('en')} bytes`);
console.log(`level ${level}, medians of ${runs} fresh page loads in headless chromium (software WebGL):`);
for (const [k, label] of [['generate', 'the program runs'], ['faces', 'the faces are read'],
                          ['frame', 'the first frame is painted'], ['total', 'from Generate to the picture']])
  console.log(`  ${label.padEnd(30)} ${median(seen[k]).toFixed(1).padStart(7)} ms`);
if (shot) {
  const p = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  await once(p, 3);
  await p.screenshot({ path: shot });
  console.log(`wrote ${shot}`);
}
await browser.close();
