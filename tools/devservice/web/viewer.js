// The technician's viewer: logs in, joins the session's relay and speaks the host channel.
import { scanCodeFor } from './keymap.js';
import * as P from './protocol.js';
import { TilePainter } from './tiles.js';

const $ = (id) => document.getElementById(id);
const canvas = $('screen');

const stateTexts = {
  idle: 'Nicht verbunden',
  joining: 'Verbinde mit dem Dienst …',
  waiting: 'Warte auf Bestätigung des Geräts …',
  ready: 'Gerät hat zugestimmt – verbinde …',
  connected: 'Verbunden',
  lost: 'Verbindung zum Gerät unterbrochen – warte …',
  offline: 'Verbindung zum Dienst unterbrochen – neuer Versuch …',
  ended: 'Sitzung beendet',
};

// Everything the page knows about the running session; also read by the browser test.
const session = {
  ws: null, ended: false, state: 'idle', deviceId: '', frames: 0, info: null,
  held: new Map(), buttons: new Set(), reconnects: 0,
  files: { path: '', parent: '', nextId: 1, uploads: new Map(), downloads: new Map() },
};
window.viewer = session;
const painter = new TilePainter(canvas.getContext('2d'));
session.tilesPainted = painter.painted;

function setState(state, extra) {
  session.state = state;
  const el = $('state');
  el.dataset.state = state;
  el.textContent = (stateTexts[state] || state) + (extra ? ` – ${extra}` : '');
}

function send(msg) {
  if (session.ws && session.ws.readyState === WebSocket.OPEN) session.ws.send(msg);
}
const control = (obj) => send(P.jsonMessage(P.Kind.Control, obj));
const fileRequest = (obj) => send(P.jsonMessage(P.Kind.FileRequest, obj));

// ---- login and connection ---------------------------------------------------------------------

$('login-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  $('login-error').textContent = '';
  $('login-button').disabled = true;
  const body = {
    deviceId: $('device-id').value.replace(/\s+/g, ''),
    password: $('password').value.trim(),
    technician: $('technician').value,
  };
  try {
    const res = await fetch('/api/viewer/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body), credentials: 'same-origin',
    });
    const reply = await res.json().catch(() => ({}));
    if (!res.ok) {
      $('login-error').textContent = reply.error || `Anmeldung fehlgeschlagen (${res.status})`;
      return;
    }
    $('password').value = '';
    session.deviceId = body.deviceId;
    session.ended = false;
    $('login').hidden = true;
    $('ended').hidden = true;
    $('session').hidden = false;
    connect();
  } catch (e) {
    $('login-error').textContent = 'Dienst nicht erreichbar.';
  } finally {
    $('login-button').disabled = false;
  }
});

function connect() {
  setState('joining');
  const ws = new WebSocket(`wss://${location.host}/api/remote/viewer`);
  ws.binaryType = 'arraybuffer';
  session.ws = ws;
  ws.onopen = () => { session.reconnects = 0; };
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') serviceMessage(ev.data);
    else hostMessage(new Uint8Array(ev.data));
  };
  ws.onclose = () => {
    if (session.ws !== ws) return;
    session.ws = null;
    releaseAll();
    if (session.ended) return;
    // A dropped page connection is not the end: the service keeps the session for a while.
    if (++session.reconnects > 20) return showEnded('Die Verbindung zum Dienst ist verloren.');
    setState('offline');
    setTimeout(() => { if (!session.ended) connect(); }, 2000);
  };
}

function serviceMessage(textData) {
  let m;
  try { m = JSON.parse(textData); } catch { return; }
  if (m.type === 'relay.state') {
    setState(m.state, m.state === 'connected' ? `Gerät ${session.deviceId}` : '');
    // A joining page has missed the host's display information and first picture.
    if (m.state === 'connected') control({ cmd: 'refresh' });
  } else if (m.type === 'relay.ended') {
    showEnded(m.message || 'Die Sitzung ist beendet.');
  }
}

function showEnded(message) {
  session.ended = true;
  setState('ended');
  $('ended-message').textContent = message;
  $('session').hidden = true;
  $('ended').hidden = false;
  $('fps').hidden = true;
  $('latency').hidden = true;
  if (session.ws) session.ws.close(1000);
}

$('end').addEventListener('click', () => send(JSON.stringify({ type: 'relay.end' })));

$('again').addEventListener('click', () => {
  $('ended').hidden = true;
  $('login').hidden = false;
  setState('idle');
});

// ---- messages from the host ---------------------------------------------------------------------

function hostMessage(u8) {
  if (u8.length === 0) return;
  switch (u8[0]) {
    case P.Kind.Info: return showInfo(P.decodeText(u8));
    case P.Kind.Frame: return queueFrame(u8);
    case P.Kind.Clipboard: return remoteClipboard(P.decodeText(u8));
    case P.Kind.Pong: return pong(u8);
    case P.Kind.FileReply: return fileReply(P.decodeText(u8));
    case P.Kind.DownloadChunk: return downloadChunk(u8);
  }
}

// Frames are painted strictly in order: tiles of one frame are decoded in parallel, painted
// together, then acknowledged, which lets the host send the next one.
let painting = Promise.resolve();
function queueFrame(u8) {
  const frame = P.parseFrame(u8);
  if (!frame) return;
  frame.received = wallClock();
  painting = painting.then(() => paint(frame)).catch((e) => console.error('Bild', e));
}

// Milliseconds on the wall clock, at the resolution of the page's monotonic clock: comparable
// with timestamps taken on the device's side of a machine.
const wallClock = () => performance.timeOrigin + performance.now();

// The last painted frames, newest last, for latency measurements: number, arrival, end of the
// JPEG decoding, end of painting, the painted rectangles and the JPEG bytes of the frame.
const kPaintLogSize = 256;
session.paintLog = [];
function logPaint(frame, decoded) {
  session.paintLog.push({
    seq: frame.seq, received: frame.received, decoded, painted: wallClock(),
    tiles: frame.tiles.map((t) => [t.x, t.y, t.w, t.h]),
    bytes: frame.tiles.reduce((n, t) => n + t.jpeg.length, 0),
  });
  if (session.paintLog.length > kPaintLogSize) session.paintLog.shift();
}

async function paint(frame) {
  if (canvas.width !== frame.width || canvas.height !== frame.height) {
    canvas.width = frame.width;
    canvas.height = frame.height;
    fitCanvas();
  }
  let decoded;
  await painter.paint(frame.tiles, () => { decoded = wallClock(); });
  logPaint(frame, decoded);
  send(P.frameAck(frame.seq));
  session.frames++;
  framesThisSecond++;
}

let framesThisSecond = 0;
setInterval(() => {
  if (session.state === 'connected') {
    $('fps').hidden = false;
    $('fps').textContent = `${framesThisSecond} Bilder/s`;
  }
  framesThisSecond = 0;
}, 1000);

// Round-trip time through the relay, measured with the host's ping/pong.
setInterval(() => {
  if (session.state !== 'connected') return;
  const stamp = new Float64Array([performance.now()]);
  send(P.ping(new Uint8Array(stamp.buffer)));
}, 5000);
function pong(u8) {
  if (u8.length !== 9) return;
  const sent = new Float64Array(u8.slice(1).buffer)[0];
  $('latency').hidden = false;
  $('latency').textContent = `Latenz ${Math.round(performance.now() - sent)} ms`;
}

function showInfo(textData) {
  let info;
  try { info = JSON.parse(textData); } catch { return; }
  session.info = info;
  const sel = $('monitor');
  sel.replaceChildren(...(info.monitors || []).map((m, i) => {
    const o = document.createElement('option');
    o.value = String(i);
    o.textContent = `${i + 1}: ${m.name || 'Bildschirm'} (${m.w}×${m.h})${m.primary ? ' – Hauptbildschirm' : ''}`;
    return o;
  }));
  sel.value = String(info.selected ?? 0);
}

$('monitor').addEventListener('change', (ev) => {
  control({ cmd: 'monitor', value: Number(ev.target.value) });
});
$('quality').addEventListener('input', (ev) => { $('quality-value').value = ev.target.value; });
$('quality').addEventListener('change', (ev) => {
  control({ cmd: 'quality', value: Number(ev.target.value) });
});
$('refresh').addEventListener('click', () => control({ cmd: 'refresh' }));

// ---- scaling and pointer ------------------------------------------------------------------------

function fitCanvas() {
  const wrap = $('screen-wrap');
  if (!$('fit').checked || !canvas.width) {
    canvas.style.width = `${canvas.width}px`;
    canvas.style.height = `${canvas.height}px`;
    return;
  }
  const scale = Math.min(wrap.clientWidth / canvas.width, wrap.clientHeight / canvas.height);
  canvas.style.width = `${Math.floor(canvas.width * scale)}px`;
  canvas.style.height = `${Math.floor(canvas.height * scale)}px`;
}
window.addEventListener('resize', fitCanvas);
$('fit').addEventListener('change', fitCanvas);

// Page coordinates to picture pixels, whatever the canvas's displayed size.
function toPicture(ev) {
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((ev.clientX - r.left) * canvas.width / r.width);
  const y = Math.floor((ev.clientY - r.top) * canvas.height / r.height);
  return [Math.max(0, Math.min(canvas.width - 1, x)), Math.max(0, Math.min(canvas.height - 1, y))];
}

const buttonOf = (b) => (b === 2 ? 1 : b === 1 ? 2 : 0);  // browser: 0 left, 1 middle, 2 right

canvas.addEventListener('mousemove', (ev) => {
  const [x, y] = toPicture(ev);
  send(P.mouse(P.MouseAction.Move, 0, x, y));
});
canvas.addEventListener('mousedown', (ev) => {
  ev.preventDefault();
  canvas.focus();
  const [x, y] = toPicture(ev);
  session.buttons.add(buttonOf(ev.button));
  send(P.mouse(P.MouseAction.Press, buttonOf(ev.button), x, y));
});
// Releases count wherever they happen, so a drag that leaves the canvas does not stick.
window.addEventListener('mouseup', (ev) => {
  const b = buttonOf(ev.button);
  if (!session.buttons.delete(b)) return;
  const [x, y] = toPicture(ev);
  send(P.mouse(P.MouseAction.Release, b, x, y));
});
canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
canvas.addEventListener('wheel', (ev) => {
  ev.preventDefault();
  const [x, y] = toPicture(ev);
  // 120 units are one notch; up and right are positive, as on a PC.
  const unit = ev.deltaMode === 1 ? 40 : ev.deltaMode === 2 ? 120 * 3 : 1.2;
  if (ev.deltaY) send(P.mouse(P.MouseAction.Wheel, 0, x, y, -ev.deltaY * unit));
  if (ev.deltaX) send(P.mouse(P.MouseAction.HWheel, 0, x, y, ev.deltaX * unit));
}, { passive: false });

// ---- keyboard -----------------------------------------------------------------------------------

function keyEvent(ev, pressed) {
  const k = scanCodeFor(ev.code);
  if (!k) return;
  ev.preventDefault();
  if (pressed) session.held.set(ev.code, k);
  else if (!session.held.delete(ev.code)) return;
  send(P.key(pressed, k.scan, k.extended));
}
canvas.addEventListener('keydown', (ev) => keyEvent(ev, true));
canvas.addEventListener('keyup', (ev) => keyEvent(ev, false));
// Keys still held when the canvas loses the focus would stay down on the device.
function releaseAll() {
  for (const k of session.held.values()) send(P.key(false, k.scan, k.extended));
  session.held.clear();
}
canvas.addEventListener('blur', releaseAll);

$('text-send').addEventListener('click', () => {
  const t = $('text-input').value;
  if (!t) return;
  send(P.text(P.Kind.TextInput, t));
  $('text-input').value = '';
});

// ---- clipboard ----------------------------------------------------------------------------------

function remoteClipboard(textData) {
  $('clip-remote').value = textData;
  // Only works while the page has the clipboard permission; the text field has it anyway.
  navigator.clipboard?.writeText(textData).catch(() => {});
}
$('clip-copy').addEventListener('click', () => {
  navigator.clipboard?.writeText($('clip-remote').value).catch(() => {});
});
$('clip-send').addEventListener('click', () => {
  send(P.text(P.Kind.ClipboardSet, $('clip-local').value));
});

// ---- files --------------------------------------------------------------------------------------

const files = session.files;
const joinPath = (dir, name) => (dir === '' ? name : dir.endsWith('/') ? dir + name : `${dir}/${name}`);
const list = (path) => fileRequest({ op: 'list', path });
function humanSize(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let u = -1;
  do { n /= 1024; u++; } while (n >= 1024 && u < units.length - 1);
  return `${n.toFixed(1)} ${units[u]}`;
}

$('files').addEventListener('toggle', () => { if ($('files').open) list(files.path); });
$('path-form').addEventListener('submit', (ev) => { ev.preventDefault(); list($('path').value); });
$('up').addEventListener('click', () => list(files.parent));
$('mkdir-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const name = $('mkdir-name').value.trim();
  if (name) fileRequest({ op: 'mkdir', path: files.path, name });
});

function fileReply(textData) {
  let r;
  try { r = JSON.parse(textData); } catch { return; }
  switch (r.op) {
    case 'list': return showListing(r);
    case 'mkdir':
      $('files-error').textContent = r.error || '';
      if (!r.error) { $('mkdir-name').value = ''; list(files.path); }
      return;
    case 'put': return uploadAccepted(r);
    case 'get': return downloadAccepted(r);
    case 'progress': {
      const up = files.uploads.get(r.id);
      if (up) up.setProgress(r.bytes, up.size);
      return;
    }
    case 'done': return transferDone(r);
    case 'error': return transferFailed(r.id, r.error);
  }
}

function showListing(r) {
  $('places').replaceChildren(...(r.places || []).map((p) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = p.name;
    b.title = p.path;
    b.addEventListener('click', () => list(p.path));
    return b;
  }));
  $('path').value = r.path;
  if (r.error) {
    $('files-error').textContent = r.error;
    return;
  }
  $('files-error').textContent = '';
  files.path = r.path;
  files.parent = r.parent;
  $('up').disabled = r.path === '';
  const rows = (r.entries || []).map((e) => {
    const tr = document.createElement('tr');
    const name = document.createElement('td');
    const a = document.createElement('a');
    a.textContent = e.dir ? `▸ ${e.name}` : e.name;
    if (e.dir) a.addEventListener('click', () => list(joinPath(r.path, e.name)));
    name.append(a);
    const size = document.createElement('td');
    size.className = 'size';
    size.textContent = e.dir ? '' : humanSize(e.size);
    const time = document.createElement('td');
    time.textContent = e.mtime
      ? new Date(e.mtime * 1000).toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' })
      : '';
    const act = document.createElement('td');
    if (!e.dir) {
      const dl = document.createElement('button');
      dl.type = 'button';
      dl.textContent = 'Herunterladen';
      dl.addEventListener('click', () => startDownload(joinPath(r.path, e.name)));
      act.append(dl);
    }
    tr.append(name, size, time, act);
    return tr;
  });
  $('entries').tBodies[0].replaceChildren(...rows);
}

// One line with a progress bar and a cancel button per transfer.
function transferRow(label, id) {
  const li = document.createElement('li');
  const title = document.createElement('div');
  title.textContent = label;
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.value = 0;
  const note = document.createElement('span');
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.textContent = 'Abbrechen';
  cancel.addEventListener('click', () => {
    fileRequest({ op: 'cancel', id });
    finish(id, 'Abgebrochen', true);
  });
  li.append(title, bar, note, cancel);
  $('transfers').prepend(li);
  return {
    li, note,
    setProgress(bytes, total) {
      bar.max = Math.max(total, 1);
      bar.value = total ? bytes : 1;
      note.textContent = `${humanSize(bytes)} von ${humanSize(total)}`;
    },
    close(text, failed) {
      cancel.remove();
      note.textContent = text;
      if (failed) li.classList.add('failed');
      else bar.value = bar.max;
    },
  };
}

function finish(id, text, failed) {
  for (const table of [files.uploads, files.downloads]) {
    const t = table.get(id);
    if (!t) continue;
    t.closed = true;
    t.close(text, failed);
    table.delete(id);
  }
}

$('upload').addEventListener('change', (ev) => {
  for (const file of ev.target.files) {
    const id = files.nextId++;
    const up = Object.assign(transferRow(`↑ ${file.name}`, id), { file, size: file.size, dir: files.path });
    files.uploads.set(id, up);
    fileRequest({ op: 'put', id, dir: files.path, name: file.name, size: file.size });
  }
  ev.target.value = '';
});

function uploadAccepted(r) {
  const up = files.uploads.get(r.id);
  if (!up) return;
  if (r.error) return finish(r.id, r.error, true);
  up.li.firstChild.textContent = `↑ ${r.path}`;
  sendUpload(r.id, up);
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
async function sendUpload(id, up) {
  const chunk = 64 * 1024;
  for (let off = 0; off < up.size && !up.closed; off += chunk) {
    // Keep the socket's send buffer short so other messages (acks, input) are not held up.
    while (session.ws && session.ws.bufferedAmount > 1024 * 1024 && !up.closed) await sleep(10);
    if (!session.ws) return finish(id, 'Verbindung unterbrochen', true);
    const bytes = new Uint8Array(await up.file.slice(off, off + chunk).arrayBuffer());
    send(P.uploadChunk(id, bytes));
    up.setProgress(off + bytes.length, up.size);
  }
}

function startDownload(path) {
  const id = files.nextId++;
  const down = Object.assign(transferRow(`↓ ${path}`, id), { parts: [], got: 0, size: 0, name: '' });
  files.downloads.set(id, down);
  fileRequest({ op: 'get', id, path });
}

function downloadAccepted(r) {
  const down = files.downloads.get(r.id);
  if (!down) return;
  if (r.error) return finish(r.id, r.error, true);
  down.name = r.name;
  down.size = r.size;
  down.setProgress(0, r.size);
}

function downloadChunk(u8) {
  const c = P.parseChunk(u8);
  const down = c && files.downloads.get(c.id);
  if (!down) return;
  down.parts.push(c.data.slice());
  down.got += c.data.length;
  down.setProgress(down.got, down.size);
  // Every chunk is acknowledged; the host keeps at most 1 MiB unacknowledged.
  fileRequest({ op: 'ack', id: c.id, bytes: down.got });
}

function transferDone(r) {
  const down = files.downloads.get(r.id);
  if (down) {
    const url = URL.createObjectURL(new Blob(down.parts));
    const a = document.createElement('a');
    a.href = url;
    a.download = down.name || 'download';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return finish(r.id, `Fertig (${humanSize(r.bytes)})`, false);
  }
  const up = files.uploads.get(r.id);
  if (up) {
    finish(r.id, `Fertig: ${r.path}`, false);
    if (up.dir === files.path) list(files.path);
  }
}

function transferFailed(id, error) { finish(id, error || 'Fehler', true); }

// The file panel starts at the home folder once the device is connected.
const observer = new MutationObserver(() => {
  if (session.state === 'connected' && !files.listed) {
    files.listed = true;
    list('~');
  }
});
observer.observe($('state'), { attributes: true });
