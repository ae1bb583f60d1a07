// Builds facetor.html: the page's script, three.js and facetor's own
// WebAssembly build (its wasm inlined) bundled into one script, and that
// script written into index.html. The result works opened from disk, with
// nothing fetched.
//   node build.mjs FACETOR_WEB_JS OUTPUT_HTML
import { build } from 'esbuild';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [module, output] = process.argv.slice(2);
if (!module || !output) {
  console.error('usage: node build.mjs FACETOR_WEB_JS OUTPUT_HTML');
  process.exit(2);
}
const result = await build({
  entryPoints: [join(here, 'main.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  write: false,
  legalComments: 'none',
  plugins: [{
    // Emscripten's module, wherever this build put it.
    name: 'facetor-module',
    setup(b) {
      b.onResolve({ filter: /^facetor-module$/ }, () => ({ path: resolve(module) }));
    },
  }],
  // Emscripten's start-up names modules of node's that a page never loads.
  external: ['fs', 'path', 'crypto', 'ws'],
  logLevel: 'warning',
});
// A "</script>" inside the script would end it early.
const script = result.outputFiles[0].text.replaceAll('</script', '<\\/script');
const page = readFileSync(join(here, 'index.html'), 'utf8');
const marker = '/*FACETOR_BUNDLE*/';
if (!page.includes(marker)) throw new Error('index.html has no place for the script');
writeFileSync(output, page.replace(marker, () => script));
console.log(`${output}: ${(Buffer.byteLength(page) + Buffer.byteLength(script)).toLocaleString('en')} bytes`);
