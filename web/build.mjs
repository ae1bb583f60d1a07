// Builds facetor.html: the page's script with three.js, and the worker's
// script with facetor's own WebAssembly build (its start-up script and its
// compiled code, the .wasm beside it, inlined), bundled into one page that
// works opened from disk, with nothing fetched. The licence notices of what
// is bundled stay in it: three.js's own, kept by esbuild, and the notices
// file, as a comment at the top.
//   node build.mjs NODE_MODULES FACETOR_WEB_JS NOTICES OUTPUT_HTML [WORKER_JS]
// NODE_MODULES is where npm put three.js and esbuild. WORKER_JS, where it is
// given, is written with the worker's script alone, which its test runs.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [modules, program, notices, output, workerOutput] = process.argv.slice(2);
if (!modules || !program || !notices || !output) {
  console.error('usage: node build.mjs NODE_MODULES FACETOR_WEB_JS NOTICES OUTPUT_HTML [WORKER_JS]');
  process.exit(2);
}
const { build } = createRequire(join(resolve(modules), 'package.json'))('esbuild');
const common = {
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  write: false,
  legalComments: 'eof',
  nodePaths: [resolve(modules)],
  logLevel: 'warning',
};
const one = async (options) => (await build({ ...common, ...options })).outputFiles[0].text;

const worker = await one({
  entryPoints: [join(here, 'worker.js')],
  plugins: [{
    // Emscripten's module, wherever this build put it, and its compiled
    // code beside it, as bytes.
    name: 'facetor-module',
    setup(b) {
      b.onResolve({ filter: /^facetor-module$/ }, () => ({ path: resolve(program) }));
      b.onResolve({ filter: /^facetor-wasm$/ }, () => ({ path: resolve(program).replace(/\.js$/, '.wasm') }));
    },
  }],
  loader: { '.wasm': 'binary' },
  // Emscripten's start-up names modules of node's that a worker never loads.
  external: ['fs', 'path', 'crypto', 'ws'],
});
if (workerOutput) writeFileSync(workerOutput, worker);
const script = await one({
  entryPoints: [join(here, 'main.js')],
  plugins: [{
    name: 'facetor-worker-source',
    setup(b) {
      b.onResolve({ filter: /^facetor-worker-source$/ }, () => ({ path: 'worker', namespace: 'facetor' }));
      b.onLoad({ filter: /.*/, namespace: 'facetor' }, () => ({ contents: worker, loader: 'text' }));
    },
  }],
});
// A "</script>" inside the script would end it early; "--" cannot stand in
// an HTML comment.
const body = script.replaceAll('</script', '<\\/script');
const comment = readFileSync(notices, 'utf8').replaceAll('--', '- -');
const page = readFileSync(join(here, 'index.html'), 'utf8');
const marker = '/*FACETOR_BUNDLE*/';
if (!page.includes(marker)) throw new Error('index.html has no place for the script');
const html = page.replace('<html lang="en">', () => `<html lang="en">\n<!--\n${comment}-->`)
  .replace(marker, () => body);
writeFileSync(output, html);
console.log(`${output}: ${Buffer.byteLength(html).toLocaleString('en')} bytes`);
