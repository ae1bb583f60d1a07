// The page: runs facetor's own WebAssembly build in a worker with the
// settings of the form (on opening, those of the page's address), as soon
// as they change, shows what it printed, offers the file named, in the form
// its extension asks for as on the command line (DXF for any other name),
// and the same faces in the other forms (DXF, STL, OBJ, glTF and 3MF), and
// shows the model in 3D.
// The page's own thread only hands over the run and draws, so it answers
// while facetor works.
//
// Its steps are marked for whoever measures it (bench/page.mjs, the
// browser's own tools): the measures "facetor: program" (its detail says how
// the worker's file system was used), "facetor: faces", "facetor: ready"
// (the run asked for to the model in the geometry) and "facetor: picture"
// (the run asked for to the first painted frame).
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

// A length in millimetres, with as many decimals as a printer cares for.
const mm = (n) => `${n >= 10 ? n.toFixed(1) : n.toFixed(2)} mm`;

// ---- The workers

// A worker waits with the program compiled (the standby), so that a run
// starts at once. Each run is sent with a number of its own, which the
// worker gives back with every answer: it serves any number of runs, one
// after another, and ends a run itself when a newer one is asked for. It is
// kept for the next run, and every answer that is not the newest run's is
// let go. Only a worker that failed is ended, and a fresh standby is made
// once the page is idle again. At most one worker runs and one waits,
// however fast the settings change.
const START_WAIT = 5000;
let workerURL = null, standby = null, running = null, asking = 0;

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
      w.failed = true;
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

// Runs facetor in a worker with settings ({ name, level, size, overlap }):
// on.model gets the run (its console text, its model), on.light the
// lighter model where there is one, on.file the file's Blob, and on.forms
// the model's other forms (null where they could not be made), after them.
// Resolves once the worker is done, rejects with why it could not run, or
// with superseded where a newer run took over.
function runInWorker(settings, on) {
  let w = null;
  if (running) {
    const old = running;
    // The worker takes the newer run in the older's place, unless it failed.
    const keep = !old.w.failed;
    old.cancel(!keep);
    if (keep) w = old.w;
  }
  if (!w) {
    w = standby;
    standby = null;
    if (!w || w.failed) {
      end(w);
      w = makeWorker();
    }
  }
  const id = ++asking;
  return new Promise((resolve, reject) => {
    const mine = { w };
    running = mine;
    const finish = (how, value, ending) => {
      clearTimeout(mine.timer);
      mine.done = true;
      if (running === mine) running = null;
      // Ended or kept as asked (kept: for the run that takes its place);
      // once done, the standby, unless it failed or there is one.
      if (ending === true) end(w);
      else if (ending === undefined && (w.failed || standby)) end(w);
      else if (ending === undefined) standby = w;
      how(value);
    };
    mine.cancel = (ending) => finish(reject, superseded, ending);
    w.onfailure = (why) => finish(reject, why, true);
    w.onresult = (data) => {
      if (data.id !== id || data.superseded) return;
      if (data.forms !== undefined) {
        on.forms(data.forms);
        finish(resolve);
      } else if (data.file) {
        on.file(data.file);
      } else if (data.light) {
        on.light(data.light);
      } else {
        on.model(data);
        if (data.written !== 'file') finish(resolve);
      }
    };
    mine.timer = setTimeout(() => finish(reject, `its worker gave no word in ${START_WAIT / 1000} seconds`, true),
                            START_WAIT);
    w.started.then(() => {
      if (mine.done) return;
      clearTimeout(mine.timer);
      w.worker.postMessage({ id, ...settings, lightLevel: LIGHT_LEVEL });
    }, (why) => { if (!mine.done) finish(reject, why, true); });
  });
}

// ---- The view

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
const ZOOM = 1.15;

// The first view: three-quarter from above, facing nearly the side of the
// model that faces -Y, and high enough that the two other sides show too,
// each less than the one before, so that the three sides are seen in their
// three tones. (Facing a side, the two others show from 56 degrees up.)
const FIRST_AZIMUTH = -80, FIRST_ELEVATION = 75;

// The view: null where the browser has no WebGL.
let view = null;

// The view's background follows the page's colours, light or dark.
const background = () => getComputedStyle(document.documentElement).getPropertyValue('--view').trim() || '#ffffff';

// The renderer and its canvas in the view's box, as an image the keyboard
// can reach; null where the browser has no WebGL.
function makeRenderer(box) {
  let renderer;
  try {
    // alpha, for a picture with a transparent background.
    renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true, alpha: true });
  } catch {
    return null;
  }
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setClearColor(background(), 1);
  const canvas = renderer.domElement;
  box.prepend(canvas);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', 'No model yet');
  canvas.setAttribute('aria-describedby', 'keys');
  canvas.tabIndex = 0;
  return renderer;
}

// Every face of the model faces one of four ways: the base down, and
// three sides, each a third of the way up. The lights give each way a
// tone of its own, wherever the model is seen from, so that the smallest
// tetrahedra read as such: a warm sky above and a lit ground below (the
// base), a key light on the side that faces -Y (the one the first view
// faces), and a cool light, low, on the side that faces +X (on the right
// in the first view), which leaves the third side to the sky alone.
function addLights(scene) {
  const sky = new THREE.HemisphereLight(0xfff4e6, 0xb0a090, 0.9);
  sky.position.set(0, 0, 1);
  scene.add(sky);
  for (const [x, y, z, colour, intensity] of [[0.3, -1, 1.1, 0xffffff, 2.8], [1, 0.5, 0.15, 0xaaccff, 0.9]]) {
    const light = new THREE.DirectionalLight(colour, intensity);
    light.position.set(x, y, z);
    scene.add(light);
  }
}

// The scene: the camera, the lights, the model, and the lighter model drawn
// while the view moves, where there is one.
function makeScene() {
  const scene = new THREE.Scene();
  const camera = new THREE.PerspectiveCamera(35, 4 / 3, 0.5, 5000);
  camera.up.set(0, 0, 1); // DXF's Z, the apex's direction, is up
  camera.position.set(0, -100, 100);
  addLights(scene);
  // Flat shading takes each face's normal from its own corners, so the
  // geometry needs no normals.
  const material = new THREE.MeshLambertMaterial({ color: 0xd9773a, side: THREE.DoubleSide, flatShading: true });
  const mesh = new THREE.Mesh(new THREE.BufferGeometry(), material);
  const lighter = new THREE.Mesh(new THREE.BufferGeometry(), material);
  lighter.visible = false;
  scene.add(mesh, lighter);
  return { scene, camera, material, mesh, lighter };
}

// The moving picture, and the one rectangle that lays it over the canvas.
function makeMovingPicture() {
  const target = new THREE.WebGLRenderTarget(1, 1);
  const scene = new THREE.Scene();
  scene.add(new THREE.Mesh(new THREE.PlaneGeometry(2, 2),
                           new THREE.MeshBasicMaterial({ map: target.texture, depthTest: false, depthWrite: false,
                                                         toneMapped: false })));
  return { target, scene, camera: new THREE.OrthographicCamera(-1, 1, 1, -1, 0, 1) };
}

const hasModel = () => view !== null && view.mesh.geometry.attributes.position !== undefined;

// One frame, drawn now: still, the model itself straight to the canvas;
// moving, the lighter model where there is one, into the moving picture.
// For whoever inspects the page, the canvas says what its last frame drew.
function render() {
  const { renderer, scene, camera, mesh, lighter, moving, box } = view;
  const light = view.moving && lighter.geometry.attributes.position !== undefined;
  mesh.visible = !light;
  lighter.visible = light;
  if (!moving) {
    renderer.render(scene, camera);
  } else {
    const quick = view.quick;
    const w = Math.max(1, Math.round(box.clientWidth * movingRatio()));
    const h = Math.max(1, Math.round(box.clientHeight * movingRatio()));
    if (quick.target.width !== w || quick.target.height !== h) quick.target.setSize(w, h);
    renderer.setRenderTarget(quick.target);
    renderer.render(scene, camera);
    renderer.setRenderTarget(null);
    renderer.render(quick.scene, quick.camera);
  }
  view.canvas.facetorDrawn = { geometry: hasModel() ? mesh.geometry : null, still: !moving, lost: view.lost };
}

// Asks for a frame: drawn at the next animation frame, once however often
// it is asked for before.
function drawSoon() {
  if (view.pending) return;
  view.pending = true;
  view.canvas.facetorPending = true;
  requestAnimationFrame(() => {
    view.pending = false;
    view.canvas.facetorPending = false;
    render();
  });
}

// A move starts, and ends: the view is drawn still once no other move
// has started for STILL_AFTER. A key or a button is a move of its own
// that ends at once, so that held keys and quick clicks are drawn as a
// drag is.
function moveStarts() {
  clearTimeout(view.stillTimer);
  view.moving = true;
}
function moveEnds() {
  clearTimeout(view.stillTimer);
  view.stillTimer = setTimeout(() => {
    view.moving = false;
    drawSoon();
  }, STILL_AFTER);
}
// A new model, or the first view again, is drawn still at once.
function holdStill() {
  clearTimeout(view.stillTimer);
  view.moving = false;
}

// Both ways of drawing, once, for the warm-up.
function drawBothWays() {
  const was = view.moving;
  view.moving = !was;
  render();
  view.moving = was;
  render();
}

// The camera's near and far planes hold the model's bounding sphere, and
// no more, wherever the camera is, so that the depth buffer's precision
// goes to the model, close up or far away; inside the sphere the near
// plane is a twentieth of the way to the point the camera turns round.
function clipToModel() {
  const { camera, controls } = view;
  const sphere = view.mesh.geometry.boundingSphere;
  if (!sphere) return;
  const d = camera.position.distanceTo(sphere.center), r = sphere.radius * 1.02;
  camera.near = Math.max(d - r, camera.position.distanceTo(controls.target) / 20);
  camera.far = d + r;
  camera.updateProjectionMatrix();
}

// The canvas's label: what it shows, or why it shows nothing.
function label(text) {
  view.model = null;
  view.described = text;
  if (!view.lost) view.canvas.setAttribute('aria-label', text);
}
// The label of a model says where it is seen from, as the camera moves:
// from above or below where the camera is more than 20 degrees over or
// under the point it turns round, from the side between.
function labelSeenFrom() {
  if (!view.model) return;
  const elevation = cameraAngles().elevation;
  const seen = elevation > 20 ? 'seen from above' : elevation < -20 ? 'seen from below' : 'seen from the side';
  if (seen === view.seen) return;
  view.seen = seen;
  view.described = `${view.model}, ${seen}`;
  if (!view.lost) view.canvas.setAttribute('aria-label', view.described);
}

// The canvas is made for the box's size and the screen's pixel ratio, and
// drawn again when either changes. Another monitor or the browser's zoom
// changes the canvas's size in device pixels: the picture is made for the
// new pixel ratio, so that it stays sharp. Where the browser cannot say so,
// a change of resolution is watched for instead.
function fitToBox() {
  const { renderer, camera, box } = view;
  const { clientWidth: w, clientHeight: h } = box;
  if (w === 0 || h === 0) return;
  renderer.setPixelRatio(window.devicePixelRatio);
  renderer.setSize(w, h, false);
  camera.aspect = w / h;
  camera.updateProjectionMatrix();
  drawSoon();
}
function watchSize() {
  new ResizeObserver(fitToBox).observe(view.box);
  const sharpen = () => {
    if (view.renderer.getPixelRatio() !== window.devicePixelRatio) fitToBox();
  };
  try {
    new ResizeObserver(sharpen).observe(view.canvas, { box: 'device-pixel-content-box' });
  } catch {
    const watchRatio = () => {
      matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
        sharpen();
        watchRatio();
      }, { once: true });
    };
    watchRatio();
  }
}

function watchColours() {
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    view.renderer.setClearColor(background(), 1);
    drawSoon();
  });
}

// The view's message, over the canvas: said as it comes where nothing
// else says it.
function viewMessage(text, { live = true, lost = false } = {}) {
  const m = $('view-message');
  m.setAttribute('aria-live', live ? 'polite' : 'off');
  m.textContent = text;
  if (lost) m.dataset.lost = 'true';
  m.hidden = false;
}

// A lost context mostly comes back, when three.js makes its state anew:
// the colours and the shaders are given again and the view drawn as it
// was. One that has not come back after a while is gone for good (the
// browser has given up on WebGL for this page): the view says so.
function watchContext() {
  const { canvas } = view;
  let gone = 0;
  canvas.addEventListener('webglcontextlost', (e) => {
    e.preventDefault();
    view.lost = true;
    canvas.setAttribute('aria-label', 'No picture: the browser has taken the 3D view away for now');
    clearTimeout(gone);
    gone = setTimeout(() => {
      canvas.setAttribute('aria-label', 'No picture: the browser stopped the 3D view');
      viewMessage('The browser stopped the 3D view (WebGL was lost) and has not given it back. The model\'s '
                  + 'files are still made to download; reload the page to see the model again.', { lost: true });
    }, 2000);
  });
  canvas.addEventListener('webglcontextrestored', () => {
    clearTimeout(gone);
    view.lost = false;
    canvas.setAttribute('aria-label', view.described);
    view.renderer.setClearColor(background(), 1);
    view.material.needsUpdate = true;
    const wasLost = $('view-message').dataset.lost;
    delete $('view-message').dataset.lost;
    // A run that ended while the view was lost is shown now.
    const waiting = view.waiting;
    view.waiting = null;
    if (waiting) {
      waiting();
      return;
    }
    if (hasModel()) $('view-message').hidden = true;
    else if (wasLost) viewMessage('Press Generate to see the model.');
    drawSoon();
  });
}

// The camera round the point it turns round: its turn about the up axis
// and its height, in degrees, and its distance.
function cameraAngles() {
  const offset = view.camera.position.clone().sub(view.controls.target);
  const distance = offset.length();
  return {
    azimuth: THREE.MathUtils.radToDeg(Math.atan2(offset.y, offset.x)),
    elevation: THREE.MathUtils.radToDeg(Math.asin(Math.max(-1, Math.min(1, offset.z / distance)))),
    distance,
  };
}

// The keyboard and the zoom buttons turn and zoom the model as a drag and
// the wheel do, and are drawn as they are.
function step(turn, tilt, zoom) {
  const { camera, controls } = view;
  moveStarts();
  const offset = camera.position.clone().sub(controls.target);
  const spherical = new THREE.Spherical().setFromVector3(offset.clone().applyQuaternion(toYUp));
  spherical.theta += turn;
  spherical.phi = Math.min(Math.max(spherical.phi + tilt, 0.05), Math.PI - 0.05);
  spherical.radius = Math.min(Math.max(spherical.radius * zoom, controls.minDistance), controls.maxDistance);
  offset.setFromSpherical(spherical).applyQuaternion(fromYUp);
  camera.position.copy(controls.target).add(offset);
  controls.update();
  moveEnds();
}
// Moves the model a fraction of the view's height to the right and up, as
// a right drag does.
function pan(right, up) {
  const { camera, controls } = view;
  moveStarts();
  const height = 2 * camera.position.distanceTo(controls.target) * Math.tan(THREE.MathUtils.degToRad(camera.fov) / 2);
  const move = new THREE.Vector3().setFromMatrixColumn(camera.matrix, 0).multiplyScalar(-right * height)
    .addScaledVector(new THREE.Vector3().setFromMatrixColumn(camera.matrix, 1), -up * height);
  controls.target.add(move);
  camera.position.add(move);
  controls.update();
  moveEnds();
}
function resetView() {
  holdStill();
  view.controls.reset();
  drawSoon();
}

// Arrow keys turn the model a tenth of a right angle; with Shift they move
// it a twentieth of the view's height that way. + and - zoom, Home goes
// back to the first view.
function listenToKeys() {
  view.canvas.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const turn = Math.PI / 18, aside = 1 / 20;
    const keys = {
      ArrowLeft: () => (e.shiftKey ? pan(-aside, 0) : step(-turn, 0, 1)),
      ArrowRight: () => (e.shiftKey ? pan(aside, 0) : step(turn, 0, 1)),
      ArrowUp: () => (e.shiftKey ? pan(0, aside) : step(0, -turn, 1)),
      ArrowDown: () => (e.shiftKey ? pan(0, -aside) : step(0, turn, 1)),
      '+': () => step(0, 0, 1 / ZOOM), '=': () => step(0, 0, 1 / ZOOM), PageUp: () => step(0, 0, 1 / ZOOM),
      '-': () => step(0, 0, ZOOM), _: () => step(0, 0, ZOOM), PageDown: () => step(0, 0, ZOOM),
      Home: resetView,
    };
    if (!Object.hasOwn(keys, e.key)) return;
    keys[e.key]();
    e.preventDefault();
  });
}

// The wheel and touch, as map and model viewers take them, so that the
// view never traps the page. A plain wheel scrolls the page, and says
// briefly how to zoom; the wheel zooms with Ctrl (or ⌘) held, or once the
// view has been taken up by a click or the focus, and then, at the zoom's
// limit that way, scrolls the page again. One finger scrolls the page up
// and down and turns the model across; two zoom and move it. The controls
// would take every wheel turn: the ones they are not to have are kept from
// them, before they see them.
const HINT_FOR = 1500;
function takeWheelAndTouch() {
  const { box, canvas, controls, camera } = view;
  const mac = /Mac|iPhone|iPad/.test(navigator.platform || '');
  let hintTimer = 0;
  const hint = () => {
    // Said once while it shows, not at every notch.
    if (!$('hint').textContent) $('hint').textContent = mac ? '⌘ + scroll to zoom' : 'Ctrl + scroll to zoom';
    clearTimeout(hintTimer);
    hintTimer = setTimeout(() => { $('hint').textContent = ''; }, HINT_FOR);
  };
  box.addEventListener('wheel', (e) => {
    if (!hasModel()) {
      e.stopPropagation();
      return;
    }
    const held = e.ctrlKey || e.metaKey;
    if (!held && document.activeElement !== canvas) {
      e.stopPropagation();
      hint();
      return;
    }
    const distance = camera.position.distanceTo(controls.target);
    const atLimit = (e.deltaY < 0 && distance <= controls.minDistance * (1 + 1e-6))
      || (e.deltaY > 0 && distance >= controls.maxDistance * (1 - 1e-6));
    if (!atLimit) return;
    e.stopPropagation();
    // Ctrl and the wheel at the limit zoom neither the model nor the page.
    if (held) e.preventDefault();
  }, { capture: true, passive: false });
  // A click takes the view up, as the focus does.
  canvas.addEventListener('pointerdown', () => {
    if (document.activeElement !== canvas) canvas.focus({ preventScroll: true });
  });
  // The controls ask for every touch; a vertical swipe is left to the page.
  canvas.style.touchAction = 'pan-y';
}

// The controls: the model turns and zooms round a point that a right drag,
// a Shift drag, two fingers or Shift and the arrow keys move; that point
// stays within the model's bounding sphere (the controls' cursor and target
// radius, set with each model), so that the model cannot be lost.
function makeControls() {
  const controls = new OrbitControls(view.camera, view.canvas);
  controls.addEventListener('change', drawSoon);
  controls.addEventListener('change', zoomLimits);
  controls.addEventListener('change', clipToModel);
  controls.addEventListener('change', labelSeenFrom);
  controls.addEventListener('start', moveStarts);
  controls.addEventListener('end', moveEnds);
  return controls;
}

// The view, made once: null where the browser has no WebGL.
function makeView() {
  const box = $('view');
  const renderer = makeRenderer(box);
  if (!renderer) return null;
  view = { box, renderer, canvas: renderer.domElement, ...makeScene(), quick: makeMovingPicture(),
           controls: null, lost: false, described: 'No model yet', model: null, seen: null,
           moving: false, pending: false, stillTimer: 0, waiting: null, fitted: 0 };
  view.controls = makeControls();
  takeWheelAndTouch();
  listenToKeys();
  watchSize();
  watchColours();
  watchContext();
  // Shaders are compiled now, not with the first model.
  renderer.compile(view.scene, view.camera);
  renderer.compile(view.quick.scene, view.quick.camera);
  return view;
}

// Zoom in and Zoom out are marked unavailable while the model is as near or
// as far as it goes, and available again once it is not: marked so for
// assistive technology too (aria-disabled), and kept in the focus order,
// so that the keyboard stays where it was. A click there does nothing.
function zoomLimits() {
  const offered = view !== null && !$('zoom-in').disabled;
  const distance = offered ? view.camera.position.distanceTo(view.controls.target) : 0;
  const at = { 'zoom-in': offered && distance <= view.controls.minDistance * (1 + 1e-6),
               'zoom-out': offered && distance >= view.controls.maxDistance * (1 - 1e-6) };
  for (const [id, limit] of Object.entries(at)) {
    if (limit) $(id).setAttribute('aria-disabled', 'true');
    else $(id).removeAttribute('aria-disabled');
  }
}
const zoom = (button, factor) => {
  if (view && button.getAttribute('aria-disabled') !== 'true') step(0, 0, factor);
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
  const printed = $('console');
  if (!printed.textContent) {
    printed.textContent = 'FACETOR DXF File Generator\nCalculating....\nDone!\nNumber of Pyramids: 0123456789';
    void printed.scrollHeight;
    printed.textContent = '';
  }
  if (!view || view.lost) return;
  if (hasModel()) {
    drawBothWays();
    return;
  }
  const line = [0, 1, 2, 3].map((t) => [t, t, t]);
  const faces = [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]];
  const positions = new Float32Array(faces.flatMap((f) => f.flatMap((c) => line[c])));
  const extremes = [0, 3, 0, 3, 0, 3].flatMap((c) => line[c]);
  show({ positions, faces: 4, box: { low: [0, 0, 0], high: [3, 3, 3], extremes } }, 1, null);
  drawBothWays();
  emptyView('No model yet');
  view.canvas.facetorCamera = null;
  render();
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

// Where the camera is, as a link carries it: its turn and height in
// degrees, its zoom against the first view's distance, and how far the
// point it turns round is from the first view's, in the model's radii;
// the same for a model of any size.
function cameraPlace() {
  const { azimuth, elevation, distance } = cameraAngles();
  const sphere = view.mesh.geometry.boundingSphere;
  const moved = view.controls.target.clone().sub(view.firstTarget).divideScalar(sphere.radius);
  return { azimuth, elevation, zoom: view.fitted / distance, x: moved.x, y: moved.y, z: moved.z };
}
// The camera put there, within the controls' limits.
function placeCamera(place) {
  const { camera, controls } = view;
  const sphere = view.mesh.geometry.boundingSphere;
  const a = THREE.MathUtils.degToRad(place.azimuth);
  const e = THREE.MathUtils.degToRad(Math.max(-89, Math.min(89, place.elevation)));
  const distance = Math.min(Math.max(view.fitted / place.zoom, controls.minDistance), controls.maxDistance);
  controls.target.copy(view.firstTarget).add(new THREE.Vector3(place.x, place.y, place.z).multiplyScalar(sphere.radius));
  camera.position.copy(controls.target).add(new THREE.Vector3(Math.cos(e) * Math.cos(a), Math.cos(e) * Math.sin(a),
                                                              Math.sin(e)).multiplyScalar(distance));
  controls.update();
}

// The model in the view, in the first view, the whole of it in the picture;
// that view is the one Reset goes back to. Zooming stops where the model
// would leave the view. Where place is given (the camera of the model
// shown before, or of a link), the camera goes there.
function show(model, level, place) {
  const { positions, faces, box } = model;
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(positions.subarray(0, faces * 9), 3));
  const low = new THREE.Vector3(...box.low), high = new THREE.Vector3(...box.high);
  const center = low.clone().add(high).multiplyScalar(0.5);
  const radius = high.clone().sub(low).length() / 2;
  geometry.boundingSphere = new THREE.Sphere(center, radius);
  geometry.boundingBox = new THREE.Box3(low, high);
  view.mesh.geometry.dispose();
  view.mesh.geometry = geometry;
  view.lighter.geometry.dispose();
  view.lighter.geometry = new THREE.BufferGeometry();
  const { controls, camera } = view;
  const outline = [];
  for (let i = 0; i < 18; i += 3) outline.push(new THREE.Vector3(...box.extremes.slice(i, i + 3)));
  const azimuth = THREE.MathUtils.degToRad(FIRST_AZIMUTH), elevation = THREE.MathUtils.degToRad(FIRST_ELEVATION);
  const direction = new THREE.Vector3(Math.cos(elevation) * Math.cos(azimuth), Math.cos(elevation) * Math.sin(azimuth),
                                      Math.sin(elevation));
  const target = center.clone();
  view.fitted = fit(camera, target, direction, outline, radius);
  view.firstTarget = target.clone();
  controls.target.copy(target);
  // Close enough in that the view is some two of a level-7 model's
  // smallest tetrahedra high, whose edges are a 128th of the model's.
  controls.minDistance = radius / 25;
  controls.maxDistance = view.fitted * 6;
  controls.cursor.copy(center);
  controls.maxTargetRadius = radius;
  controls.update();
  controls.saveState();
  if (place) placeCamera(place);
  clipToModel();
  view.model = `A level-${level} Sierpinski tetrahedron of ${grouped(faces)} triangular faces`;
  view.seen = null;
  labelSeenFrom();
  // For whoever inspects the page: the geometry drawn, as read from the
  // file, and the camera and the point it turns round.
  view.canvas.facetorGeometry = geometry;
  view.canvas.facetorLighter = null;
  view.canvas.facetorCamera = { camera, target: controls.target };
  holdStill();
  drawSoon();
}

// The same shape at a lower level, drawn in the model's stead while the
// view moves.
function showLighter(corners) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(corners, 3));
  geometry.boundingSphere = view.mesh.geometry.boundingSphere;
  geometry.boundingBox = view.mesh.geometry.boundingBox;
  view.lighter.geometry.dispose();
  view.lighter.geometry = geometry;
  view.canvas.facetorLighter = geometry;
}

// The view with no model, labelled so.
function emptyView(text) {
  view.mesh.geometry.dispose();
  view.mesh.geometry = new THREE.BufferGeometry();
  view.lighter.geometry.dispose();
  view.lighter.geometry = new THREE.BufferGeometry();
  view.canvas.facetorGeometry = null;
  view.canvas.facetorLighter = null;
  label(text);
}

const VIEW_BUTTONS = ['reset', 'zoom-in', 'zoom-out', 'png'];
function viewButtons(on) {
  for (const id of VIEW_BUTTONS) $(id).disabled = !on;
  zoomLimits();
}

// No model in the view, and the message saying why.
function clearModel(message) {
  viewButtons(false);
  if (!view) return;
  emptyView('No model');
  // Said already, by the status or the alert.
  if (!view.lost) viewMessage(message, { live: false });
  drawSoon();
}

// The full-screen view, where the browser has one: the button says which
// way it goes.
function fullScreen() {
  const button = $('full');
  if (!document.fullscreenEnabled) {
    button.hidden = true;
    return;
  }
  button.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else $('view').requestFullscreen().catch(() => {});
  });
  document.addEventListener('fullscreenchange', () => {
    const full = document.fullscreenElement === $('view');
    button.setAttribute('aria-pressed', String(full));
  });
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

// Why a run wrote no file, in words. (The name is always the file's, as
// after "--", so the program never prints its usage or version here.)
function noFile(result, name) {
  if (result.status === 0) return 'facetor ended without writing a file. What it printed is below.';
  const what = result.out.includes('Cannot open output file.') ? `could not create “${name}”`
    : result.out.includes('Cannot write output file.') ? `could not write “${name}”` : 'did not run';
  const reason = reasonOf(result.err);
  return reason ? `facetor ${what}: ${reason}. What it printed is below.`
                : `facetor ${what}, and gave no reason. What it printed is below.`;
}

// A failure's words in the view itself, which a phone shows near the top
// of the page, where the alert, under the view, is out of sight: the reason
// without the pointer to the console.
const briefly = (text) => text.replace(/ What it printed is below\.$/, '');

// The pyramids facetor counts: every one it makes on the way down, the
// first and four in each one at each level; the last level's are the ones
// written and drawn, four faces each.
function countSaid(out, level) {
  const counted = /Number of Pyramids: (\d+)/.exec(out);
  if (!counted) return '';
  const steps = Array.from({ length: level + 1 }, (_, i) => 4 ** i);
  const sum = steps.reduce((a, b) => a + b, 0);
  if (Number(counted[1]) !== sum) return '';
  return `The ${grouped(sum)} pyramids are every one facetor made on the way, ${steps.map(grouped).join(' + ')}; `
    + `the ${grouped(steps[level])} of level ${level} are the ones in the file and in the view, four faces each.`;
}

// What the form's size and overlap make of the model's pyramids: the
// smallest pyramid at each level is the model's longest extent halved once
// a level, and a 0.4 mm nozzle prints nothing much under 1 mm.
const PRINTABLE = 1;
function printingSaid(extent) {
  const at = (level) => extent / 2 ** level;
  let suits = 0;
  while (suits < 7 && at(suits + 1) >= PRINTABLE) suits++;
  const size = `At ${mm(extent)}`;
  if (suits === 0) return `${size} even level 1's pyramids (${mm(at(1))}) are below about ${mm(PRINTABLE)}, what a 0.4 mm nozzle prints.`;
  if (suits === 7) return `${size} every level prints: the smallest pyramid of level 7 is ${mm(at(7))}.`;
  return `${size} levels 1 to ${suits} print (the smallest pyramid of level ${suits} is ${mm(at(suits))}); `
    + `at level ${suits + 1} it is ${mm(at(suits + 1))}, below what a 0.4 mm nozzle prints.`;
}
const PRINTING = 'The size is the model\'s longest extent. The exact model prints as loose pieces, which touch only at '
  + 'their corners; an overlap of about 1 mm joins them into one.';

let runs = 0;
// The longest extent of the model at the program's own size, once a run has
// made it.
let exactExtent = null;

// The links of the run shown: its file's, then its other forms', each
// with the URL of its Blob, held until the next run.
const FORMS = { stl: 'STL, for 3D printers', obj: 'OBJ', glb: 'glTF binary', '3mf': '3MF, for 3D printers' };
const DXF = 'DXF, for CAD programs';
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

// The form a file's name asks facetor for, as the program reads it: the
// extension after the last dot of the name's last part, in any case, with
// trailing dots and blanks set aside; a dot with only dots before it starts
// no extension. Null for a DXF file (every other name).
function meshFormOf(name) {
  const part = name.split(/[/\\]/).pop().replace(/[. ]+$/, '');
  const dot = part.lastIndexOf('.');
  if (dot < 0 || /^\.*$/.test(part.slice(0, dot))) return null;
  const extension = part.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase());
  return Object.keys(FORMS).includes(extension) ? extension : null;
}
// The name of another form of a file whose name asks for a mesh form: the
// name without that extension (and the dots and blanks after it) and the
// form's, as the browser saves it.
const meshFormName = (name, form) => {
  const part = name.replace(/[. ]+$/, '');
  return savedName(`${part.slice(0, part.lastIndexOf('.'))}.${form}`);
};

function offer(blob, base) {
  link('download', blob, base, `Download ${base} (${sized(blob.size)})`);
}

// The other forms that could be made; one the worker did not make is not
// offered. For a name that asks for a mesh form (base "model.stl"), that
// form is the file itself, and the DXF (dxf, its Blob) is one of the others.
function offerForms(forms, base, name, mesh, dxf) {
  if (!forms) return;
  const offers = mesh === null ? [] : [{ id: 'dxf', blob: dxf, name: meshFormName(name, 'dxf'), what: DXF }];
  for (const form of Object.keys(FORMS)) {
    if (form === mesh || !(forms[form] instanceof Blob)) continue;
    offers.push({ id: form, blob: forms[form], name: mesh === null ? formName(base, form) : meshFormName(name, form),
                  what: FORMS[form] });
  }
  const made = offers.filter((o) => o.blob instanceof Blob).map(({ id, blob, name: saved, what }) => {
    link(id, blob, saved, `${saved} (${what}, ${sized(blob.size)})`);
    return id;
  });
  // The links made, in a sentence; the others kept, hidden and with no
  // words of an earlier run, after it.
  const said = made.flatMap((id, i) => [$(id), i === made.length - 1 ? '.' : ', ']);
  const unmade = ['dxf', ...Object.keys(FORMS)].filter((id) => !made.includes(id)).map((id) => $(id));
  for (const a of unmade) a.textContent = '';
  $('forms').replaceChildren('The same faces for other programs: ', ...said, ...unmade);
  $('forms').hidden = made.length === 0;
}

// The DXF's link among the other forms, for a name that asks for another
// form; hidden until then.
{
  const a = document.createElement('a');
  a.id = 'dxf';
  a.hidden = true;
  a.textContent = 'DXF';
  $('forms').append(a);
}

function withdraw() {
  for (const id of ['download', 'dxf', ...Object.keys(FORMS)]) {
    $(id).hidden = true;
    $(id).removeAttribute('href');
  }
  $('forms').hidden = true;
  for (const url of held) URL.revokeObjectURL(url);
  held = [];
}

// ---- Settings: the form's, and the page's address

// The settings of the model whose files are offered, for its link.
let offered = null;

// A number field's millimetres: null where it is empty (the default),
// NaN where it holds what is not a number.
function millimetres(id) {
  const field = $(id);
  if (field.validity.badInput) return NaN;
  return field.value === '' ? null : Number(field.value);
}
function formSettings() {
  return { name: $('name').value, level: Number($('level').value), size: millimetres('size'),
           overlap: millimetres('overlap') };
}

// The page's address with a model's settings and the camera, which open the
// page with them: ?level=5&name=five.dxf&size=120&overlap=1&view=....
function address(settings, place) {
  const url = new URL(location.href);
  const asked = new URLSearchParams({ level: String(settings.level), name: settings.name });
  if (settings.size !== null) asked.set('size', String(settings.size));
  if (settings.overlap !== null) asked.set('overlap', String(settings.overlap));
  if (place) {
    asked.set('view', [place.azimuth, place.elevation].map((n) => n.toFixed(1))
      .concat([place.zoom, place.x, place.y, place.z].map((n) => n.toFixed(3))).join(','));
  }
  url.search = asked.toString();
  url.hash = '';
  return url.href;
}

// Settings given in the page's address, put in the form; one the form
// cannot take is said, and the form's own kept. Gives the camera the
// address carries, or null.
function fromAddress() {
  const asked = new URLSearchParams(location.search);
  const refused = [];
  const level = asked.get('level');
  if (level !== null) {
    if (Array.from($('level').options).some((o) => o.value === level)) $('level').value = level;
    else refused.push(`the level “${level}” is not one of 1 to 7, so the level is ${$('level').value}`);
  }
  const name = asked.get('name');
  if (name !== null) {
    if (name && !name.includes('\0')) $('name').value = name;
    else refused.push(`${name ? 'a name with a zero byte' : 'an empty name'} cannot be a file's, so the name is “${$('name').value}”`);
  }
  // The lengths facetor takes, in mm: a size from 1, an overlap from 0,
  // each up to 1,000,000.
  for (const [key, least] of [['size', 1], ['overlap', 0]]) {
    const value = asked.get(key);
    if (value === null) continue;
    const n = Number(value);
    if (value.trim() !== '' && n >= least && n <= 1e6) $(key).value = String(n);
    else refused.push(`the ${key} “${value}” is not a length of ${least} to 1,000,000 mm, so it is the default`);
  }
  let place = null;
  const camera = asked.get('view');
  if (camera !== null) {
    const n = camera.split(',').map(Number);
    if (n.length === 6 && n.every(Number.isFinite) && n[2] > 0) {
      place = { azimuth: n[0], elevation: n[1], zoom: n[2], x: n[3], y: n[4], z: n[5] };
    } else {
      refused.push(`the view “${camera}” is not one this page gives, so the model is seen as at first`);
    }
  }
  if (refused.length) {
    const said = refused.join('; ');
    $('asked').textContent = `The page's address asked for what cannot be: ${said}.`;
  }
  return place;
}

// "Link to this model": the address of the model shown, with the camera as
// it is, copied where the browser lets the page copy, and shown as a link
// either way.
async function share() {
  if (!offered) return;
  const url = address(offered, hasModel() ? cameraPlace() : null);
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

// The picture the view shows, still, as a PNG named after the file, as wide
// as the form says, the background the view's or none: drawn once into the
// canvas at that size, taken, and the canvas drawn as before.
function savePicture() {
  if (!view || view.lost || !hasModel()) return;
  const { renderer, box } = view;
  const width = Number($('png-width').value);
  const height = Math.round(width * box.clientHeight / box.clientWidth);
  holdStill();
  renderer.setPixelRatio(1);
  renderer.setSize(width, height, false);
  if ($('png-clear').checked) renderer.setClearAlpha(0);
  render();
  view.canvas.toBlob((blob) => {
    if (!blob) return;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = formName($('download').download || 'sierpinski.dxf', 'png');
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }, 'image/png');
  renderer.setClearAlpha(1);
  fitToBox();
  render();
}

// A run, as the form now asks: the old model is shown dimmed and its files
// withdrawn until the new one is there. The new model is seen with the
// camera given (a link's), or else as the model before it was, or else in
// the first view.
async function generate(place = null) {
  const mine = ++runs;
  const settings = formSettings();
  const { name, level } = settings;
  $('view').setAttribute('aria-busy', 'true');
  withdraw();
  offered = null;
  $('share').disabled = true;
  $('shared').textContent = '';
  $('count').textContent = '';
  if (view) view.waiting = null;
  const current = () => mine === runs;
  const done = () => {
    if (!current()) return;
    $('view').removeAttribute('aria-busy');
    setTimeout(makeStandby, 100);
  };
  for (const [key, what] of [['size', 'Size for printing'], ['overlap', 'Overlap for printing']]) {
    if (!Number.isNaN(settings[key])) continue;
    $('console').textContent = '';
    fail(`“${what}” is not a number of millimetres.`);
    clearModel(`No model: “${what}” is not a number.`);
    done();
    return;
  }
  say(`Running facetor at level ${level}…`);
  $('console').textContent = '';
  performance.clearMarks();
  performance.clearMeasures();
  const start = performance.mark('facetor: generate').startTime;
  // The file's own name, and the one the browser saves it under.
  const base = name.split('/').pop();
  const saved = savedName(base);
  // The file the main Download gives: the DXF file the run wrote, or, for a
  // name that asks for a mesh form ("model.stl"), that form, as the command
  // line writes it for that name, once the worker has made it; then the DXF
  // is one of the other forms. The ready words wait for its bytes.
  const mesh = meshFormOf(base);
  const main = { bytes: null, failed: false, waiting: null };
  const whenMain = (then) => {
    if (main.bytes !== null) then();
    else if (!main.failed) main.waiting = then;
  };
  let dxf = null;
  let drawn = null;
  const model = (result) => {
    if (!current()) return;
    performance.measure('facetor: program', { start, duration: result.timings.run, detail: { files: result.files } });
    performance.measure('facetor: faces', { start: start + result.timings.run, duration: result.timings.read });
    const printed = $('console');
    printed.textContent = result.out + result.err;
    printed.scrollTop = printed.scrollHeight;
    if (result.refused) {
      fail(result.refused);
      clearModel(`No model: ${result.refused}`);
      return;
    }
    if (result.written !== 'file') {
      const why = noFile(result, name);
      fail(why);
      clearModel(`No model: ${briefly(why)}`);
      return;
    }
    if (mesh === null) main.bytes = result.bytes;
    const ready = () => `“${base}” is ready to download: ${grouped(main.bytes)} bytes, ${grouped(result.faces)} faces.`
      + (saved === base ? '' : ` The browser saves it as “${saved}”.`);
    $('count').textContent = countSaid(result.out, level);
    // The size the pyramids are halved from: the form's, or the exact
    // model's own longest extent, which an overlap does not count in.
    const box = result.box;
    const extent = Math.max(...[0, 1, 2].map((a) => box.high[a] - box.low[a]));
    if (settings.size === null && !settings.overlap) exactExtent = extent;
    const size = settings.size !== null ? settings.size : exactExtent;
    if (size) $('printing').textContent = `${PRINTING} ${printingSaid(size)}`;
    const put = () => {
      show(result, level, place || (hasModel() ? cameraPlace() : null));
      $('view-message').hidden = true;
      viewButtons(true);
    };
    if (!view || view.lost) {
      clearModel('No model: the browser cannot show 3D here.');
      const lost = () => `${ready()} The 3D view is lost, so there is no picture.`;
      whenMain(() => say(view && view.lost ? lost() : ready()));
      // Where the view comes back, the model is drawn and the status
      // says so, unless a newer run has said something since.
      if (view) {
        view.waiting = () => {
          if (!current()) return;
          put();
          if (main.bytes !== null && $('status').textContent === lost()) say(ready());
        };
      }
      return;
    }
    say(`Drawing ${grouped(result.faces)} faces…`);
    put();
    performance.measure('facetor: ready', { start });
    // The frame is on screen once the browser has painted it.
    drawn = new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      if (current()) {
        performance.measure('facetor: picture', { start });
        if (main.bytes === null && !main.failed) say(`Writing “${base}”…`);
        whenMain(() => say(ready()));
      }
      resolve();
    })));
  };
  try {
    await runInWorker(settings, {
      model,
      light: (corners) => { if (current() && hasModel()) showLighter(corners); },
      file: (blob) => {
        if (!current()) return;
        if (mesh === null) offer(blob, saved);
        else dxf = blob;
        offered = settings;
        $('share').disabled = false;
      },
      forms: (forms) => {
        if (!current()) return;
        offerForms(forms, saved, base, mesh, dxf);
        if (mesh === null) return;
        const file = forms && forms[mesh];
        if (file instanceof Blob) {
          offer(file, saved);
          main.bytes = file.size;
          if (main.waiting) main.waiting();
        } else {
          main.failed = true;
          fail(`facetor could not write “${base}” here.`);
        }
      },
    });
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

// ---- The page

// The form works before anything else is made, so that Generate never
// sends the form (which would load the page again), whatever fails after.
// The model follows the form: each change makes it anew.
$('run').addEventListener('submit', (e) => {
  e.preventDefault();
  generate();
});
for (const [id, type] of [['level', 'change'], ['name', 'input'], ['size', 'input'], ['overlap', 'input']])
  $(id).addEventListener(type, () => generate());
// Without the script the form cannot run facetor, and a click would only
// load the page again: it is offered from here.
$('generate').disabled = false;
try {
  makeView();
} catch {
  view = null;
}
if (!view) {
  $('view-message').textContent =
    'This browser cannot show 3D (WebGL is off or missing). The model\'s files are still made to download.';
}
$('reset').addEventListener('click', () => { if (view) resetView(); });
$('png').addEventListener('click', savePicture);
$('share').addEventListener('click', share);
$('zoom-in').addEventListener('click', (e) => zoom(e.currentTarget, 1 / ZOOM));
$('zoom-out').addEventListener('click', (e) => zoom(e.currentTarget, ZOOM));
fullScreen();
// The page opens with the model of the form's settings drawn, its file
// ready and its console text shown.
makeStandby();
let linked = null;
try {
  linked = fromAddress();
} catch { /* the form's own settings */ }
generate(linked);
// Once the page has loaded and is idle.
const idle = window.requestIdleCallback || ((f) => setTimeout(f, 200));
addEventListener('load', () => idle(warmUp, { timeout: 1000 }));
