// The page's worker: runs facetor's own WebAssembly build with the two
// arguments the page sends, and reads the faces of the file it wrote, off
// the page's thread. One worker serves one run: the page makes a fresh one
// for each, so that the program's globals start afresh as they do for
// every process, and ends it after, which frees all its memory.
//
// Out, once the program is compiled and started: { ready: true }, or
//      { failed } where it cannot start.
// In:  { name, level }
// Out: { out, err, status, written, bytes, positions, faces, box, timings,
//      files }, then { file } once the file is a Blob: written is "file",
//      "device" (a name such as /dev/null, which takes the bytes and keeps
//      none) or "none"; bytes the file's length; positions the corners 0 to
//      2 of every 3DFACE as x, y, z floats, handed over without a copy; box
//      the model's bounds; timings the milliseconds of the run and of the
//      reading; files "direct" or "plain", the way the file was grown and
//      read (see below).
import createFacetor from 'facetor-module';

// The in-memory file system grows a file past 1 MiB by an eighth at a
// time, which copies a 13 MB file some twenty times over. Here a file is
// given, at its first write, room for the whole model (a leaf of four faces
// takes some 820 bytes), and doubles from there if that is not enough; and
// the file's own bytes are handed on after the run, not copied. Both use
// the in-memory file system's own members (MEMFS.expandFileStorage, a
// node's contents and usedBytes), which another Emscripten may name or use
// otherwise: they are checked for at start, and where one is missing the
// file system is left as it is and the file read with FS.readFile, which
// gives the same bytes, only slower.
let room = 0;
function growOnce(FS) {
  const MEMFS = FS.filesystems && FS.filesystems.MEMFS;
  if (!MEMFS || !('expandFileStorage' in MEMFS) || typeof MEMFS.expandFileStorage !== 'function'
      || MEMFS.expandFileStorage.length !== 2)
    return false;
  MEMFS.expandFileStorage = (node, wanted) => {
    const had = node.contents ? node.contents.length : 0;
    if (had >= wanted) return;
    const capacity = Math.max(wanted, had * 2, room, 4096);
    const contents = new Uint8Array(capacity);
    if (node.usedBytes > 0) contents.set(node.contents.subarray(0, node.usedBytes), 0);
    node.contents = contents;
  };
  return true;
}

// Names as Linux takes them, for a user who is not root: a part of a name
// (between slashes) over 255 bytes is "File name too long" wherever it is
// looked up or made, which the in-memory file system would otherwise
// accept; and no new name is made in a folder such a user may not write in
// (refusals: the folder, and what a new name there gets, 0 where a name may
// be made). The nearest folder up from where the name would go that is in
// refusals decides. Where the file system has not the two steps every
// lookup and every new name go through, names are left as it takes them.
const NAME_MAX = 255;
const E = { EACCES: 2, EEXIST: 20, ENOENT: 44, ENOSPC: 51, ENXIO: 60, EPERM: 63, ENAMETOOLONG: 37 };
function limitNames(FS, refusals) {
  const { lookupNode, mayCreate } = FS;
  if (typeof lookupNode !== 'function' || typeof mayCreate !== 'function' || typeof FS.ErrnoError !== 'function')
    return;
  const encoder = new TextEncoder();
  const long = (name) => name.length > NAME_MAX / 3 && encoder.encode(name).length > NAME_MAX;
  const refused = (dir) => {
    for (let node = dir, up = 0; node && up < 64; node = node.parent, up++) {
      if (refusals.has(node)) return refusals.get(node);
      if (node.parent === node) break;
    }
    return 0;
  };
  FS.lookupNode = (parent, name) => {
    if (long(name)) throw new FS.ErrnoError(E.ENAMETOOLONG);
    return lookupNode.call(FS, parent, name);
  };
  FS.mayCreate = (dir, name) => {
    if (long(name)) return E.ENAMETOOLONG;
    // A name there already is there; otherwise the folder's refusal
    // comes before its permission bits.
    const own = mayCreate.call(FS, dir, name);
    return own === E.EEXIST ? own : refused(dir) || own;
  };
}

// A folder of the file system, or null where it has none by that name.
function folder(FS, path) {
  try {
    const { node } = FS.lookupPath(path, { follow: true });
    return node && FS.isDir(node.mode) ? node : null;
  } catch {
    return null;
  }
}

// /dev and /proc as a Linux system has them for a user who is not root:
// /dev/null, /dev/zero, /dev/random and /dev/urandom take every byte and
// keep none; a write to /dev/full fails, "No space left on device"; /dev/tty
// is no terminal here ("No such device or address") and /dev/tty1 is
// root's; /dev/shm is open to all, with nothing in it; no new name in /dev
// ("Permission denied"), in /proc (the same) or in a process's folder there
// ("Operation not permitted"). Each step is taken only where the file
// system has what it needs.
function linuxDevices(FS, refusals) {
  if (['registerDevice', 'makedev', 'mkdev', 'unlink'].every((n) => typeof FS[n] === 'function')) {
    const zeros = (stream, buffer, offset, length) => { buffer.fill(0, offset, offset + length); return length; };
    const random = (stream, buffer, offset, length) => {
      for (let at = 0; at < length; at += 65536)
        crypto.getRandomValues(buffer.subarray(offset + at, offset + Math.min(length, at + 65536)));
      return length;
    };
    const swallow = (stream, buffer, offset, length) => length;
    const full = () => { throw new FS.ErrnoError(E.ENOSPC); };
    for (const [name, minor, read, write] of [['zero', 5, zeros, swallow], ['full', 7, zeros, full],
                                              ['random', 8, random, swallow], ['urandom', 9, random, swallow]]) {
      try {
        FS.unlink(`/dev/${name}`);
      } catch { /* not there */ }
      FS.registerDevice(FS.makedev(1, minor), { read, write, llseek: (stream, offset) => offset });
      FS.mkdev(`/dev/${name}`, FS.makedev(1, minor));
    }
  }
  if (typeof FS.mayOpen === 'function') {
    const { mayOpen } = FS;
    let tty = null, tty1 = null;
    try {
      tty = FS.lookupPath('/dev/tty').node;
      tty1 = FS.lookupPath('/dev/tty1').node;
    } catch { /* not made by this Emscripten */ }
    FS.mayOpen = (node, flags) => (node === tty ? E.ENXIO : node === tty1 ? E.EACCES : mayOpen.call(FS, node, flags));
  }
  try {
    FS.rmdir('/dev/shm/tmp');
  } catch { /* not made by this Emscripten */ }
  // The terminals' folder, and init's folder in /proc, which every Linux
  // system has.
  for (const dir of ['/dev/pts', '/proc/1']) {
    try {
      FS.mkdir(dir);
    } catch { /* there already */ }
  }
  // The descriptors' folder: its entries are the open streams by number,
  // each the very file its stream is open on, and it answers a stat as
  // any folder does; a new name there is "No such file or directory", as
  // only the kernel makes them. /dev/fd, /dev/stdin, /dev/stdout and
  // /dev/stderr lead there, so that a name of standard output is written
  // as standard output is. Standard input, output and error were opened by
  // their names in /dev, and their streams go by those names: each is its
  // device's until the streams are open, then leads to its number.
  const fd = folder(FS, '/proc/self/fd');
  if (fd && fd.node_ops && ['getStream', 'symlink'].every((n) => typeof FS[n] === 'function')) {
    fd.mode = (fd.mode & ~0o7777) | 0o500;
    const made = new Date();
    fd.node_ops = {
      lookup: (parent, name) => {
        const stream = /^(0|[1-9][0-9]{0,4})$/.test(name) ? FS.getStream(Number(name)) : null;
        if (!stream || !stream.node) throw new FS.ErrnoError(E.ENOENT);
        return stream.node;
      },
      getattr: (node) => ({ dev: 0x70726f63, ino: node.id, mode: node.mode, nlink: 2, uid: 0, gid: 0, rdev: 0,
                            size: 0, atime: made, mtime: made, ctime: made, blksize: 4096, blocks: 0 }),
    };
    refusals.set(fd, E.ENOENT);
    for (const [name, number] of [['stdin', 0], ['stdout', 1], ['stderr', 2]]) {
      if (!FS.getStream(number)) continue;
      try {
        FS.unlink(`/dev/${name}`);
      } catch { /* not there */ }
      FS.symlink(`/proc/self/fd/${number}`, `/dev/${name}`);
    }
    FS.symlink('/proc/self/fd', '/dev/fd');
  }
  for (const [path, refusal] of [['/dev', E.EACCES], ['/proc', E.EACCES], ['/proc/self', E.EPERM],
                                 ['/proc/1', E.EPERM]]) {
    const node = folder(FS, path);
    if (node) refusals.set(node, refusal);
  }
}

// The folders of a Linux system that a user who is not root may not make a
// name in, the root among them ("Permission denied"), and those anyone may
// write in. The program's own folder has a name no Linux system's has.
const SYSTEM = ['/', '/bin', '/boot', '/etc', '/home', '/lib', '/media', '/mnt', '/opt', '/root', '/run', '/sbin',
                '/srv', '/sys', '/usr', '/var'];
const OPEN_TO_ALL = ['/tmp', '/var/tmp', '/dev/shm'];
const HOME = '/facetor-page';

// The program, compiled and started while the worker waits for its run, in
// a folder of its own that holds nothing, as a program started in an empty
// directory; and what it writes to standard output and standard error.
const out = [], err = [];
let exited = null, direct = false;
const program = createFacetor({
  preRun: [(m) => {
    const { FS } = m;
    direct = growOnce(FS);
    // The home folder Emscripten makes is no Linux system's.
    try {
      FS.rmdir('/home/web_user');
    } catch { /* not made by this Emscripten */ }
    for (const dir of [...SYSTEM, ...OPEN_TO_ALL, HOME]) {
      try {
        FS.mkdir(dir);
      } catch { /* there already */ }
    }
    FS.chdir(HOME);
    FS.init(null, (c) => c !== null && out.push(c), (c) => c !== null && err.push(c));
    // Made last: the steps before make names where a user may not.
    const refusals = new Map();
    for (const [dirs, refusal] of [[SYSTEM, E.EACCES], [[...OPEN_TO_ALL, HOME], 0]]) {
      for (const dir of dirs) {
        const node = folder(FS, dir);
        if (node) refusals.set(node, refusal);
      }
    }
    linuxDevices(FS, refusals);
    limitNames(FS, refusals);
  }],
  onExit: (code) => { exited = code; },
});

// The C library compiled in (musl) words some reasons otherwise than the
// GNU C library of a Linux system; the reasons on standard error are given
// in the words the program prints there.
const GNU_WORDS = {
  'Filename too long': 'File name too long',
  'Symbolic link loop': 'Too many levels of symbolic links',
  'I/O error': 'Input/output error',
  'No file descriptors available': 'Too many open files',
  'Out of memory': 'Cannot allocate memory',
  'Resource busy': 'Device or resource busy',
  'Invalid seek': 'Illegal seek',
  'Cross-device link': 'Invalid cross-device link',
  'Quota exceeded': 'Disk quota exceeded',
  'Not a tty': 'Inappropriate ioctl for device',
  'Value too large for data type': 'Value too large for defined data type',
  'Not supported': 'Operation not supported',
  'Illegal byte sequence': 'Invalid or incomplete multibyte or wide character',
};
const gnuWords = (text) => text.replace(/: ([^:\n]+)$/gm, (line, reason) =>
  (Object.prototype.hasOwnProperty.call(GNU_WORDS, reason) ? `: ${GNU_WORDS[reason]}` : line));

// Whether name is a device before the run: a run makes no device, and the
// names of the descriptors lead nowhere once the program has ended and
// closed them.
function device(FS, name) {
  try {
    return FS.isChrdev(FS.lookupPath(name, { follow: true }).node.mode);
  } catch {
    return false;
  }
}

// The file the program wrote under name, as bytes: the file system's own,
// a view of the file's length on them, where it can; null if it wrote none
// (after a failure the name is as it was, which here is nothing).
function written(FS, name, wasDevice) {
  if (wasDevice) return { written: 'device', file: null };
  let node;
  try {
    node = FS.lookupPath(name, { follow: true }).node;
  } catch {
    return { written: 'none', file: null };
  }
  if (!FS.isFile(node.mode)) return { written: FS.isChrdev(node.mode) ? 'device' : 'none', file: null };
  if (direct && node.contents instanceof Uint8Array && typeof node.usedBytes === 'number') {
    const file = node.contents.subarray(0, node.usedBytes);
    node.contents = null;
    node.usedBytes = 0;
    return { written: 'file', file };
  }
  return { written: 'file', file: FS.readFile(name) };
}

async function runFacetor(name, level) {
  const module = await program;
  room = 820 * 4 ** level + 4096;
  const wasDevice = device(module.FS, name);
  let status;
  try {
    status = module.callMain([name, String(level)]);
  } catch (e) {
    if (!e || e.name !== 'ExitStatus') throw e;
    status = e.status;
  }
  if (exited !== null) status = exited;
  const found = status === 0 ? written(module.FS, name, wasDevice) : { written: 'none', file: null };
  const text = new TextDecoder();
  return { out: text.decode(new Uint8Array(out)), err: gnuWords(text.decode(new Uint8Array(err))), status, ...found };
}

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
// 2^k towards its corner 0, which is looked at for each run.
function lighter(positions, faces, level, lightLevel) {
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
      if (!(off <= edge * 1e-6 / (shrink * shrink))) return null;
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

// The faces turned so that each one's corners go counter-clockwise seen
// from outside its tetrahedron, which is the front that STL, OBJ and glTF
// readers take (a slicer reads a face's normal from it). The file gives each
// tetrahedron's four faces one after another, with its corners in an order
// of their own: a face whose corners turn the other way round its
// tetrahedron's centre has its last two swapped.
function outward(positions, faces) {
  const out = positions.slice(0, faces * 9);
  for (let t = 0; t + 4 <= faces; t += 4) {
    const centre = [0, 0, 0];
    for (let i = 0; i < 36; i++) centre[i % 3] += out[t * 9 + i] / 12;
    for (let p = t * 9; p < (t + 4) * 9; p += 9) {
      const u = [0, 1, 2].map((a) => out[p + 3 + a] - out[p + a]);
      const v = [0, 1, 2].map((a) => out[p + 6 + a] - out[p + a]);
      const n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
      if (n[0] * (out[p] - centre[0]) + n[1] * (out[p + 1] - centre[1]) + n[2] * (out[p + 2] - centre[2]) < 0)
        for (let a = 0; a < 3; a++) [out[p + 3 + a], out[p + 6 + a]] = [out[p + 6 + a], out[p + 3 + a]];
    }
  }
  return out;
}

// The model in the forms other programs take, made from the faces read
// from the file (corners as 32-bit floats, as the view has them), each a
// Blob: binary STL, the 3D printers' format, in the file's own axes (Z up,
// as printers take it); OBJ and glTF binary (.glb) with Y up, as their
// readers take it (the file's X, Z, -Y). Written here rather than with
// three.js's exporters, which would need three.js in the worker as well or
// the page's thread for some 200 ms at level 7.
function forms(positions, faces, level) {
  positions = outward(positions, faces);
  const corners = faces * 3;
  const name = `facetor: a level-${level} Sierpinski tetrahedron of ${faces} faces`;

  // STL: an 80-byte header (not starting "solid", which would mark a text
  // file), the count of triangles, then each one's normal, three corners
  // and two bytes of nothing.
  const stl = new DataView(new ArrayBuffer(84 + faces * 50));
  const header = new TextEncoder().encode(name.slice(0, 80));
  new Uint8Array(stl.buffer).fill(32, 0, 80).set(header);
  stl.setUint32(80, faces, true);
  for (let f = 0, at = 84; f < faces; f++, at += 50) {
    const p = f * 9;
    const ux = positions[p + 3] - positions[p], uy = positions[p + 4] - positions[p + 1], uz = positions[p + 5] - positions[p + 2];
    const vx = positions[p + 6] - positions[p], vy = positions[p + 7] - positions[p + 1], vz = positions[p + 8] - positions[p + 2];
    let nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const length = Math.hypot(nx, ny, nz) || 1;
    nx /= length; ny /= length; nz /= length;
    stl.setFloat32(at, nx, true);
    stl.setFloat32(at + 4, ny, true);
    stl.setFloat32(at + 8, nz, true);
    for (let i = 0; i < 9; i++) stl.setFloat32(at + 12 + i * 4, positions[p + i], true);
    stl.setUint16(at + 48, 0, true);
  }

  // Y up: the file's X, Z and -Y.
  const up = new Float32Array(corners * 3);
  for (let c = 0; c < corners; c++) {
    up[c * 3] = positions[c * 3];
    up[c * 3 + 1] = positions[c * 3 + 2];
    up[c * 3 + 2] = -positions[c * 3 + 1];
  }

  // OBJ: a vertex for every corner, six decimals as in the file, and a face
  // for every three, numbered from 1. Its text is written as bytes, digit
  // by digit, straight into one array: for a level-7 model, strings for its
  // quarter of a million lines would take the worker some 600 ms and tens
  // of megabytes.
  const obj = new Uint8Array(name.length + 32 + corners * 42 + faces * 28);
  let at = 0;
  const ascii = (text) => {
    for (let i = 0; i < text.length; i++) obj[at++] = text.charCodeAt(i);
  };
  const digits = new Uint8Array(16);
  const whole = (n) => {
    let d = 0;
    do {
      digits[d++] = 48 + (n % 10);
      n = Math.floor(n / 10);
    } while (n > 0);
    while (d > 0) obj[at++] = digits[--d];
  };
  const decimal = (v) => {
    const n = Math.round(Math.abs(v) * 1e6);
    if (v < 0 && n !== 0) obj[at++] = 45; // "-"
    whole(Math.floor(n / 1e6));
    obj[at++] = 46; // "."
    for (let f = n % 1e6, scale = 1e5; scale >= 1; scale /= 10) {
      obj[at++] = 48 + Math.floor(f / scale);
      f %= scale;
    }
  };
  ascii(`# ${name}\no sierpinski\n`);
  for (let c = 0; c < corners; c++) {
    ascii('v');
    for (let a = 0; a < 3; a++) {
      obj[at++] = 32;
      decimal(up[c * 3 + a]);
    }
    obj[at++] = 10;
  }
  for (let f = 0; f < faces; f++) {
    ascii('f');
    for (let c = 1; c <= 3; c++) {
      obj[at++] = 32;
      whole(f * 3 + c);
    }
    obj[at++] = 10;
  }

  // glTF binary: a JSON chunk and a binary chunk, each padded to four
  // bytes; one mesh of triangles with no normals, for which a reader makes
  // the faces' own (flat), and the orange the view shows.
  const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < up.length; i++) {
    const a = i % 3;
    if (up[i] < low[a]) low[a] = up[i];
    if (up[i] > high[a]) high[a] = up[i];
  }
  const bytes = up.byteLength;
  const json = JSON.stringify({
    asset: { version: '2.0', generator: 'facetor.html' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0, name: 'sierpinski' }],
    meshes: [{ name, primitives: [{ attributes: { POSITION: 0 }, mode: 4, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [0.69, 0.184, 0.042, 1], metallicFactor: 0, roughnessFactor: 0.8 },
                  doubleSided: true }],
    buffers: [{ byteLength: bytes }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: bytes, target: 34962 }],
    accessors: [{ bufferView: 0, componentType: 5126, count: corners, type: 'VEC3', min: low, max: high }],
  });
  const text = new TextEncoder().encode(json);
  const jsonLength = Math.ceil(text.length / 4) * 4;
  const glb = new Uint8Array(12 + 8 + jsonLength + 8 + bytes);
  const g = new DataView(glb.buffer);
  g.setUint32(0, 0x46546c67, true); // "glTF"
  g.setUint32(4, 2, true);
  g.setUint32(8, glb.length, true);
  g.setUint32(12, jsonLength, true);
  g.setUint32(16, 0x4e4f534a, true); // "JSON"
  glb.fill(32, 20, 20 + jsonLength).set(text, 20);
  g.setUint32(20 + jsonLength, bytes, true);
  g.setUint32(24 + jsonLength, 0x004e4942, true); // "BIN"
  glb.set(new Uint8Array(up.buffer), 28 + jsonLength);

  return {
    stl: new Blob([stl.buffer], { type: 'model/stl' }),
    obj: new Blob([obj.subarray(0, at)], { type: 'model/obj' }),
    glb: new Blob([glb], { type: 'model/gltf-binary' }),
  };
}

const failure = (e) => {
  const memory = e instanceof RangeError || /memory/i.test(String(e && e.message));
  return { failed: memory ? 'memory' : String(e && e.message ? e.message : e) };
};

program.then(() => self.postMessage({ ready: true }), (e) => self.postMessage(failure(e)));

self.onmessage = async ({ data: { name, level, lightLevel } }) => {
  try {
    const started = performance.now();
    const { file, ...run } = await runFacetor(name, level);
    const ran = performance.now();
    const result = { ...run, bytes: 0, positions: null, faces: 0, box: null,
                     timings: { run: ran - started, read: 0 }, files: direct ? 'direct' : 'plain' };
    if (!file) {
      self.postMessage(result);
      return;
    }
    const read = readFaces(file, 4 ** (level + 1));
    Object.assign(result, { bytes: file.length, positions: read.positions, faces: read.faces, box: read.box });
    result.timings.read = performance.now() - ran;
    // The lighter model and the other forms are made after the model has
    // gone, from a copy of its faces (a copy is a millisecond).
    const faces = read.positions.slice(0, read.faces * 9);
    self.postMessage(result, [read.positions.buffer]);
    const light = lighter(faces, read.faces, level, lightLevel);
    if (light) self.postMessage({ light }, [light.buffer]);
    // The file as the page offers it: a Blob, made here, off the page's
    // thread, once the model is on its way.
    self.postMessage({ file: new Blob([file], { type: 'application/dxf' }) });
    // The other forms, last; without them where they cannot be made.
    let made = null;
    try {
      made = forms(faces, read.faces, level);
    } catch { /* offered without them */ }
    self.postMessage({ forms: made });
  } catch (e) {
    self.postMessage(failure(e));
  }
};
