// The page: runs facetor's own WebAssembly build with the two arguments the
// user chose, shows what it printed, offers the file it wrote, and shows the
// model read back from that file's 3DFACE entities.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
// facetor's own build for the page, which build.mjs puts in its place.
import createFacetor from 'facetor-module';

const $ = (id) => document.getElementById(id);
const text = new TextDecoder();

// One run of the program, in a module instance of its own: its globals start
// afresh, as they do for every process. Returns the console text, standard
// error, exit status and the file's bytes (null if it wrote none).
async function runFacetor(name, level) {
  const out = [], err = [];
  let status = 0;
  const module = await createFacetor({
    preRun: [(m) => m.FS.init(null, (c) => c !== null && out.push(c), (c) => c !== null && err.push(c))],
    onExit: (code) => { status = code; },
  });
  try {
    status = module.callMain([name, String(level)]);
  } catch (e) {
    if (!e || e.name !== 'ExitStatus') throw e;
    status = e.status;
  }
  let file = null;
  try {
    file = module.FS.readFile(name);
  } catch {
    // No file: the program said why on its console.
  }
  return { out: text.decode(new Uint8Array(out)), err: text.decode(new Uint8Array(err)), status, file };
}

// The triangles of a DXF file's 3DFACE entities: the first three corners of
// each, as x, y, z (DXF groups 10/20/30, 11/21/31, 12/22/32). The file is
// read as bytes, line pair by line pair (group code, then value), without
// turning 13 MB into a string first.
function readFaces(bytes) {
  const n = bytes.length;
  let at = 0;
  // The next line, as [start, end) without its CR LF.
  const line = () => {
    const start = at;
    while (at < n && bytes[at] !== 10) at++;
    const end = at > start && bytes[at - 1] === 13 ? at - 1 : at;
    at++;
    return [start, end];
  };
  const integer = ([s, e]) => {
    let v = 0;
    for (let i = s; i < e; i++) if (bytes[i] >= 48 && bytes[i] <= 57) v = v * 10 + bytes[i] - 48;
    return v;
  };
  // A "%f" value, digits read straight from the bytes; near enough for a
  // picture, which holds single precision.
  const number = ([s, e]) => {
    let i = s, sign = 1, whole = 0, frac = 0, scale = 1;
    if (bytes[i] === 45) { sign = -1; i++; }
    for (; i < e && bytes[i] !== 46; i++) whole = whole * 10 + bytes[i] - 48;
    for (i++; i < e; i++) { frac = frac * 10 + bytes[i] - 48; scale *= 10; }
    return sign * (whole + frac / scale);
  };
  const is3dface = ([s, e]) => e - s === 6 && bytes[s] === 51 && bytes[s + 1] === 68 && bytes[s + 2] === 70;
  const corners = [];
  let face = null;
  while (at < n) {
    const code = integer(line());
    const value = line();
    if (code === 0) {
      if (face) corners.push(...face);
      face = is3dface(value) ? new Array(9).fill(0) : null;
    } else if (face && code >= 10 && code < 40 && code % 10 < 3) {
      face[(code % 10) * 3 + Math.floor(code / 10) - 1] = number(value);
    }
  }
  return new Float32Array(corners);
}

let view = null;

// Scene, camera, lights, renderer and controls, made once; null where the
// browser has no WebGL.
function makeView() {
  const box = $('view');
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  } catch {
    return null;
  }
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setClearColor(0xffffff);
  box.prepend(renderer.domElement);
  renderer.domElement.setAttribute('aria-label', 'The model; drag to rotate, scroll or pinch to zoom');
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, 4 / 3, 1, 2000);
  camera.up.set(0, 0, 1); // DXF's Z, the apex's direction, is up
  scene.add(new THREE.HemisphereLight(0xfff4e6, 0x503020, 1.2));
  const sun = new THREE.DirectionalLight(0xffffff, 2.2);
  sun.position.set(-60, -200, 120);
  scene.add(sun);
  const material = new THREE.MeshLambertMaterial({ color: 0xd9773a, side: THREE.DoubleSide, flatShading: true });
  const mesh = new THREE.Mesh(new THREE.BufferGeometry(), material);
  scene.add(mesh);
  const controls = new OrbitControls(camera, renderer.domElement);
  const draw = () => renderer.render(scene, camera);
  controls.addEventListener('change', draw);
  const resize = () => {
    const { clientWidth: w, clientHeight: h } = box;
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    draw();
  };
  new ResizeObserver(resize).observe(box);
  return { renderer, scene, camera, mesh, controls, draw, resize };
}

// The model in the view, seen from the front and a little above, the whole
// of it in the picture; that view is the one Reset goes back to.
function show(triangles) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(triangles, 3));
  geometry.computeVertexNormals();
  geometry.computeBoundingSphere();
  view.mesh.geometry.dispose();
  view.mesh.geometry = geometry;
  const { center, radius } = geometry.boundingSphere;
  view.controls.target.copy(center);
  view.camera.position.set(center.x + 1.6 * radius, center.y - 2.9 * radius, center.z + 0.9 * radius);
  view.controls.update();
  view.controls.saveState();
  view.resize();
}

function say(message, error = false) {
  $('status').textContent = message;
  $('status').className = error ? 'error' : '';
}

let download = null;

async function generate(event) {
  event.preventDefault();
  const name = $('name').value;
  const level = Number($('level').value);
  $('generate').disabled = true;
  say('Generating…');
  $('console').textContent = '';
  $('download').hidden = true;
  // Let the page show that before the run takes the thread.
  await new Promise((resolve) => setTimeout(resolve, 0));
  try {
    const started = performance.now();
    const run = await runFacetor(name, level);
    const took = performance.now() - started;
    // How long each step took, for the benchmark to read.
    window.facetorTimings = { generate: took };
    $('console').textContent = run.out + run.err;
    if (run.status !== 0 || run.file === null) {
      say(`facetor did not write the file (exit status ${run.status}); what it said is below.`, true);
      return;
    }
    if (download) URL.revokeObjectURL(download);
    download = URL.createObjectURL(new Blob([run.file], { type: 'application/dxf' }));
    const a = $('download');
    a.href = download;
    a.download = name.split('/').pop();
    a.textContent = `Download ${a.download}`;
    a.hidden = false;
    say(`Wrote ${a.download}: ${run.file.length.toLocaleString('en')} bytes in ${took.toFixed(0)} ms.`);
    if (view) {
      const read = performance.now();
      const triangles = readFaces(run.file);
      window.facetorTimings.faces = performance.now() - read;
      const drawn = performance.now();
      show(triangles);
      $('view-message').hidden = true;
      $('reset').disabled = false;
      // The frame is on screen once the browser has painted it.
      requestAnimationFrame(() => requestAnimationFrame(() => {
        window.facetorTimings.frame = performance.now() - drawn;
        window.facetorTimings.total = performance.now() - started;
      }));
    }
  } catch (e) {
    const memory = e instanceof RangeError || /memory/i.test(String(e && e.message));
    say(memory ? 'The browser ran out of memory for this level; try a lower one.'
               : `facetor could not run here: ${e && e.message ? e.message : e}`, true);
  } finally {
    $('generate').disabled = false;
  }
}

view = makeView();
if (!view) {
  $('view-message').textContent =
    'This browser cannot show 3D (WebGL is off or missing). Generate still writes the file to download.';
}
$('run').addEventListener('submit', generate);
$('reset').addEventListener('click', () => { view.controls.reset(); view.draw(); });
