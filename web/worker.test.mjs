// The page's worker (facetor-worker.js, as build.mjs bundles it, with the
// program's WebAssembly inlined), run under plain node: every form it hands
// the page is the native command line's bytes for the same level, size and
// overlap (an STL's 80-byte header aside), with the form taken from the
// name's extension as a user's command chooses it; the model it hands the
// view is the DXF file's corners; a name with a folder in it is refused
// before the program runs, and a name the program refuses in its empty
// folder gets the program's own words; a run asked for meanwhile takes over.
//   FACETOR_WORKER=build/page/facetor-worker.js FACETOR=build/facetor \
//   node --test worker.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { corners } from './dxf_corners.mjs';

const { FACETOR_WORKER, FACETOR } = process.env;
const work = mkdtempSync(join(tmpdir(), 'facetor-worker-'));

// The worker's side of a worker, in this thread: what it posts is kept in
// order, and a message is given to it as a worker's onmessage is. A
// worker knows its script's address, which Emscripten's start-up reads.
const posted = [];
let wake = null;
globalThis.self = globalThis;
globalThis.location = new URL(pathToFileURL(FACETOR_WORKER).href);
globalThis.postMessage = (message) => {
  posted.push(message);
  if (wake) wake();
};
const next = async () => {
  while (posted.length === 0) await new Promise((resolve) => { wake = resolve; });
  return posted.shift();
};
const send = (data) => self.onmessage({ data });

// The messages of one run, up to its last: a run that wrote no file, its
// forms, or its word that a newer run took over.
async function answers(data) {
  send(data);
  const got = [];
  for (;;) {
    const m = await next();
    got.push(m);
    if (m.forms !== undefined || m.superseded || m.failed || m.written === 'none') return got;
  }
}

const bytesOf = async (blob) => Buffer.from(await blob.arrayBuffer());

// The native program, run in an empty directory of its own, as a user
// runs it: its console, its status and the file it wrote.
function native(args, name) {
  const dir = mkdtempSync(join(work, 'native-'));
  const run = spawnSync(FACETOR, [...args, name], { cwd: dir });
  let file = null;
  try {
    file = readFileSync(join(dir, name));
  } catch { /* none written */ }
  return { out: run.stdout.toString(), err: run.stderr.toString(), status: run.status, file };
}
const settings = ({ size, overlap }) => [...(size === null ? [] : [`--size=${size}`]),
                                         ...(overlap === null ? [] : [`--overlap=${overlap}`])];

before(async () => {
  await import(pathToFileURL(FACETOR_WORKER).href);
  assert.deepEqual(await next(), { ready: true });
});
after(() => rmSync(work, { recursive: true, force: true }));

// The default model, and models sized and overlapped; a DXF file named
// with another form's extension is still a DXF file.
const rows = [
  { level: 3, size: null, overlap: null, name: 'sierpinski.dxf' },
  { level: 4, size: 120, overlap: 1, name: 'model.stl' },
  { level: 2, size: 25.4, overlap: null, name: '-dash.dxf' },
  { level: 1, size: null, overlap: 0.4, name: 'plain' },
];

test('every form is the command line\'s bytes for the same level, size and overlap', async () => {
  const made = {};
  for (const row of rows) {
    const { level, name } = row;
    const got = await answers({ id: `run ${level}`, name, level, size: row.size, overlap: row.overlap, lightLevel: 1 });
    assert.ok(got.every((m) => m.id === `run ${level}`), 'an answer without the run\'s id');
    const run = got[0];
    const [file] = got.filter((m) => m.file).map((m) => m.file);
    const { forms } = got.at(-1);
    // The DXF file, and what the program printed, as natively: the form
    // named outright, since the name may say another.
    const dxf = native([...settings(row), '--format=dxf', '--', name, String(level)], name);
    assert.equal(dxf.status, 0, dxf.err);
    assert.equal(run.status, 0);
    assert.equal(run.out, dxf.out);
    assert.equal(run.err, dxf.err);
    assert.equal(run.refused, null);
    assert.equal(run.written, 'file');
    assert.equal(run.bytes, dxf.file.length);
    assert.ok((await bytesOf(file)).equals(dxf.file), `${name}: the DXF file`);
    // The other forms, each as a user's command makes it from the name's
    // extension.
    assert.deepEqual(Object.keys(forms).sort(), ['3mf', 'glb', 'obj', 'stl']);
    for (const form of Object.keys(forms)) {
      const want = native([...settings(row), '--', `model.${form}`, String(level)], `model.${form}`);
      assert.equal(want.status, 0, want.err);
      assert.ok(forms[form], `${name}: no ${form}`);
      const bytes = await bytesOf(forms[form]);
      assert.equal(bytes.length, want.file.length, `${name}: the ${form}'s length`);
      const from = form === 'stl' ? 80 : 0;
      assert.ok(bytes.subarray(from).equals(want.file.subarray(from)), `${name}: the ${form}'s bytes`);
      made[`${level} ${form}`] = bytes;
    }
    made[`${level} dxf`] = dxf.file;
  }
  // A changed size or overlap changes every form, as the command line's:
  // level 1 unscaled with an overlap against level 1 exact.
  const exact = await answers({ name: 'exact.dxf', level: 1, size: null, overlap: null, lightLevel: 1 });
  for (const form of ['stl', 'obj', 'glb', '3mf']) {
    const bytes = await bytesOf(exact.at(-1).forms[form]);
    assert.ok(!bytes.equals(made[`1 ${form}`]), `${form}: the overlap changed nothing`);
    const want = native(['--', `model.${form}`, '1'], `model.${form}`).file;
    const from = form === 'stl' ? 80 : 0;
    assert.ok(bytes.subarray(from).equals(want.subarray(from)), `${form}: level 1 exact`);
  }
});

test('the model handed to the view is the DXF file\'s faces, corners 0 to 2 in the file\'s axes', async () => {
  for (const row of [{ level: 2, size: null, overlap: null }, { level: 3, size: 200, overlap: 2 }]) {
    const got = await answers({ name: 'view.dxf', ...row, lightLevel: 1 });
    const run = got[0];
    const file = await bytesOf(got.find((m) => m.file).file);
    const faces = corners(file);
    assert.equal(run.faces, 4 ** (row.level + 1));
    assert.equal(faces.length, run.faces * 4);
    assert.equal(run.positions.length, run.faces * 9);
    const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
    for (let f = 0; f < run.faces; f++) {
      for (let c = 0; c < 3; c++) {
        for (let a = 0; a < 3; a++) {
          const want = faces[f * 4 + c][a];
          assert.equal(run.positions[f * 9 + c * 3 + a], Math.fround(want), `face ${f}, corner ${c}`);
          low[a] = Math.min(low[a], Math.fround(want));
          high[a] = Math.max(high[a], Math.fround(want));
        }
      }
    }
    assert.deepEqual(run.box.low, low);
    assert.deepEqual(run.box.high, high);
    // The lighter model: level 1's four tetrahedra, each of four faces.
    assert.equal(got.find((m) => m.light).light.length, 4 * 4 * 9);
  }
});

test('a name with a folder in it is refused in the page\'s words, and the program is not run', async () => {
  for (const name of ['a/b.dxf', 'C:\\Users\\me\\model.dxf', '/dev/null', '/tmp/x.dxf', './x.dxf', 'x/', '..\\x.dxf']) {
    const got = await answers({ name, level: 2, size: null, overlap: null, lightLevel: 1 });
    assert.equal(got.length, 1, name);
    const [run] = got;
    assert.match(run.refused, /has a folder in it/, name);
    assert.ok(run.refused.includes(`“${name}”`), name);
    assert.equal(run.status, null, name);
    assert.equal(run.out + run.err, '', name);
    assert.equal(run.written, 'none', name);
  }
});

test('a name or a level the program refuses gets its own words, as in an empty directory', async () => {
  for (const [name, level] of [['.', 2], ['..', 2], ['', 2], ['x.dxf', 8], ['x.dxf', 'abc']]) {
    const got = await answers({ name, level, size: null, overlap: null, lightLevel: 1 });
    const want = native(['--format=dxf', '--', name, String(level)], name);
    assert.equal(got.length, 1, `${name} ${level}`);
    const [run] = got;
    assert.equal(run.status, 1);
    assert.equal(run.status, want.status, `${name} ${level}`);
    assert.equal(run.out, want.out, `${name} ${level}`);
    assert.equal(run.err, want.err, `${name} ${level}`);
    assert.equal(run.written, 'none');
  }
  // A bad size is the program's usage error.
  const [run] = await answers({ name: 'x.dxf', level: 2, size: 0, overlap: null, lightLevel: 1 });
  const want = native(['--size=0', '--format=dxf', '--', 'x.dxf', '2'], 'x.dxf');
  assert.equal(want.status, 1);
  assert.deepEqual([run.status, run.out, run.err], [want.status, want.out, want.err]);
});

test('a run asked for while another makes its forms takes over: the first gets its model, then word it was superseded', async () => {
  send({ id: 1, name: 'first.dxf', level: 5, size: null, overlap: null, lightLevel: 3 });
  send({ id: 2, name: 'second.dxf', level: 2, size: null, overlap: null, lightLevel: 1 });
  // A third asked for before the second has started takes its place.
  send({ id: 3, name: 'third.dxf', level: 3, size: null, overlap: null, lightLevel: 1 });
  const got = [];
  while (!got.some((m) => m.id === 3 && m.forms !== undefined)) got.push(await next());
  const of = (id) => got.filter((m) => m.id === id).map((m) => Object.keys(m).filter((k) => k !== 'id')[0]);
  assert.deepEqual(of(1), ['out', 'light', 'file', 'superseded']);
  assert.deepEqual(of(2), ['superseded']);
  assert.deepEqual(of(3), ['out', 'light', 'file', 'forms']);
  const third = got.find((m) => m.id === 3 && m.forms).forms;
  const want = native(['--', 'model.glb', '3'], 'model.glb').file;
  assert.ok((await bytesOf(third.glb)).equals(want));
});
