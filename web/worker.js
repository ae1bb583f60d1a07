// The page's worker: runs facetor's own WebAssembly build off the page's
// thread, for the DXF file the user named and then for the same model as
// STL, OBJ, glTF binary and 3MF, each written by the program's own writer,
// so that every download is the command line's bytes.
//
// The program keeps its state in globals that start afresh with every
// process, so each run here is a fresh instance of the program: compiled
// once, as the worker starts, and instantiated for each run with a memory
// and a file system of its own, which are dropped after it. One worker
// serves any number of runs, one at a time, in the order they are asked.
//
// Out, once the program is compiled: { ready: true }, or { failed } where
//      it cannot start ("memory" where the browser has not the memory).
// In:  { id, name, level, size, overlap, lightLevel }: name the DXF file's
//      name, a download name (a name with a folder in it is refused);
//      level as the program takes it; size (the model's longest extent) and
//      overlap (how far each pyramid's corners move out) in mm, numbers, or
//      null for the program's own (unscaled, no overlap); lightLevel the
//      level of the lighter model drawn while the view moves. id may be
//      left out; every answer to the run carries it back.
// Out, for each run, in this order:
//   1. { out, err, status, written, bytes, positions, faces, box, timings,
//      files, refused }: what the program printed on standard output and
//      standard error, and its exit status; written "file" where it wrote
//      the DXF file, else "none"; bytes the file's length; positions the
//      corners 0 to 2 of every 3DFACE as x, y, z floats in the DXF's own
//      axes, handed over without a copy; faces their count; box the
//      model's bounds ({ low, high, extremes }); timings the milliseconds
//      of the run and of reading its faces ({ run, read }); files "direct"
//      or "plain", the way the file was grown and read (see below).
//      refused is null, or, where the name has a folder in it ("/" or
//      "\"), the page's words why: the program is not run (status null,
//      written "none", out and err empty).
//      Where written is "none", nothing follows. Otherwise:
//   2. { light }: the lighter model's corners, as positions, where there
//      is one;
//   3. { file }: the DXF file, a Blob;
//   4. { forms: { stl, obj, glb, '3mf' }, timings: { forms } }: each form a
//      Blob of the program's bytes for the same level, size and overlap
//      (null where that run failed), and the milliseconds they took.
//   A run asked for while another is waiting or making its forms ends that
//   one: it gets { superseded: true } in place of what it had still to get.
import createFacetor from 'facetor-module';
// The program's compiled code, as bytes, which build.mjs puts here.
import wasmBytes from 'facetor-wasm';

// The in-memory file system grows a file past 1 MiB by an eighth at a
// time, which copies a 13 MB file some twenty times over. Here a file is
// given, at its first write, the room its run expects (for the DXF file,
// the whole model: a leaf of four faces takes some 820 bytes), or else at
// least 4 KiB, and doubles from there if that is not enough; and the file's
// own bytes are handed on after the run, not copied. Both use the in-memory
// file system's own members (MEMFS.expandFileStorage, a node's contents and
// usedBytes), which another Emscripten may name or use otherwise: they are
// checked for as each instance starts, and where one is missing the file
// system is left as it is and the file read with FS.readFile, which gives
// the same bytes, only slower.
function growOnce(FS, made) {
  const MEMFS = FS.filesystems && FS.filesystems.MEMFS;
  if (!MEMFS || !('expandFileStorage' in MEMFS) || typeof MEMFS.expandFileStorage !== 'function'
      || MEMFS.expandFileStorage.length !== 2)
    return false;
  MEMFS.expandFileStorage = (node, wanted) => {
    const had = node.contents ? node.contents.length : 0;
    if (had >= wanted) return;
    const capacity = Math.max(wanted, had * 2, made.room, 4096);
    const contents = new Uint8Array(capacity);
    if (node.usedBytes > 0) contents.set(node.contents.subarray(0, node.usedBytes), 0);
    node.contents = contents;
  };
  return true;
}

// The folder each instance of the program runs in, which holds nothing, as
// a program started in an empty directory.
const HOME = '/facetor-page';

// The program, compiled once. An instance made from it starts at once:
// Emscripten's start-up is handed the compiled module in place of fetching
// and compiling its own.
const compiled = WebAssembly.compile(wasmBytes);

// A fresh instance of the program, started and waiting for its run, with
// what it prints to standard output and standard error kept. Its room is
// the size its file is given at its first write.
async function instance() {
  const code = await compiled;
  const made = { out: [], err: [], direct: false, module: null, room: 0 };
  made.module = await createFacetor({
    instantiateWasm: (imports, receive) => {
      const running = new WebAssembly.Instance(code, imports);
      receive(running, code);
      return running.exports;
    },
    preRun: [(m) => {
      const { FS } = m;
      made.direct = growOnce(FS, made);
      FS.mkdir(HOME);
      FS.chdir(HOME);
      FS.init(null, (c) => c !== null && made.out.push(c), (c) => c !== null && made.err.push(c));
    }],
  });
  return made;
}

// The file the program wrote under name in its folder, as bytes: the file
// system's own, a view of the file's length on them, where it can; null if
// it wrote none (after a failure the name is as it was, which here is
// nothing), or wrote something that is not a file.
function written(made, name) {
  const { FS } = made.module;
  let node;
  try {
    node = FS.lookupPath(name, { follow: true }).node;
  } catch {
    return null;
  }
  if (!FS.isFile(node.mode)) return null;
  if (made.direct && node.contents instanceof Uint8Array && typeof node.usedBytes === 'number') {
    const file = node.contents.subarray(0, node.usedBytes);
    node.contents = null;
    node.usedBytes = 0;
    return file;
  }
  return FS.readFile(name);
}

// The program's arguments for one form of the model: the form named
// outright, so that the name's own extension decides nothing (a DXF file
// may be called model.stl), the size and overlap where they are given, and
// "--" so that a name beginning with "-" is a name.
function argumentsFor(form, { name, level, size, overlap }) {
  const args = [`--format=${form}`];
  if (size !== null && size !== undefined) args.push(`--size=${size}`);
  if (overlap !== null && overlap !== undefined) args.push(`--overlap=${overlap}`);
  args.push('--', name, String(level));
  return args;
}

// One run of the program on a fresh instance: its console text, its exit
// status and the file it wrote (null where it wrote none). The program's
// exit, whether main returns or it calls exit, ends callMain with an
// ExitStatus that carries the status, since the runtime ends with it.
async function runFacetor(made, args, name) {
  const { module } = made;
  let status;
  try {
    status = module.callMain(args);
  } catch (e) {
    if (!e || e.name !== 'ExitStatus') throw e;
    status = e.status;
  }
  const file = status === 0 ? written(made, name) : null;
  const text = new TextDecoder();
  return { out: text.decode(new Uint8Array(made.out)), err: text.decode(new Uint8Array(made.err)), status, file };
}

// A name with a folder in it: a download is saved under a name alone, in
// the folder the browser chooses, on any system ("\" is Windows' "/").
const folderIn = (name) => /[/\\]/.test(name);
const refusal = (name) =>
  `“${name}” has a folder in it: a download is saved by its name alone, without “/” or “\\”.`;

// The triangles of a DXF file's 3DFACE entities, in one pass over its bytes
// straight into a Float32Array: the first three corners of each face as x,
// y, z (groups 10/20/30, 11/21/31, 12/22/32; the fourth corner repeats the
// third). Each group is two lines, its code and its value; values are
// decimal text as "%f" writes it.
function readFaces(bytes, expected) {
  const n = bytes.length;
  let positions = new Float32Array(Math.max(9, expected * 9));
  let faces = 0, inFace = false, at = 0;
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  // The corners that lie furthest along each axis, either way: the model's
  // outline, whatever way it is seen.
  const extremes = new Float32Array(18);
  while (at < n) {
    // The group code: blanks, then digits, up to the line's end.
    let code = 0;
    for (; at < n && bytes[at] !== 10; at++) {
      const c = bytes[at];
      if (c >= 48 && c <= 57) code = code * 10 + c - 48;
    }
    at++;
    const corner = code % 10, axis = ((code / 10) | 0) - 1;
    if (code === 0) {
      // "3DFACE" starts a face; anything else (ENDSEC, EOF) ends it.
      inFace = bytes[at] === 51 && bytes[at + 1] === 68 && bytes[at + 2] === 70 && bytes[at + 6] === 13;
      if (inFace) {
        if ((faces + 1) * 9 > positions.length) {
          const more = new Float32Array(positions.length * 2);
          more.set(positions);
          positions = more;
        }
        faces++;
      }
    } else if (inFace && corner <= 2 && axis >= 0 && axis <= 2) {
      // The value: a sign, the whole part, a point, the decimals.
      let negative = false, whole = 0, fraction = 0, scale = 1;
      if (bytes[at] === 45) { negative = true; at++; }
      for (; at < n && bytes[at] >= 48 && bytes[at] <= 57; at++) whole = whole * 10 + bytes[at] - 48;
      if (bytes[at] === 46)
        for (at++; at < n && bytes[at] >= 48 && bytes[at] <= 57; at++) { fraction = fraction * 10 + bytes[at] - 48; scale *= 10; }
      const v = whole + fraction / scale;
      const p = (faces - 1) * 9 + corner * 3;
      positions[p + axis] = negative ? -v : v;
      if (axis === 2) {
        for (let a = 0; a < 3; a++) {
          const w = positions[p + a];
          if (w < low[a]) { low[a] = w; extremes.set(positions.subarray(p, p + 3), a * 6); }
          if (w > high[a]) { high[a] = w; extremes.set(positions.subarray(p, p + 3), a * 6 + 3); }
        }
      }
    }
    // The rest of the value's line.
    while (at < n && bytes[at] !== 10) at++;
    at++;
  }
  return { positions, faces, box: { low, high, extremes: Array.from(extremes) } };
}

// The same shape at a lower level, for the view to draw while it moves: a
// tetrahedron for every 4^k of the file's, of the level k lower. The program
// writes its tetrahedra as it makes them, each one's four corner
// tetrahedra one after another, so a run of 4^k of them is one tetrahedron
// of the level k lower, whose corner i is corner i of its i-th quarter's
// i-th quarter, and so on down: the tetrahedron (4^k - 1) / 3 * i places on.
// Each tetrahedron's faces are its corners 0 1 2, 0 1 3, 0 2 3 and 1 2 3, as
// the file has them. Null where that does not hold, so that the view draws
// the model itself: a run's first tetrahedron is the run's own shrunk by
// 2^k towards its corner 0, which is looked at for each run. A model grown
// by an overlap has every corner moved out by it, the run's corners taken
// here too, so that one differs from the run's own shrunk by at most twice
// the overlap (the corners' directions from their centres differ by at most
// two units).
function lighter(positions, faces, level, lightLevel, overlap) {
  const k = level - lightLevel;
  if (k <= 0 || faces !== 4 ** (level + 1)) return null;
  const run = 4 ** k, tetrahedra = faces / 4, groups = tetrahedra / run;
  const out = new Float32Array(groups * 36);
  const corner = (t, i) => t * 36 + (i === 3 ? 15 : i * 3);
  const c = new Float32Array(12);
  const faceCorners = [0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3];
  for (let g = 0; g < groups; g++) {
    for (let i = 0; i < 4; i++) {
      const at = corner(g * run + ((run - 1) / 3) * i, i);
      c[i * 3] = positions[at];
      c[i * 3 + 1] = positions[at + 1];
      c[i * 3 + 2] = positions[at + 2];
    }
    const first = g * run, shrink = 2 ** k;
    for (let i = 1; i < 4; i++) {
      const at = corner(first, i);
      let off = 0, edge = 0;
      for (let a = 0; a < 3; a++) {
        const along = c[i * 3 + a] - c[a];
        edge += along * along;
        off += (positions[at + a] - (c[a] + along / shrink)) ** 2;
      }
      if (!(Math.sqrt(off) <= Math.sqrt(edge) * 1e-3 / shrink + 2 * overlap)) return null;
    }
    for (let j = 0, o = g * 36; j < 12; j++, o += 3) {
      const i = faceCorners[j] * 3;
      out[o] = c[i];
      out[o + 1] = c[i + 1];
      out[o + 2] = c[i + 2];
    }
  }
  return out;
}

// The other forms, in the order they are made, with the type each Blob
// is given.
const FORMS = { stl: 'model/stl', obj: 'model/obj', glb: 'model/gltf-binary', '3mf': 'model/3mf' };

// The room a level's DXF file takes at first: some 820 bytes a leaf.
const dxfRoom = (level) => {
  const l = Number(level);
  return Number.isInteger(l) && l >= 1 && l <= 7 ? 820 * 4 ** l + 4096 : 0;
};

const failure = (e) => {
  const memory = e instanceof RangeError || /memory/i.test(String(e && e.message));
  return { failed: memory ? 'memory' : String(e && e.message ? e.message : e) };
};

// The next run's instance, made while the worker waits, so that a run
// starts at once.
let spare = null;
const makeSpare = () => {
  spare = instance();
  spare.catch(() => { spare = null; });
  return spare;
};

// Once the messages already sent to this worker have been seen: a run
// asked for meanwhile is then in the queue.
const seen = () => new Promise((resolve) => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    resolve();
  };
  channel.port2.postMessage(null);
});

// The runs asked for, and the number of the newest.
const queue = [];
let asked = 0, busy = false;

async function serve({ data, seq }) {
  const { id, name, level, lightLevel } = data;
  const reply = (message, transfer) => self.postMessage(id === undefined ? message : { id, ...message }, transfer || []);
  const started = performance.now();
  const run = { out: '', err: '', status: null, written: 'none', bytes: 0, positions: null, faces: 0, box: null,
                timings: { run: 0, read: 0 }, files: 'plain', refused: null };
  if (folderIn(String(name))) {
    reply({ ...run, refused: refusal(name) });
    return;
  }
  const made = await (spare || instance());
  spare = null;
  made.room = dxfRoom(level);
  const { file, ...printed } = await runFacetor(made, argumentsFor('dxf', data), name);
  const ran = performance.now();
  Object.assign(run, printed, { timings: { run: ran - started, read: 0 }, files: made.direct ? 'direct' : 'plain' });
  if (!file) {
    reply(run);
    return;
  }
  const read = readFaces(file, 4 ** (Number(level) + 1));
  Object.assign(run, { written: 'file', bytes: file.length, positions: read.positions, faces: read.faces, box: read.box });
  run.timings.read = performance.now() - ran;
  // The lighter model is made after the model has gone, from a copy of
  // its faces (a copy is a millisecond).
  const faces = read.positions.slice(0, read.faces * 9);
  reply(run, [read.positions.buffer]);
  const light = lighter(faces, read.faces, Number(level), lightLevel, Number(data.overlap) || 0);
  if (light) reply({ light }, [light.buffer]);
  // The file as the page offers it: a Blob, made here, off the page's
  // thread, once the model is on its way.
  reply({ file: new Blob([file], { type: 'application/dxf' }) });
  // The other forms, last, each from a run of its own, under the same name
  // in a folder of its own; a newer run asked for meanwhile goes first.
  const formsStarted = performance.now();
  const forms = {};
  for (const [form, type] of Object.entries(FORMS)) {
    await seen();
    if (seq !== asked) {
      reply({ superseded: true });
      return;
    }
    try {
      const made = await runFacetor(await instance(), argumentsFor(form, data), name);
      forms[form] = made.file ? new Blob([made.file], { type }) : null;
    } catch {
      forms[form] = null;
    }
  }
  reply({ forms, timings: { forms: performance.now() - formsStarted } });
}

async function serveAll() {
  busy = true;
  while (queue.length) {
    const job = queue.shift();
    try {
      await serve(job);
    } catch (e) {
      self.postMessage(job.data.id === undefined ? failure(e) : { id: job.data.id, ...failure(e) });
    }
    if (!spare && !queue.length) makeSpare();
  }
  busy = false;
}

self.onmessage = ({ data }) => {
  // A run still waiting is superseded by this one.
  for (const old of queue.splice(0))
    self.postMessage(old.data.id === undefined ? { superseded: true } : { id: old.data.id, superseded: true });
  queue.push({ data, seq: ++asked });
  if (!busy) serveAll();
};

// A buffer handed over once, at start. The engine's optimised code takes
// it that no buffer has ever been handed over or cut off (as a growing
// WebAssembly memory cuts off its old one) until one is, and then throws
// all such code away, even while it runs: under node, a level-7 model's
// faces read after a level-3 run took 34 to 37 ms where they take 22.
{
  const channel = new MessageChannel();
  channel.port1.postMessage(null, [new ArrayBuffer(8)]);
  channel.port1.close();
}

makeSpare().then(() => self.postMessage({ ready: true }), (e) => self.postMessage(failure(e)));
