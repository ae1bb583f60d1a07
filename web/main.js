// The page: runs facetor's own WebAssembly build in a worker with the two
// arguments the user chose, shows what it printed, offers the file it wrote,
// and shows the model the worker read back from that file's 3DFACE entities.
// The page's own thread only hands over the run and draws, so it answers
// while facetor works.
//
// Its steps are marked for whoever measures it (bench/page.mjs, the
// browser's own tools): the measures "facetor: program", "facetor: faces",
// "facetor: ready" (Generate to the model in the geometry) and "facetor:
// picture" (Generate to the first painted frame).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
// The worker's bundled source, which build.mjs puts in its place.
import workerSource from 'facetor-worker-source';

const $ = (id) => document.getElementById(id);
const workerURL = URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));

// A worker waits with the program compiled, so that a run starts at once;
// each serves one run, and the next one is started once it is done.
let standby = new Worker(workerURL);

function runInWorker(name, level) {
  return new Promise((resolve, reject) => {
    const worker = standby || new Worker(workerURL);
    // The next worker is started once this one's memory is given back.
    const done = () => {
      worker.terminate();
      standby = null;
      setTimeout(() => { standby = standby || new Worker(workerURL); }, 1000);
    };
    worker.onmessage = ({ data }) => {
      done();
      if (data.failed) reject(data.failed);
      else resolve(data);
    };
    worker.onerror = (e) => {
      e.preventDefault();
      done();
      reject(e.message || 'the worker stopped');
    };
    worker.postMessage({ name, level });
  });
}

// ---- The view

let view = null;

// The view's background follows the page's colours, light or dark.
const background = () => getComputedStyle(document.documentElement).getPropertyValue('--view').trim() || '#ffffff';

// Scene, camera, lights, renderer and controls, made once; null where the
// browser has no WebGL. Drawing happens at most once per animation frame.
function makeView() {
  const box = $('view');
  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
  } catch {
    return null;
  }
  const canvas = renderer.domElement;
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setClearColor(background());
  box.prepend(canvas);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', 'No model yet');
  canvas.tabIndex = 0;
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, 4 / 3, 0.5, 5000);
  camera.up.set(0, 0, 1); // DXF's Z, the apex's direction, is up
  camera.position.set(100, -100, 100);
  scene.add(new THREE.HemisphereLight(0xfff4e6, 0x503020, 1.2));
  const sun = new THREE.DirectionalLight(0xffffff, 2.2);
  sun.position.set(-60, -200, 120);
  scene.add(sun);
  // Flat shading takes each face's normal from its own corners, so the
  // geometry needs no normals.
  const material = new THREE.MeshLambertMaterial({ color: 0xd9773a, side: THREE.DoubleSide, flatShading: true });
  const mesh = new THREE.Mesh(new THREE.BufferGeometry(), material);
  scene.add(mesh);
  const controls = new OrbitControls(camera, canvas);

  let pending = false;
  const v = { renderer, scene, camera, mesh, controls, canvas, radius: 0 };
  v.draw = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      renderer.render(scene, camera);
    });
  };
  controls.addEventListener('change', v.draw);
  const resize = () => {
    const { clientWidth: w, clientHeight: h } = box;
    if (w === 0 || h === 0) return;
    if (renderer.getPixelRatio() !== window.devicePixelRatio) renderer.setPixelRatio(window.devicePixelRatio);
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    v.draw();
  };
  new ResizeObserver(resize).observe(box);
  // Another monitor or the browser's zoom changes the canvas's size in
  // device pixels: the picture is made for the new pixel ratio, so that it
  // stays sharp. Where the browser cannot say so, a change of resolution is
  // watched for instead.
  const sharpen = () => {
    if (renderer.getPixelRatio() !== window.devicePixelRatio) resize();
  };
  try {
    new ResizeObserver(sharpen).observe(canvas, { box: 'device-pixel-content-box' });
  } catch {
    const watchRatio = () => {
      matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
        sharpen();
        watchRatio();
      }, { once: true });
    };
    watchRatio();
  }
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    renderer.setClearColor(background());
    v.draw();
  });
  // After a lost context comes back, three.js makes its state anew: the
  // colours and the shaders are given again and the view drawn as it was.
  canvas.addEventListener('webglcontextlost', (e) => e.preventDefault());
  canvas.addEventListener('webglcontextrestored', () => {
    renderer.setClearColor(background());
    material.needsUpdate = true;
    v.draw();
  });
  // The keyboard turns and zooms the model as a drag and the wheel do.
  canvas.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const step = Math.PI / 18;
    const offset = camera.position.clone().sub(controls.target);
    const spherical = new THREE.Spherical().setFromVector3(offset.clone().applyQuaternion(toYUp));
    if (e.key === 'ArrowLeft') spherical.theta -= step;
    else if (e.key === 'ArrowRight') spherical.theta += step;
    else if (e.key === 'ArrowUp') spherical.phi -= step;
    else if (e.key === 'ArrowDown') spherical.phi += step;
    else if (e.key === '+' || e.key === '=' || e.key === 'PageUp') spherical.radius /= 1.15;
    else if (e.key === '-' || e.key === '_' || e.key === 'PageDown') spherical.radius *= 1.15;
    else if (e.key === 'Home') { controls.reset(); v.draw(); e.preventDefault(); return; }
    else return;
    e.preventDefault();
    spherical.phi = Math.min(Math.max(spherical.phi, 0.05), Math.PI - 0.05);
    spherical.radius = Math.min(Math.max(spherical.radius, controls.minDistance), controls.maxDistance);
    offset.setFromSpherical(spherical).applyQuaternion(fromYUp);
    camera.position.copy(controls.target).add(offset);
    controls.update();
  });
  // Shaders are compiled now, not on the first Generate.
  renderer.compile(scene, camera);
  return v;
}
// Spherical coordinates count from +Y; the view's up is +Z.
const toYUp = new THREE.Quaternion().setFromUnitVectors(new THREE.Vector3(0, 0, 1), new THREE.Vector3(0, 1, 0));
const fromYUp = toYUp.clone().invert();

// The camera, looking from the given direction, placed so that the model's
// outline (the corners furthest along each axis) is centred and fills most
// of the picture: the outline is projected, the target moved by how far its
// middle is off centre and the distance scaled by how much it over- or
// under-fills, a few times over, since near parts look larger.
function fit(camera, target, direction, outline, radius) {
  let distance = radius * 3;
  const right = new THREE.Vector3(), up = new THREE.Vector3(), p = new THREE.Vector3();
  for (let round = 0; round < 6; round++) {
    camera.position.copy(target).addScaledVector(direction, distance);
    camera.lookAt(target);
    camera.updateMatrixWorld();
    let left = Infinity, rightmost = -Infinity, bottom = Infinity, top = -Infinity;
    for (const point of outline) {
      p.copy(point).project(camera);
      left = Math.min(left, p.x); rightmost = Math.max(rightmost, p.x);
      bottom = Math.min(bottom, p.y); top = Math.max(top, p.y);
    }
    const halfHeight = distance * Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2);
    right.setFromMatrixColumn(camera.matrixWorld, 0);
    up.setFromMatrixColumn(camera.matrixWorld, 1);
    target.addScaledVector(right, ((left + rightmost) / 2) * halfHeight * camera.aspect)
          .addScaledVector(up, ((bottom + top) / 2) * halfHeight);
    distance *= Math.max((rightmost - left) / 2, (top - bottom) / 2) / 0.82;
  }
  camera.position.copy(target).addScaledVector(direction, distance);
  return distance;
}

// The model in the view, seen three-quarter from above, turned to show two
// of its sides, the whole of it in the picture; that view is the one Reset
// goes back to. Zooming stops where the model would leave the view.
function show(positions, faces, box, level) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(positions.subarray(0, faces * 9), 3));
  const low = new THREE.Vector3(...box.low), high = new THREE.Vector3(...box.high);
  const center = low.clone().add(high).multiplyScalar(0.5);
  const radius = high.clone().sub(low).length() / 2;
  geometry.boundingSphere = new THREE.Sphere(center, radius);
  geometry.boundingBox = new THREE.Box3(low, high);
  view.mesh.geometry.dispose();
  view.mesh.geometry = geometry;
  const c = view.controls, cam = view.camera;
  const outline = [];
  for (let i = 0; i < 18; i += 3) outline.push(new THREE.Vector3(...box.extremes.slice(i, i + 3)));
  const azimuth = THREE.MathUtils.degToRad(-42), elevation = THREE.MathUtils.degToRad(30);
  const direction = new THREE.Vector3(Math.cos(elevation) * Math.cos(azimuth), Math.cos(elevation) * Math.sin(azimuth),
                                      Math.sin(elevation));
  cam.near = radius / 50;
  cam.far = radius * 40;
  cam.updateProjectionMatrix();
  const target = center.clone();
  const distance = fit(cam, target, direction, outline, radius);
  c.target.copy(target);
  c.minDistance = Math.min(distance, radius * 1.1);
  c.maxDistance = distance * 6;
  c.update();
  c.saveState();
  view.canvas.setAttribute('aria-label',
    `A level-${level} Sierpinski tetrahedron of ${faces.toLocaleString('en')} triangular faces, seen from above at an angle`);
  // For whoever inspects the page: the geometry drawn, as read from the
  // file, and the camera and the point it turns round.
  view.canvas.facetorGeometry = geometry;
  view.canvas.facetorCamera = { camera: cam, target: c.target };
  view.draw();
}

function clearModel(message) {
  if (!view) return;
  view.mesh.geometry.dispose();
  view.mesh.geometry = new THREE.BufferGeometry();
  view.canvas.facetorGeometry = null;
  view.canvas.setAttribute('aria-label', 'No model');
  $('view-message').textContent = message;
  $('view-message').hidden = false;
  $('reset').disabled = true;
  view.draw();
}

// ---- The run

function say(message, error = false) {
  $('status').textContent = message;
  $('status').className = error ? 'error' : '';
}

// The program's own reason, from its line on standard error:
// "facetor: NAME: REASON".
function reasonOf(err) {
  const line = err.trim().split('\n').pop() || '';
  const at = line.lastIndexOf(': ');
  return at >= 0 ? line.slice(at + 2) : line.replace(/^facetor: /, '');
}

let running = false;
// The file of the last run, made a download only when asked for.
let file = null, download = null;

async function generate(event) {
  event.preventDefault();
  // A click or Enter during a run is answered, and starts nothing.
  if (running) {
    say(`Still running facetor at level ${$('level').value}…`);
    return;
  }
  running = true;
  const name = $('name').value;
  const level = Number($('level').value);
  $('generate').setAttribute('aria-disabled', 'true');
  $('view').setAttribute('aria-busy', 'true');
  say(`Running facetor at level ${level}…`);
  $('console').textContent = '';
  $('download').hidden = true;
  if (download) URL.revokeObjectURL(download);
  download = null;
  file = null;
  performance.clearMarks();
  performance.clearMeasures();
  const start = performance.mark('facetor: generate').startTime;
  try {
    const run = await runInWorker(name, level);
    performance.measure('facetor: program', { start, duration: run.timings.run });
    performance.measure('facetor: faces', { start: start + run.timings.run, duration: run.timings.read });
    const shown = $('console');
    shown.textContent = run.out + run.err;
    shown.scrollTop = shown.scrollHeight;
    if (run.status !== 0 || run.file === null) {
      const what = run.out.includes('Cannot open output file.') ? `could not create “${name}”`
        : run.out.includes('Cannot write output file.') ? `could not write “${name}”` : 'did not run';
      say(`facetor ${what}: ${reasonOf(run.err)}. What it printed is below.`, true);
      clearModel('No model: facetor wrote no file.');
      return;
    }
    const base = name.split('/').pop();
    file = run.file;
    const a = $('download');
    // A link until it is followed, when it gets its file.
    a.href = '#';
    a.download = base;
    a.textContent = `Download ${base}`;
    a.hidden = false;
    const bytes = run.file.byteLength.toLocaleString('en');
    if (!view) {
      say(`Wrote ${base}: ${bytes} bytes in ${run.timings.run.toFixed(0)} ms.`);
      return;
    }
    say(`Drawing ${run.faces.toLocaleString('en')} faces…`);
    show(run.positions, run.faces, run.box, level);
    performance.measure('facetor: ready', { start });
    $('view-message').hidden = true;
    $('reset').disabled = false;
    // The frame is on screen once the browser has painted it.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      performance.measure('facetor: picture', { start });
      say(`Wrote ${base}: ${bytes} bytes in ${run.timings.run.toFixed(0)} ms.`);
    }));
  } catch (e) {
    say(e === 'memory' ? 'The browser ran out of memory for this level; try a lower one.'
                       : `facetor could not run here: ${e}`, true);
    clearModel('No model: facetor could not run.');
  } finally {
    running = false;
    $('generate').removeAttribute('aria-disabled');
    $('view').removeAttribute('aria-busy');
  }
}

view = makeView();
if (!view) {
  $('view-message').textContent =
    'This browser cannot show 3D (WebGL is off or missing). Generate still writes the file to download.';
}
$('run').addEventListener('submit', generate);
// The link gets its file as it is followed.
$('download').addEventListener('click', () => {
  if (!download && file) download = URL.createObjectURL(new Blob([file], { type: 'application/dxf' }));
  if (download) $('download').href = download;
});
$('reset').addEventListener('click', () => { view.controls.reset(); view.draw(); });
