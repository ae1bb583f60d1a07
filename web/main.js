// The page: runs facetor's own WebAssembly build in a worker with the two
// arguments the user chose (on opening, those of the form or the page's
// address), shows what it printed, offers the file it wrote and the same
// faces as STL, OBJ and glTF, and shows the model the worker read back from
// that file's 3DFACE entities.
// The page's own thread only hands over the run and draws, so it answers
// while facetor works.
//
// Its steps are marked for whoever measures it (bench/page.mjs, the
// browser's own tools): the measures "facetor: program" (its detail says how
// the worker's file system was used), "facetor: faces", "facetor: ready"
// (Generate to the model in the geometry) and "facetor: picture" (Generate
// to the first painted frame).
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
// The worker's bundled source, which build.mjs puts in its place.
import workerSource from 'facetor-worker-source';

const $ = (id) => document.getElementById(id);

// Thousands grouped with commas, as "65,536": the browser's own number
// formatting costs some 50 ms the first time it is used.
const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

// A file's size as the level list gives it: bytes, kB or MB (of 1,000),
// with one decimal.
const sized = (n) => (n < 1000 ? `${grouped(n)} bytes` : n < 1e6 ? `${(n / 1e3).toFixed(1)} kB` : `${(n / 1e6).toFixed(1)} MB`);

// ---- The workers

// One worker serves one run. A worker waits with the program compiled
// (the standby), so that a run starts at once; the next one is made once
// the page is idle again. At most one runs and one waits, however fast the
// clicks: a new run ends the one before.
const START_WAIT = 5000;
let workerURL = null, standby = null, running = null;

// A worker, and its word that it started: started settles with its ready
// message, or fails with why it cannot start (a policy that forbids it, a
// script that fails, no Worker in this browser).
function makeWorker() {
  const w = { worker: null, onresult: null, onfailure: null };
  w.started = new Promise((resolve, reject) => {
    try {
      workerURL = workerURL || URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' }));
      w.worker = new Worker(workerURL);
    } catch (e) {
      reject(typeof Worker === 'undefined' ? 'this browser has no workers' : `the browser refused its worker (${e.message || e})`);
      return;
    }
    w.worker.onmessage = ({ data }) => {
      if (data.ready) resolve();
      else if (data.failed && !w.onfailure) reject(data.failed);
      else if (data.failed) w.onfailure(data.failed);
      else if (w.onresult) w.onresult(data);
    };
    const fail = (why) => {
      reject(why);
      if (w.onfailure) w.onfailure(why);
    };
    w.worker.onerror = (e) => {
      e.preventDefault();
      fail(e.message ? `its worker stopped: ${e.message}` : 'the browser stopped its worker (a policy of this page may forbid workers)');
    };
    w.worker.onmessageerror = () => fail('its worker sent what the page cannot read');
  });
  // Said where a run waits for it.
  w.started.catch(() => { w.failed = true; });
  return w;
}

function end(w) {
  if (w && w.worker) w.worker.terminate();
}

// The standby, made where there is none; a worker that could not start is
// not kept, so that the next run tries a fresh one.
function makeStandby() {
  if (!standby && !running) standby = makeWorker();
}

const superseded = Symbol('superseded');

// Runs facetor in a worker: onmodel gets the run (its console text, its
// model), onlight the lighter model where there is one, onfile the file's
// Blob, and onforms the model's other forms (null where they could not be
// made), after them. Resolves once the worker is
// done, rejects with why it could not run, or with superseded where a newer
// run ended this one.
function runInWorker(name, level, onmodel, onlight, onfile, onforms) {
  if (running) {
    end(running.w);
    running.cancel();
  }
  let w = standby;
  standby = null;
  if (!w || w.failed) {
    end(w);
    w = makeWorker();
  }
  return new Promise((resolve, reject) => {
    const mine = { w };
    running = mine;
    const finish = (how, value) => {
      clearTimeout(mine.timer);
      if (running === mine) running = null;
      end(w);
      how(value);
    };
    mine.cancel = () => finish(reject, superseded);
    w.onfailure = (why) => finish(reject, why);
    w.onresult = (data) => {
      if (data.forms !== undefined) {
        onforms(data.forms);
        finish(resolve);
        return;
      }
      if (data.file) {
        onfile(data.file);
        return;
      }
      if (data.light) {
        onlight(data.light);
        return;
      }
      onmodel(data);
      if (data.written !== 'file') finish(resolve);
    };
    mine.timer = setTimeout(() => finish(reject, `its worker gave no word in ${START_WAIT / 1000} seconds`), START_WAIT);
    w.started.then(() => {
      clearTimeout(mine.timer);
      if (running === mine) w.worker.postMessage({ name, level, lightLevel: LIGHT_LEVEL });
    }, (why) => finish(reject, why));
  });
}

// ---- The view

let view = null;

// The view's background follows the page's colours, light or dark.
const background = () => getComputedStyle(document.documentElement).getPropertyValue('--view').trim() || '#ffffff';

// Software rendering (a browser without a GPU) spends most of a frame's
// time on anti-aliasing, whose cost grows with the faces drawn, and the
// rest on the faces themselves: a level-7 model cannot be drawn as often as
// a hand moves it. So while the view moves (a drag, a pinch, the wheel, a
// key, a zoom button) each frame is drawn without anti-aliasing, at a pixel
// ratio a little lower than the screen's and at most 2, into a picture of
// its own that is then laid over the whole canvas, and of a model above
// level LIGHT_LEVEL the same shape at that level is drawn (its 4,096 faces
// take a few milliseconds); once the view has been still for a moment the
// canvas is drawn again as before: the model itself, anti-aliased, at the
// screen's pixel ratio.
const MOVING_SCALE = 0.75, STILL_AFTER = 150, LIGHT_LEVEL = 5;
const movingRatio = () => Math.min(window.devicePixelRatio, 2) * MOVING_SCALE;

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
  canvas.setAttribute('aria-describedby', 'keys');
  canvas.tabIndex = 0;
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, 4 / 3, 0.5, 5000);
  camera.up.set(0, 0, 1); // DXF's Z, the apex's direction, is up
  camera.position.set(100, -100, 100);
  // Every face of the model faces one of four ways: the base down, and
  // three sides, each a third of the way up. The lights give each way a
  // tone of its own, wherever the model is seen from, so that the smallest
  // tetrahedra read as such: a warm sky above and a lit ground below (the
  // base), a key light on the side seen on the left in the first view
  // (the brighter of the two seen), and a cool light, low, on the one seen
  // on the right, which leaves the third side to the sky alone.
  const sky = new THREE.HemisphereLight(0xfff4e6, 0xb0a090, 0.9);
  sky.position.set(0, 0, 1);
  scene.add(sky);
  for (const [x, y, z, colour, intensity] of [[0.3, -1, 1.1, 0xffffff, 2.8], [1, 0.5, 0.15, 0xaaccff, 0.9]]) {
    const light = new THREE.DirectionalLight(colour, intensity);
    light.position.set(x, y, z);
    scene.add(light);
  }
  // Flat shading takes each face's normal from its own corners, so the
  // geometry needs no normals.
  const material = new THREE.MeshLambertMaterial({ color: 0xd9773a, side: THREE.DoubleSide, flatShading: true });
  const mesh = new THREE.Mesh(new THREE.BufferGeometry(), material);
  scene.add(mesh);
  // The model drawn while the view moves, where there is one.
  const light = new THREE.Mesh(new THREE.BufferGeometry(), material);
  light.visible = false;
  scene.add(light);
  // The wheel zooms the view until the zoom's limit that way, and then
  // scrolls the page, as it does where there is no model: it is kept from
  // the controls (which would take it), before they see it.
  box.addEventListener('wheel', (e) => {
    const distance = camera.position.distanceTo(controls.target);
    const shown = mesh.geometry.attributes.position !== undefined;
    if (!shown || (e.deltaY < 0 && distance <= controls.minDistance * (1 + 1e-6))
        || (e.deltaY > 0 && distance >= controls.maxDistance * (1 - 1e-6)))
      e.stopPropagation();
  }, { capture: true });
  const controls = new OrbitControls(camera, canvas);
  // The model turns and zooms round a point that a right drag, a Shift
  // drag, two fingers or Shift and the arrow keys move; that point stays
  // within the model's bounding sphere (the controls' cursor and target
  // radius, set with each model), so that the model cannot be lost.

  // The moving picture, and the one rectangle that lays it over the canvas.
  const quick = new THREE.WebGLRenderTarget(1, 1);
  const copy = new THREE.Scene();
  copy.add(new THREE.Mesh(new THREE.PlaneGeometry(2, 2),
                          new THREE.MeshBasicMaterial({ map: quick.texture, depthTest: false, depthWrite: false,
                                                        toneMapped: false })));
  const flat = new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1);

  let pending = false, moving = false, still = 0;
  const v = { renderer, scene, camera, mesh, light, controls, canvas, lost: false, described: 'No model yet' };
  v.render = () => {
    const lighter = moving && light.geometry.attributes.position !== undefined;
    mesh.visible = !lighter;
    light.visible = lighter;
    if (!moving) {
      renderer.render(scene, camera);
      return;
    }
    const w = Math.max(1, Math.round(box.clientWidth * movingRatio()));
    const h = Math.max(1, Math.round(box.clientHeight * movingRatio()));
    if (quick.width !== w || quick.height !== h) quick.setSize(w, h);
    renderer.setRenderTarget(quick);
    renderer.render(scene, camera);
    renderer.setRenderTarget(null);
    renderer.render(copy, flat);
  };
  // Both ways of drawing, once, for the warm-up.
  v.warm = () => {
    const was = moving;
    moving = !was;
    v.render();
    moving = was;
    v.render();
  };
  v.draw = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      v.render();
    });
  };
  controls.addEventListener('change', v.draw);
  controls.addEventListener('change', () => zoomLimits());
  // The camera's near and far planes hold the model's bounding sphere, and
  // no more, wherever the camera is, so that the depth buffer's precision
  // goes to the model, close up or far away; inside the sphere the near
  // plane is a twentieth of the way to the point the camera turns round.
  v.clip = () => {
    const sphere = mesh.geometry.boundingSphere;
    if (!sphere) return;
    const d = camera.position.distanceTo(sphere.center), r = sphere.radius * 1.02;
    camera.near = Math.max(d - r, camera.position.distanceTo(controls.target) / 20);
    camera.far = d + r;
    camera.updateProjectionMatrix();
  };
  controls.addEventListener('change', v.clip);
  controls.addEventListener('change', () => v.follow());
  // A move starts, and ends: the view is drawn still once no other move
  // has started for STILL_AFTER. A key or a button is a move of its own
  // that ends at once, so that held keys and quick clicks are drawn as a
  // drag is.
  const started = () => {
    clearTimeout(still);
    moving = true;
  };
  const ended = () => {
    clearTimeout(still);
    still = setTimeout(() => {
      moving = false;
      v.draw();
    }, STILL_AFTER);
  };
  controls.addEventListener('start', started);
  controls.addEventListener('end', ended);
  // A new model, or the first view again, is drawn still at once.
  v.settle = () => {
    clearTimeout(still);
    moving = false;
  };
  v.reset = () => {
    v.settle();
    controls.reset();
    v.draw();
  };
  const setSize = () => {
    const { clientWidth: w, clientHeight: h } = box;
    if (w === 0 || h === 0) return false;
    renderer.setPixelRatio(window.devicePixelRatio);
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
    return true;
  };
  const resize = () => { if (setSize()) v.draw(); };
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
  // A lost context mostly comes back, when three.js makes its state anew:
  // the colours and the shaders are given again and the view drawn as it
  // was. One that has not come back after a while is gone for good (the
  // browser has given up on WebGL for this page): the view says so.
  let gone = 0;
  v.label = (text) => {
    v.model = null;
    v.described = text;
    if (!v.lost) canvas.setAttribute('aria-label', text);
  };
  // The label of a model says where it is seen from, as the camera moves:
  // from above or below where the camera is more than 20 degrees over or
  // under the point it turns round, from the side between.
  v.follow = () => {
    if (!v.model) return;
    const offset = camera.position.clone().sub(controls.target);
    const elevation = THREE.MathUtils.radToDeg(Math.asin(Math.max(-1, Math.min(1, offset.z / offset.length()))));
    const seen = elevation > 20 ? 'seen from above' : elevation < -20 ? 'seen from below' : 'seen from the side';
    if (seen === v.seen) return;
    v.seen = seen;
    v.described = `${v.model}, ${seen}`;
    if (!v.lost) canvas.setAttribute('aria-label', v.described);
  };
  canvas.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    v.lost = true;
    canvas.setAttribute('aria-label', 'No picture: the browser has taken the 3D view away for now');
    clearTimeout(gone);
    gone = setTimeout(() => {
      canvas.setAttribute('aria-label', 'No picture: the browser stopped the 3D view');
      message('The browser stopped the 3D view (WebGL was lost) and has not given it back. Generate still '
              + 'writes the file to download; reload the page to see the model again.');
    }, 2000);
  });
  canvas.addEventListener('webglcontextrestored', () => {
    clearTimeout(gone);
    v.lost = false;
    canvas.setAttribute('aria-label', v.described);
    // A run that ended while the view was lost is shown now.
    const waiting = v.waiting;
    v.waiting = null;
    if (waiting) {
      delete $('view-message').dataset.lost;
      renderer.setClearColor(background());
      material.needsUpdate = true;
      waiting();
      return;
    }
    if (v.mesh.geometry.attributes.position) $('view-message').hidden = true;
    else if ($('view-message').dataset.lost) message('Press Generate to see the model.');
    delete $('view-message').dataset.lost;
    renderer.setClearColor(background());
    material.needsUpdate = true;
    v.draw();
  });
  const message = (text) => {
    $('view-message').setAttribute('aria-live', 'polite');
    $('view-message').textContent = text;
    $('view-message').dataset.lost = 'true';
    $('view-message').hidden = false;
  };
  // The keyboard and the zoom buttons turn and zoom the model as a drag and
  // the wheel do, and are drawn as they are.
  v.step = (turn, tilt, zoom) => {
    started();
    const offset = camera.position.clone().sub(controls.target);
    const spherical = new THREE.Spherical().setFromVector3(offset.clone().applyQuaternion(toYUp));
    spherical.theta += turn;
    spherical.phi = Math.min(Math.max(spherical.phi + tilt, 0.05), Math.PI - 0.05);
    spherical.radius = Math.min(Math.max(spherical.radius * zoom, controls.minDistance), controls.maxDistance);
    offset.setFromSpherical(spherical).applyQuaternion(fromYUp);
    camera.position.copy(controls.target).add(offset);
    controls.update();
    ended();
  };
  // Shift and an arrow key move the model a twentieth of the view's height
  // that way, as a right drag does.
  v.pan = (right, up) => {
    started();
    const height = 2 * camera.position.distanceTo(controls.target) * Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2);
    const move = new THREE.Vector3().setFromMatrixColumn(camera.matrix, 0).multiplyScalar(-right * height)
      .addScaledVector(new THREE.Vector3().setFromMatrixColumn(camera.matrix, 1), -up * height);
    controls.target.add(move);
    camera.position.add(move);
    controls.update();
    ended();
  };
  canvas.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const step = Math.PI / 18, pan = 1 / 20;
    if (e.shiftKey && e.key === 'ArrowLeft') v.pan(-pan, 0);
    else if (e.shiftKey && e.key === 'ArrowRight') v.pan(pan, 0);
    else if (e.shiftKey && e.key === 'ArrowUp') v.pan(0, pan);
    else if (e.shiftKey && e.key === 'ArrowDown') v.pan(0, -pan);
    else if (e.key === 'ArrowLeft') v.step(-step, 0, 1);
    else if (e.key === 'ArrowRight') v.step(step, 0, 1);
    else if (e.key === 'ArrowUp') v.step(0, -step, 1);
    else if (e.key === 'ArrowDown') v.step(0, step, 1);
    else if (e.key === '+' || e.key === '=' || e.key === 'PageUp') v.step(0, 0, 1 / ZOOM);
    else if (e.key === '-' || e.key === '_' || e.key === 'PageDown') v.step(0, 0, ZOOM);
    else if (e.key === 'Home') v.reset();
    else return;
    e.preventDefault();
  });
  // Shaders are compiled now, not on the first Generate.
  renderer.compile(scene, camera);
  renderer.compile(copy, flat);
  return v;
}
const ZOOM = 1.15;

// Zoom in and Zoom out are marked unavailable while the model is as near or
// as far as it goes, and available again once it is not: marked so for
// assistive technology too (aria-disabled), and kept in the focus order,
// so that the keyboard stays where it was. A click there does nothing.
function zoomLimits() {
  const shown = view && !$('zoom-in').disabled;
  const distance = shown ? view.camera.position.distanceTo(view.controls.target) : 0;
  const at = { 'zoom-in': shown && distance <= view.controls.minDistance * (1 + 1e-6),
               'zoom-out': shown && distance >= view.controls.maxDistance * (1 - 1e-6) };
  for (const [id, limit] of Object.entries(at)) {
    if (limit) $(id).setAttribute('aria-disabled', 'true');
    else $(id).removeAttribute('aria-disabled');
  }
}
const zoom = (button, factor) => {
  if (view && button.getAttribute('aria-disabled') !== 'true') view.step(0, 0, factor);
};
// Spherical coordinates count from +Y; the view's up is +Z.
const toYUp = new THREE.Quaternion().setFromUnitVectors(new THREE.Vector3(0, 0, 1), new THREE.Vector3(0, 1, 0));
const fromYUp = toYUp.clone().invert();

// What the first move or run would otherwise do for the first time, done
// while the page is idle after loading: the console's font laid out (its
// first use costs some 8 ms); the model shown drawn moving and still, or,
// where there is none yet, a model of four faces of no area (its corners
// on one line, so that nothing shows) put in the view as a run's model is,
// and drawn so, which takes the renderer through all a model's frames
// need; then the view is as it was.
function warmUp() {
  const shown = $('console');
  if (!shown.textContent) {
    shown.textContent = 'FACETOR DXF File Generator\nCalculating....\nDone!\nNumber of Pyramids: 0123456789';
    void shown.scrollHeight;
    shown.textContent = '';
  }
  if (!view || view.lost) return;
  if (view.mesh.geometry.attributes.position) {
    view.warm();
    return;
  }
  const line = [0, 1, 2, 3].map((t) => [t, t, t]);
  const faces = [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]];
  const positions = new Float32Array(faces.flatMap((f) => f.flatMap((c) => line[c])));
  const extremes = [0, 3, 0, 3, 0, 3].flatMap((c) => line[c]);
  show(positions, 4, { low: [0, 0, 0], high: [3, 3, 3], extremes }, 1);
  view.warm();
  view.mesh.geometry.dispose();
  view.mesh.geometry = new THREE.BufferGeometry();
  view.light.geometry.dispose();
  view.light.geometry = new THREE.BufferGeometry();
  view.canvas.facetorGeometry = null;
  view.canvas.facetorLighter = null;
  view.canvas.facetorCamera = null;
  view.label('No model yet');
  view.render();
}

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
  view.light.geometry.dispose();
  view.light.geometry = new THREE.BufferGeometry();
  const c = view.controls, cam = view.camera;
  const outline = [];
  for (let i = 0; i < 18; i += 3) outline.push(new THREE.Vector3(...box.extremes.slice(i, i + 3)));
  const azimuth = THREE.MathUtils.degToRad(-42), elevation = THREE.MathUtils.degToRad(30);
  const direction = new THREE.Vector3(Math.cos(elevation) * Math.cos(azimuth), Math.cos(elevation) * Math.sin(azimuth),
                                      Math.sin(elevation));
  const target = center.clone();
  const distance = fit(cam, target, direction, outline, radius);
  c.target.copy(target);
  // Close enough in that the view is some two of a level-7 model's
  // smallest tetrahedra high, whose edges are a 128th of the model's.
  c.minDistance = radius / 25;
  c.maxDistance = distance * 6;
  c.cursor.copy(center);
  c.maxTargetRadius = radius;
  c.update();
  c.saveState();
  view.clip();
  view.model = `A level-${level} Sierpinski tetrahedron of ${grouped(faces)} triangular faces`;
  view.seen = null;
  view.follow();
  // For whoever inspects the page: the geometry drawn, as read from the
  // file, and the camera and the point it turns round.
  view.canvas.facetorGeometry = geometry;
  view.canvas.facetorLighter = null;
  view.canvas.facetorCamera = { camera: cam, target: c.target };
  view.settle();
  view.draw();
}

// The same shape at a lower level, drawn in the model's stead while the
// view moves.
function showLighter(corners) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(corners, 3));
  geometry.boundingSphere = view.mesh.geometry.boundingSphere;
  geometry.boundingBox = view.mesh.geometry.boundingBox;
  view.light.geometry.dispose();
  view.light.geometry = geometry;
  view.canvas.facetorLighter = geometry;
}

function clearModel(message) {
  $('reset').disabled = $('zoom-in').disabled = $('zoom-out').disabled = $('png').disabled = true;
  zoomLimits();
  if (!view) return;
  view.mesh.geometry.dispose();
  view.mesh.geometry = new THREE.BufferGeometry();
  view.light.geometry.dispose();
  view.light.geometry = new THREE.BufferGeometry();
  view.canvas.facetorGeometry = null;
  view.canvas.facetorLighter = null;
  view.label('No model');
  if (!view.lost) {
    // Said already, by the status or the alert.
    $('view-message').setAttribute('aria-live', 'off');
    $('view-message').textContent = message;
    $('view-message').hidden = false;
  }
  view.draw();
}

// ---- The run

// Progress and results are said politely; failures at once.
function say(message) {
  $('status').textContent = message;
  $('problem').textContent = '';
}
function fail(message) {
  $('status').textContent = '';
  $('problem').textContent = message;
}

// The program's own reason, from its line on standard error:
// "facetor: NAME: REASON".
function reasonOf(err) {
  const line = err.trim().split('\n').pop() || '';
  const at = line.lastIndexOf(': ');
  return at >= 0 ? line.slice(at + 2) : line.replace(/^facetor: /, '');
}

// Why a run wrote no file, in words, and whether that is a failure.
function noFile(run, name) {
  if (run.status !== 0) {
    const what = run.out.includes('Cannot open output file.') ? `could not create “${name}”`
      : run.out.includes('Cannot write output file.') ? `could not write “${name}”` : 'did not run';
    const reason = reasonOf(run.err);
    return { failed: true, text: reason ? `facetor ${what}: ${reason}. What it printed is below.`
                                        : `facetor ${what}, and gave no reason. What it printed is below.` };
  }
  if (run.out.includes('Usage:')) return { failed: false, text: 'facetor printed its usage and wrote no file.' };
  if (/^facetor [^\n]*\n?$/.test(run.out) && !run.err)
    return { failed: false, text: 'facetor printed its version and wrote no file.' };
  if (run.written === 'device')
    return { failed: false, text: `facetor wrote to “${name}”, a device, not a file: there is no file to download.` };
  return { failed: true, text: 'facetor ended without writing a file. What it printed is below.' };
}

// A failure's words in the view itself, which a phone shows near the top
// of the page, where the alert, under the view, is out of sight: the reason
// without the pointer to the console.
const briefly = (text) => text.replace(/ What it printed is below\.$/, '');

let run = 0;

// The links of the run shown: its file's, then its other forms', each
// with the URL of its Blob, held until the next run.
const FORMS = { stl: 'STL, for 3D printers', obj: 'OBJ', glb: 'glTF binary' };
let held = [];
function link(id, blob, name, text) {
  const url = URL.createObjectURL(blob);
  held.push(url);
  const a = $(id);
  a.href = url;
  a.download = name;
  a.textContent = text;
  a.hidden = false;
}

// The name a browser saves a download of the given name under, so that
// the link says the name the file will have: Chromium puts "_" for each
// character that a file system of some system refuses (\ / : * ? " < > |)
// and each control or direction mark, and for a blank or "~" at either
// end; it drops dots at either end; where nothing is left but "_" it
// saves "download".
function savedName(name) {
  let saved = name.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069"*/:<>?\\|]/g, '_')
    .replace(/^\.+|\.+$/g, '');
  saved = saved.replace(/^[\s~]/u, '_').replace(/\s$/u, '_');
  return /^_*$/.test(saved) ? 'download' : saved;
}

// The name without its extension, where it has one: "model.dxf" is
// "model", ".dxf" is ".dxf".
const stem = (name) => name.replace(/(.)\.[^.]*$/, '$1');
// The name of another form of the file saved as base: its stem and the
// form's extension, or, where base has that extension already ("model.stl"),
// base and the extension again, so that no two downloads share a name.
const formName = (base, form) => {
  const name = `${stem(base)}.${form}`;
  return name.toLowerCase() === base.toLowerCase() ? `${base}.${form}` : name;
};

function offer(blob, base) {
  link('download', blob, base, `Download ${base} (${sized(blob.size)})`);
}

function offerForms(forms, base) {
  if (!forms) return;
  for (const [form, what] of Object.entries(FORMS)) {
    const name = formName(base, form);
    link(form, forms[form], name, `${name} (${what}, ${sized(forms[form].size)})`);
  }
  $('forms').hidden = false;
}

function withdraw() {
  for (const id of ['download', ...Object.keys(FORMS)]) {
    $(id).hidden = true;
    $(id).removeAttribute('href');
  }
  $('forms').hidden = true;
  for (const url of held) URL.revokeObjectURL(url);
  held = [];
}

// The page's address with the settings of a run, which open the page with
// them: ?level=5&name=five.dxf.
let shown = null;
function address(settings) {
  const url = new URL(location.href);
  url.search = new URLSearchParams({ level: String(settings.level), name: settings.name }).toString();
  url.hash = '';
  return url.href;
}

// Settings given in the page's address, put in the form; a level the list
// has not, or an empty name, is left as the form has it.
function fromAddress() {
  const asked = new URLSearchParams(location.search);
  const level = asked.get('level');
  if (level !== null && Array.from($('level').options).some((o) => o.value === level)) $('level').value = level;
  const name = asked.get('name');
  if (name && !name.includes('\0')) $('name').value = name;
}

// "Link to this model": the address of the model shown, copied where the
// browser lets the page copy, and shown as a link either way.
async function share() {
  if (!shown) return;
  const url = address(shown);
  let copied = false;
  try {
    await navigator.clipboard.writeText(url);
    copied = true;
  } catch { /* shown, for the user to copy */ }
  const note = $('shared');
  note.textContent = copied ? 'Copied the link to this model: ' : 'The link to this model: ';
  const a = document.createElement('a');
  a.href = url;
  a.textContent = url;
  note.append(a);
}

// The picture the view shows, still, as a PNG named after the file.
function picture() {
  if (!view || view.lost || !view.mesh.geometry.attributes.position) return;
  view.settle();
  view.render();
  view.canvas.toBlob((blob) => {
    if (!blob) return;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = formName($('download').download || 'sierpinski.dxf', 'png');
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }, 'image/png');
}

async function generate(event) {
  event.preventDefault();
  const mine = ++run;
  const name = $('name').value;
  const level = Number($('level').value);
  $('view').setAttribute('aria-busy', 'true');
  say(`Running facetor at level ${level}…`);
  $('console').textContent = '';
  withdraw();
  shown = null;
  $('share').disabled = true;
  $('shared').textContent = '';
  if (view) view.waiting = null;
  performance.clearMarks();
  performance.clearMeasures();
  const start = performance.mark('facetor: generate').startTime;
  // The file's own name, and the one the browser saves it under.
  const base = name.split('/').pop();
  const saved = savedName(base);
  const current = () => mine === run;
  let drawn = null;
  const done = () => {
    if (!current()) return;
    $('view').removeAttribute('aria-busy');
    setTimeout(makeStandby, 100);
  };
  try {
    await runInWorker(name, level, (r) => {
      if (!current()) return;
      performance.measure('facetor: program', { start, duration: r.timings.run, detail: { files: r.files } });
      performance.measure('facetor: faces', { start: start + r.timings.run, duration: r.timings.read });
      const shown = $('console');
      shown.textContent = r.out + r.err;
      shown.scrollTop = shown.scrollHeight;
      if (r.written !== 'file') {
        const why = noFile(r, name);
        (why.failed ? fail : say)(why.text);
        clearModel(why.failed ? `No model: ${briefly(why.text)}` : 'No model: facetor wrote no file.');
        return;
      }
      const wrote = `Wrote “${base}”: ${grouped(r.bytes)} bytes, ${grouped(r.faces)} faces.`
        + (saved === base ? '' : ` The browser saves it as “${saved}”.`);
      const model = () => {
        show(r.positions, r.faces, r.box, level);
        $('view-message').hidden = true;
        $('reset').disabled = $('zoom-in').disabled = $('zoom-out').disabled = $('png').disabled = false;
        zoomLimits();
      };
      if (!view || view.lost) {
        clearModel('No model: the browser cannot show 3D here.');
        const lost = `${wrote} The 3D view is lost, so there is no picture.`;
        say(view ? lost : wrote);
        // Where the view comes back, the model is drawn and the status
        // says so, unless a newer run has said something since.
        if (view) {
          view.waiting = () => {
            if (!current()) return;
            model();
            if ($('status').textContent === lost) say(wrote);
          };
        }
        drawn = Promise.resolve();
        return;
      }
      say(`Drawing ${grouped(r.faces)} faces…`);
      model();
      performance.measure('facetor: ready', { start });
      // The frame is on screen once the browser has painted it.
      drawn = new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        if (current()) {
          performance.measure('facetor: picture', { start });
          say(wrote);
        }
        resolve();
      })));
    }, (corners) => {
      if (current() && view && view.mesh.geometry.attributes.position) showLighter(corners);
    }, (blob) => {
      if (!current()) return;
      offer(blob, saved);
      shown = { level, name };
      $('share').disabled = false;
    }, (forms) => { if (current()) offerForms(forms, saved); });
    if (drawn) await drawn;
    done();
  } catch (e) {
    if (e === superseded || !current()) return;
    const why = e === 'memory' ? 'The browser ran out of memory for this level; try a lower one.'
                               : `facetor could not run here: ${e}.`;
    fail(why);
    clearModel(`No model: ${why}`);
    done();
  }
}

// The form works before anything else is made, so that Generate never
// sends the form (which would load the page again), whatever fails after.
$('run').addEventListener('submit', generate);
// Without the script the form cannot run facetor, and a click would only
// load the page again: it is offered from here.
$('generate').disabled = false;
try {
  view = makeView();
} catch {
  view = null;
}
if (!view) {
  $('view-message').textContent =
    'This browser cannot show 3D (WebGL is off or missing). Generate still writes the file to download.';
}
$('reset').addEventListener('click', () => view.reset());
$('png').addEventListener('click', picture);
$('share').addEventListener('click', share);
$('zoom-in').addEventListener('click', (e) => zoom(e.currentTarget, 1 / ZOOM));
$('zoom-out').addEventListener('click', (e) => zoom(e.currentTarget, ZOOM));
// The page opens with the model of the form's settings drawn, its file
// ready and its console text shown.
makeStandby();
try {
  fromAddress();
} catch { /* the form's own settings */ }
generate({ preventDefault: () => {} });
// Once the page has loaded and is idle.
const idle = window.requestIdleCallback || ((f) => setTimeout(f, 200));
addEventListener('load', () => idle(warmUp, { timeout: 1000 }));
