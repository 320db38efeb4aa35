// The German keyboard end to end: the technician clicks into the terminal in the picture and types
// every printable key of a German PC keyboard alone, with Shift and with AltGr, and the dead keys;
// the terminal (`cat` in a UTF-8 locale) writes what arrives to a file that is compared byte for
// byte. The same texts then go through "Text senden". Afterwards nothing is held on the device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { devices, env, focusTerminal, launch, login, pixel, until } from './browser.mjs';
import { GermanKeyboard, keys, stroke } from './german.mjs';

const files = env.E2E_FILES;
const kBatch = 8;
let context;
let page;
let kbd;

// One row per key press or dead-key sequence: what is pressed and what the terminal must get.
function matrix() {
  const rows = [];
  const label = (k, mods) => (mods ? `${mods}+${k.code}` : k.code);
  for (const k of keys) {
    if (typeof k.alone === 'string') {
      rows.push({ key: label(k), strokes: [stroke(k.code, k.alone)], expected: k.alone });
    }
    if (typeof k.shift === 'string') {
      rows.push({ key: label(k, 'Shift'), strokes: [stroke(k.code, k.shift, 'shift')], expected: k.shift });
    }
    if (k.altGr) {
      rows.push({ key: label(k, 'AltGr'), strokes: [stroke(k.code, k.altGr, 'altgr')], expected: k.altGr });
      rows.push({
        key: label(k, 'AltGr(Windows: Strg+Alt)'), strokes: [stroke(k.code, k.altGr, 'altgr-windows')],
        expected: k.altGr,
      });
    }
  }
  const deadKeys = [
    { name: '^', first: stroke('Backquote', 'Dead'),
      then: [['KeyA', 'â'], ['KeyO', 'Ô', 'shift'], ['Space', '^']] },
    { name: '´', first: stroke('Equal', 'Dead'),
      // The device's compose table (X, en_US.UTF-8, also used for de_DE.UTF-8) gives the
      // apostrophe for acute + space, as a keyboard at the device does; Windows gives U+00B4.
      then: [['KeyE', 'é'], ['KeyE', 'É', 'shift'], ['Space', '´', undefined, "'"]] },
    { name: '`', first: stroke('Equal', 'Dead', 'shift'),
      then: [['KeyA', 'à'], ['KeyE', 'È', 'shift'], ['Space', '`']] },
  ];
  for (const d of deadKeys) {
    for (const [code, key, mods, arrives] of d.then) {
      rows.push({
        key: `${d.name} dann ${mods ? `${mods}+` : ''}${code}`,
        strokes: [d.first, stroke(code, key, mods)],
        expected: arrives ?? key,
      });
    }
  }
  return rows;
}

// Every key and button down now on the X server's input devices that the agent's events come from.
function heldOnDevice() {
  const held = [];
  for (const dev of ['Virtual core XTEST keyboard', 'Virtual core XTEST pointer']) {
    const out = execFileSync('xinput', ['query-state', dev],
      { env: { ...env, DISPLAY: env.E2E_DISPLAY }, timeout: 5000 }).toString();
    held.push(...out.split('\n').map((l) => l.trim()).filter((l) => /=down$/.test(l)));
  }
  return held;
}

// Waits until `file` holds `lines` complete lines (the terminal writes one per Enter). A timeout
// tells how far the file got, so a lost key shows where it was lost.
async function linesOf(file, lines, ms = 30000) {
  const text = () => (fs.existsSync(file) ? fs.readFileSync(file).toString('utf8') : null);
  try {
    await until(`${lines} Zeilen in ${path.basename(file)}`, () => text()?.split('\n').length > lines, ms);
  } catch (e) {
    const have = text();
    e.message += have === null ? ' (die Datei fehlt)'
      : ` (${have.split('\n').length - 1} Zeilen, zuletzt ${JSON.stringify(have.slice(-120))})`;
    throw e;
  }
  return fs.readFileSync(file);
}

// Starts `cat >name` in the focused terminal and waits until the shell has created the file. Keys
// that reach the terminal before then find it still in the shell's line-editing mode, which takes
// Enter as a carriage return: `cat` would write "\r" for them and the file would lack those lines.
async function catInto(name) {
  const file = path.join(files, name);
  await kbd.type(`cat >${name}\n`);
  await until(`${name} angelegt`, () => fs.existsSync(file));
  return file;
}

// Ends the `cat` of a sub-test even when it failed, so the next sub-test starts at the shell.
async function endCat() {
  await kbd.press(stroke('KeyD', 'd', 'ctrl'));
}

const show = (s) => JSON.stringify(s);

before(async () => {
  ({ context, page } = await launch('keyboard'));
  kbd = new GermanKeyboard(await context.newCDPSession(page));
});

after(async () => { await context?.close(); });

test('Deutsche Tastatur', async (t) => {
  const rows = matrix();

  await t.test('Anmeldung ohne Fehler, Klick ins Terminal', async () => {
    // Nothing the page loads may fail (the browser reports it on its console).
    const failed = [];
    page.on('response', (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
    page.on('requestfailed', (r) => failed.push(`${r.failure()?.errorText} ${r.url()}`));
    page.on('console', (m) => { if (m.type() === 'error') failed.push(`Konsole: ${m.text()}`); });
    // The previous session has ended: the device shows a new password.
    const device = await until('Gerät bereit', async () => (await devices())
      .find((d) => d.deviceId === env.E2E_DEVICE_ID && d.online && !d.sessionId && d.password));
    await login(page, env.E2E_DEVICE_ID, device.password, 'Tastaturtest');
    await until('Verbindung', () => page.evaluate(() => window.viewer.state === 'connected'), 45000);
    await until('Terminal im Bild', async () => {
      const px = await pixel(page, 150, 150);
      return px && px[0] > 200 && px[1] > 200 && px[2] > 200;
    });
    // Focus comes from the click into the picture alone, as a technician gives it.
    await focusTerminal(page);
    assert.deepEqual(failed, []);
  });

  await t.test('Tastenmatrix', async () => {
    const file = await catInto('tastatur.txt');
    // A few rows at a time, each batch once the previous one has arrived: the whole matrix at once
    // is about 700 key events, more than the device's event queue holds, and a real keyboard
    // never sends such a burst.
    let got;
    try {
      for (let i = 0; i < rows.length; i += kBatch) {
        const batch = rows.slice(i, i + kBatch);
        await kbd.pressAll(batch.flatMap((r) => [...r.strokes, stroke('Enter', 'Enter')]));
        got = await linesOf(file, i + batch.length, 15000);
      }
      await page.screenshot({ path: env.QUORVANE_VIEWER_SHOT || path.join(env.E2E_WORK, 'viewer.png') });
    } finally {
      await endCat();
    }
    got = got.toString('utf8').split('\n');

    const table = rows.map((r, i) => ({ ...r, arrived: got[i] }));
    const width = Math.max(...table.map((r) => r.key.length));
    const report = table.map((r) => `${r.key.padEnd(width)}  ${show(r.expected).padEnd(6)}  ` +
      `${show(r.arrived).padEnd(6)}  ${r.expected === r.arrived ? 'ok' : 'FALSCH'}`);
    fs.writeFileSync(path.join(env.E2E_WORK, 'tastatur-matrix.txt'), report.join('\n') + '\n');
    t.diagnostic(`${rows.length} Zeilen, Matrix in ${env.E2E_WORK}/tastatur-matrix.txt`);
    const wrong = table.filter((r) => r.expected !== r.arrived);
    assert.deepEqual(wrong.map((r) => `${r.key}: ${show(r.expected)} → ${show(r.arrived)}`), []);
    // Byte for byte, including the line ends and nothing after the last row.
    const want = Buffer.from(rows.map((r) => `${r.expected}\n`).join(''), 'utf8');
    assert.ok(fs.readFileSync(file).equals(want), 'die Bytes der Datei sind gleich');
  });

  await t.test('Text senden mit denselben Zeichen', async () => {
    const file = await catInto('text.txt');
    const text = [...new Set(rows.map((r) => r.expected)), '´'].join('\n') + '\n';
    await page.fill('#text-input', text);
    await page.click('#text-send');
    try {
      await linesOf(file, text.split('\n').length - 1);
    } finally {
      // The button took the page's focus; the terminal gets it back by a click, as before.
      await focusTerminal(page);
      await endCat();
    }
    assert.equal(fs.readFileSync(file, 'utf8'), text);
  });

  await t.test('Nichts bleibt gedrückt', async () => {
    assert.equal(await page.evaluate(() => window.viewer.held.size), 0);
    // The session's end releases whatever is still held; before it, nothing may be.
    await until('keine Taste gedrückt', () => heldOnDevice().length === 0, 5000)
      .catch(() => assert.deepEqual(heldOnDevice(), []));
    await page.click('#end');
    await until('Ende angezeigt', () => page.isVisible('#ended'));
    assert.deepEqual(heldOnDevice(), []);
  });
});
