// The viewer against a simulated device: the test speaks the signalling protocol and the host
// channel itself, so every byte the page sends can be checked and every reply shaped at will.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import WebSocket from 'ws';
import { env, launch, login, pagePoint, pixel, until } from './browser.mjs';

const wss = env.E2E_URL.replace('https://', 'wss://');
const ca = fs.readFileSync(env.E2E_CA);
let context;
let page;

// One WebSocket with a mailbox: take(pred) resolves with the first message that matches.
function connect(path, headers = {}) {
  const ws = new WebSocket(wss + path, { ca, headers });
  const box = { ws, messages: [], waiters: [], closed: null };
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? new Uint8Array(data) : JSON.parse(data.toString());
    const w = box.waiters.findIndex((x) => x.pred(m));
    if (w >= 0) box.waiters.splice(w, 1)[0].resolve(m);
    else box.messages.push(m);
  });
  ws.on('close', (code) => { box.closed = code; });
  box.take = (pred, what = 'Nachricht') => {
    const i = box.messages.findIndex(pred);
    if (i >= 0) return Promise.resolve(box.messages.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`Zeitüberschreitung: ${what}`)), 15000);
      box.waiters.push({ pred, resolve: (m) => { clearTimeout(timer); resolve(m); } });
    });
  };
  box.open = new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return box;
}

const kindIs = (k, extra = () => true) => (m) => m instanceof Uint8Array && m[0] === k && extra(m);
const view = (m) => new DataView(m.buffer, m.byteOffset, m.byteLength);
const jsonOf = (m) => JSON.parse(Buffer.from(m.subarray(1)).toString());
const binary = (kind, payload) => Buffer.concat([Buffer.from([kind]), Buffer.from(payload)]);
const jsonMsg = (kind, obj) => binary(kind, Buffer.from(JSON.stringify(obj)));

// A frame message with the given tiles ({x, y, w, h, jpeg}).
function frame(seq, width, height, tiles) {
  const head = Buffer.alloc(11);
  head[0] = 2;
  head.writeUInt32LE(seq, 1);
  head.writeUInt16LE(width, 5);
  head.writeUInt16LE(height, 7);
  head.writeUInt16LE(tiles.length, 9);
  const parts = [head];
  for (const t of tiles) {
    const rec = Buffer.alloc(12);
    rec.writeUInt16LE(t.x, 0);
    rec.writeUInt16LE(t.y, 2);
    rec.writeUInt16LE(t.w, 4);
    rec.writeUInt16LE(t.h, 6);
    rec.writeUInt32LE(t.jpeg.length, 8);
    parts.push(rec, t.jpeg);
  }
  return Buffer.concat(parts);
}

// A solid JPEG made by the browser (the test has no encoder of its own).
async function jpeg(color, w, h) {
  const bytes = await page.evaluate(async ([c, ww, hh]) => {
    const cv = new OffscreenCanvas(ww, hh);
    const g = cv.getContext('2d');
    g.fillStyle = c;
    g.fillRect(0, 0, ww, hh);
    const blob = await cv.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, [color, w, h]);
  return Buffer.from(bytes);
}

// A JPEG of coloured stripes over a grey ramp, with sharp colour edges, made by the browser:
// quality 1 gives 4:4:4 chroma, anything less 4:2:0.
async function stripesJpeg(w, h, quality) {
  const bytes = await page.evaluate(async ([ww, hh, q]) => {
    const cv = new OffscreenCanvas(ww, hh);
    const g = cv.getContext('2d');
    const ramp = g.createLinearGradient(0, 0, 0, hh);
    ramp.addColorStop(0, '#000');
    ramp.addColorStop(1, '#fff');
    g.fillStyle = ramp;
    g.fillRect(0, 0, ww, hh);
    ['#e01010', '#10b020', '#1030e0', '#f0d000'].forEach((c, i) => {
      g.fillStyle = c;
      g.fillRect(5 + 15 * i, 3 + i, 7, hh - 6);
    });
    const blob = await cv.convertToBlob({ type: 'image/jpeg', quality: q });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, [w, h, quality]);
  return Buffer.from(bytes);
}

// How far the canvas's pixels at (x, y) differ from the browser's own decoding of `jpeg`, per
// colour channel: the largest and the mean absolute difference.
function differenceFromBrowser(jpeg, x, y) {
  return page.evaluate(async ([bytes, px, py]) => {
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/jpeg' }));
    const { width: w, height: h } = bitmap;
    const ref = new OffscreenCanvas(w, h).getContext('2d');
    ref.drawImage(bitmap, 0, 0);
    const want = ref.getImageData(0, 0, w, h).data;
    const got = document.getElementById('screen').getContext('2d').getImageData(px, py, w, h).data;
    let max = 0;
    let sum = 0;
    for (let i = 0; i < want.length; i++) {
      if (i % 4 === 3) continue;
      const d = Math.abs(want[i] - got[i]);
      max = Math.max(max, d);
      sum += d;
    }
    return { max, mean: sum / (w * h * 3) };
  }, [Array.from(jpeg), x, y]);
}

const info = (monitors, selected) => jsonMsg(1, {
  monitors, selected, width: monitors[selected].w, height: monitors[selected].h,
  desktop: 'Default', original: { w: monitors[selected].w, h: monitors[selected].h }, changed: false,
});

before(async () => { ({ context, page } = await launch('browser-fake')); });
after(async () => { await context?.close(); });

test('Viewer gegen ein simuliertes Gerät', async (t) => {
  const agent = connect('/api/handreach/ws');
  await agent.open;
  agent.ws.send(JSON.stringify({
    type: 'hello', v: 1, deviceKey: 'simulated-device-key-0123456789abcdefghijk', deviceId: '',
    password: 'fake2345', hostname: 'simuliert', activeSessionId: '', clientVersion: '2.1.0',
  }));
  const welcome = await agent.take((m) => m.type === 'welcome', 'welcome');

  await t.test('Falsches Passwort wird gemeldet', async () => {
    await login(page, welcome.deviceId, 'falsch99', 'Test');
    await until('Fehlermeldung', () => page.textContent('#login-error').then((s) => s.includes('falsch')));
  });

  let host;
  await t.test('Anmeldung, Sitzungsstart und erstes Bild', async () => {
    await page.fill('#password', 'fake2345');
    await page.click('#login-button');
    const start = await agent.take((m) => m.type === 'session.start', 'session.start');
    assert.equal(start.technician, 'Test');
    assert.equal(start.remote.server, env.E2E_URL);
    agent.ws.send(JSON.stringify({ type: 'session.ready', sessionId: start.sessionId }));
    host = connect('/api/remote/host', { Authorization: `Remote ${start.sessionId}:${start.remote.token}` });
    await host.open;
    const intro = await host.take((m) => m.type === 'session', 'Vorstellung');
    assert.equal(intro.technician, 'Test');
    const refresh = await host.take(kindIs(21), 'refresh');
    assert.deepEqual(jsonOf(refresh), { cmd: 'refresh' });

    host.ws.send(info([{ x: 0, y: 0, w: 320, h: 200, primary: true, name: 'Links' },
                       { x: 320, y: 0, w: 640, h: 480, primary: false, name: 'Rechts' }], 0));
    const red = await jpeg('#ff0000', 64, 64);
    const blue = await jpeg('#0000ff', 64, 64);
    host.ws.send(frame(1, 320, 200, [{ x: 0, y: 0, w: 64, h: 64, jpeg: red },
                                     { x: 128, y: 64, w: 64, h: 64, jpeg: blue }]));
    const ack = await host.take(kindIs(16), 'Quittung');
    assert.equal(ack.length, 5);
    assert.equal(view(ack).getUint32(1, true), 1);
    const [r] = await pixel(page, 10, 10);
    const b = await pixel(page, 150, 100);
    assert.ok(r > 230, 'rote Kachel oben links');
    assert.ok(b[2] > 230 && b[0] < 30, 'blaue Kachel an (128, 64)');
    assert.equal(await page.$eval('#screen', (c) => `${c.width}x${c.height}`), '320x200');
    assert.deepEqual(await page.$$eval('#monitor option', (o) => o.map((x) => x.textContent)),
      ['1: Links (320×200) – Hauptbildschirm', '2: Rechts (640×480)']);
  });

  await t.test('Kacheln wie der Browser sie dekodiert', async () => {
    // An odd size, so the last chroma row and column serve a single pixel row and column; and
    // a tile with full chroma, which the page leaves to the browser's own decoding.
    const cases = [
      { name: '4:2:0, 67 x 45', x: 0, y: 0, w: 67, h: 45, quality: 0.9, max: 3, mean: 0.5 },
      { name: '4:4:4, 64 x 40', x: 200, y: 120, w: 64, h: 40, quality: 1, max: 0, mean: 0 },
    ];
    for (const c of cases) c.jpeg = await stripesJpeg(c.w, c.h, c.quality);
    const painted = () => page.evaluate(() => ({ ...window.viewer.tilesPainted }));
    const was = await painted();
    host.ws.send(frame(2, 320, 200, cases));
    const ack = await host.take(kindIs(16), 'Quittung');
    assert.equal(view(ack).getUint32(1, true), 2);
    const now = await painted();
    assert.deepEqual([now.planes - was.planes, now.browser - was.browser], [1, 1],
      'the 4:2:0 tile from its planes, the 4:4:4 tile by the browser');
    for (const c of cases) {
      const d = await differenceFromBrowser(c.jpeg, c.x, c.y);
      // Rounding apart, the page converts as the browser does, colour edges included.
      assert.ok(d.max <= c.max && d.mean <= c.mean, `${c.name}: ${JSON.stringify(d)}`);
    }
  });

  await t.test('Maus mit Skalierung und Rad', async () => {
    const scaled = await page.$eval('#screen', (c) => c.getBoundingClientRect().width);
    assert.notEqual(Math.round(scaled), 320, 'das Bild ist skaliert');
    const p = await pagePoint(page, 100, 50);
    await page.mouse.move(p.x, p.y);
    await page.mouse.down({ button: 'right' });
    const press = await host.take(kindIs(17, (m) => m[1] === 1), 'Maustaste');
    assert.equal(press.length, 13);
    assert.deepEqual([press[2], view(press).getInt32(3, true), view(press).getInt32(7, true)], [1, 100, 50]);
    await page.mouse.up({ button: 'right' });
    const release = await host.take(kindIs(17, (m) => m[1] === 2), 'Loslassen');
    assert.equal(release[2], 1);
    await page.mouse.wheel(0, 100);
    const wheel = await host.take(kindIs(17, (m) => m[1] === 3), 'Rad');
    assert.equal(view(wheel).getInt16(11, true), -120, 'eine Raste nach unten');
  });

  await t.test('Tasten als Scancodes', async () => {
    const cases = [['KeyA', 30, 0], ['ArrowUp', 72, 1], ['ControlRight', 29, 1],
                   ['NumpadEnter', 28, 1], ['Enter', 28, 0], ['ShiftLeft', 42, 0]];
    for (const [code, scan, ext] of cases) {
      await page.keyboard.down(code);
      await page.keyboard.up(code);
      for (const pressed of [1, 0]) {
        const k = await host.take(kindIs(18, (m) => m[1] === pressed), code);
        assert.equal(k.length, 7);
        assert.deepEqual([view(k).getUint16(2, true), k[4]], [scan, ext], code);
      }
    }
  });

  await t.test('Text und Zwischenablage', async () => {
    await page.fill('#text-input', 'Grüße 😀\n');
    await page.click('#text-send');
    const typed = await host.take(kindIs(22), 'Text');
    assert.equal(Buffer.from(typed.subarray(1)).toString(), 'Grüße 😀\n');

    await page.fill('#clip-local', 'an das Gerät');
    await page.click('#clip-send');
    const clip = await host.take(kindIs(20), 'Zwischenablage');
    assert.equal(Buffer.from(clip.subarray(1)).toString(), 'an das Gerät');

    host.ws.send(binary(3, Buffer.from('vom Gerät <&>')));
    await until('Zwischenablage im Viewer', () => page.inputValue('#clip-remote').then((v) => v === 'vom Gerät <&>'));
  });

  await t.test('Bildschirm, Qualität, neu laden', async () => {
    await page.selectOption('#monitor', '1');
    assert.deepEqual(jsonOf(await host.take(kindIs(21), 'monitor')), { cmd: 'monitor', value: 1 });
    await page.$eval('#quality', (q) => { q.value = '40'; q.dispatchEvent(new Event('change')); });
    assert.deepEqual(jsonOf(await host.take(kindIs(21), 'quality')), { cmd: 'quality', value: 40 });
    await page.click('#refresh');
    assert.deepEqual(jsonOf(await host.take(kindIs(21), 'refresh')), { cmd: 'refresh' });
  });

  const listing = {
    op: 'list', path: '/home/erika', parent: '/home',
    places: [{ name: 'Benutzerordner', path: '/home/erika' }, { name: 'Schreibtisch', path: '/home/erika/Desktop' }],
    entries: [{ name: 'Ordner', dir: true, size: 0, mtime: 0 },
              { name: 'bericht.pdf', dir: false, size: 204800 + 17, mtime: 1700000000 }],
  };
  await t.test('Dateiliste und Ordner', async () => {
    const req = await host.take(kindIs(23, (m) => jsonOf(m).op === 'list'), 'list');
    assert.deepEqual(jsonOf(req), { op: 'list', path: '~' });
    host.ws.send(jsonMsg(6, listing));
    await until('Einträge', () => page.locator('#entries tbody tr').count().then((n) => n === 2));
    assert.deepEqual(await page.$$eval('#places button', (b) => b.map((x) => x.textContent)), ['Benutzerordner', 'Schreibtisch']);
    await page.click('#entries a:has-text("Ordner")');
    assert.deepEqual(jsonOf(await host.take(kindIs(23), 'list Ordner')), { op: 'list', path: '/home/erika/Ordner' });
    host.ws.send(jsonMsg(6, { op: 'list', path: '/home/erika/Ordner', places: listing.places, error: 'Zugriff verweigert' }));
    await until('Fehler', () => page.textContent('#files-error').then((s) => s === 'Zugriff verweigert'));
    await page.click('#up');
    assert.deepEqual(jsonOf(await host.take(kindIs(23), 'list Eltern')), { op: 'list', path: '/home' });
    host.ws.send(jsonMsg(6, listing));
    await page.fill('#mkdir-name', '  Neu  ');
    await page.click('#mkdir-form button');
    assert.deepEqual(jsonOf(await host.take(kindIs(23), 'mkdir')), { op: 'mkdir', path: '/home/erika', name: 'Neu' });
  });

  await t.test('Hochladen in Stücken', async () => {
    const data = randomBytes(150 * 1024 + 5);
    await page.setInputFiles('#upload', { name: 'daten.bin', mimeType: 'application/octet-stream', buffer: data });
    const put = jsonOf(await host.take(kindIs(23, (m) => jsonOf(m).op === 'put'), 'put'));
    assert.deepEqual({ ...put, id: 0 }, { op: 'put', id: 0, dir: '/home/erika', name: 'daten.bin', size: data.length });
    host.ws.send(jsonMsg(6, { op: 'put', id: put.id, path: '/home/erika/daten (2).bin' }));
    const got = [];
    let n = 0;
    while (n < data.length) {
      const c = await host.take(kindIs(24), 'Stück');
      assert.equal(view(c).getUint32(1, true), put.id);
      got.push(Buffer.from(c.subarray(5)));
      n += c.length - 5;
    }
    assert.ok(Buffer.concat(got).equals(data));
    host.ws.send(jsonMsg(6, { op: 'done', id: put.id, path: '/home/erika/daten (2).bin', bytes: data.length }));
    await until('fertig', () => page.locator('#transfers li', { hasText: 'Fertig: /home/erika/daten (2).bin' }).count());
  });

  await t.test('Herunterladen mit Quittungen', async () => {
    const data = randomBytes(listing.entries[1].size);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15000 }),
      (async () => {
        await page.click('#entries tr:has-text("bericht.pdf") button');
        const get = jsonOf(await host.take(kindIs(23, (m) => jsonOf(m).op === 'get'), 'get'));
        assert.equal(get.path, '/home/erika/bericht.pdf');
        host.ws.send(jsonMsg(6, { op: 'get', id: get.id, name: 'bericht.pdf', size: data.length }));
        for (let off = 0; off < data.length; off += 65536) {
          const head = Buffer.alloc(4);
          head.writeUInt32LE(get.id);
          host.ws.send(binary(7, Buffer.concat([head, data.subarray(off, off + 65536)])));
          const ack = jsonOf(await host.take(kindIs(23, (m) => jsonOf(m).op === 'ack'), 'ack'));
          assert.deepEqual(ack, { op: 'ack', id: get.id, bytes: Math.min(off + 65536, data.length) });
        }
        host.ws.send(jsonMsg(6, { op: 'done', id: get.id, bytes: data.length }));
      })(),
    ]);
    assert.equal(download.suggestedFilename(), 'bericht.pdf');
    assert.ok(fs.readFileSync(await download.path()).equals(data));
  });

  await t.test('Sitzung beenden', async () => {
    await page.click('#end');
    const end = await agent.take((m) => m.type === 'session.end', 'session.end');
    assert.ok(end.sessionId);
    await until('Weiterleitung geschlossen', () => host.closed === 1000);
    await until('Ende angezeigt', () => page.isVisible('#ended'));
  });
  agent.ws.close();
});
