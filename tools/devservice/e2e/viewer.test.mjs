// A real session as a technician has it: log in, see the terminal, type, exchange clipboards,
// move files both ways and end the session; every effect is checked on the device's side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { GermanKeyboard } from './german.mjs';
import {
  devices, env, focusTerminal, launch, login, pagePoint as point, pixel, until,
} from './browser.mjs';

const files = env.E2E_FILES;
let context;
let page;

const xclipOut = () => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'],
      { env: { ...env, DISPLAY: env.E2E_DISPLAY }, timeout: 2000 }).toString();
  } catch { return null; }
};

const pagePoint = (x, y) => point(page, x, y);

before(async () => {
  ({ context, page } = await launch('browser'));
});

after(async () => { await context?.close(); });

test('Fernsitzung im Browser', async (t) => {
  await t.test('Anmeldung und Bild', async () => {
    await login(page, env.E2E_DEVICE_ID, env.E2E_PASSWORD, 'E2E-Test');
    await until('Verbindung', () => page.evaluate(() => window.viewer.state === 'connected'), 45000);
    // The terminal (white, top left) shows on the canvas.
    await until('Terminal im Bild', async () => {
      const px = await pixel(page, 150, 150);
      return px && px[0] > 200 && px[1] > 200 && px[2] > 200;
    });
  });

  await t.test('Tastatur erreicht das Terminal', async () => {
    await focusTerminal(page);
    // The device has a German layout: the keys are those of a German keyboard.
    await new GermanKeyboard(await context.newCDPSession(page)).type('touch keys-ok\n');
    await until('Datei keys-ok', () => fs.existsSync(path.join(files, 'keys-ok')));
  });

  await t.test('Text senden', async () => {
    await page.fill('#text-input', 'echo "Hallo, Text & mehr" > text-ok.txt\n');
    await page.click('#text-send');
    const file = path.join(files, 'text-ok.txt');
    await until('Datei text-ok.txt', () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').length > 0);
    assert.equal(fs.readFileSync(file, 'utf8'), 'Hallo, Text & mehr\n');
  });

  await t.test('Zwischenablage zum Gerät', async () => {
    await page.fill('#clip-local', 'Vom Techniker: Grüße');
    await page.click('#clip-send');
    await until('xclip liest den Text', () => xclipOut() === 'Vom Techniker: Grüße');
  });

  await t.test('Zwischenablage vom Gerät', async () => {
    const xclip = spawn('xclip', ['-i', '-selection', 'clipboard'],
      { env: { ...env, DISPLAY: env.E2E_DISPLAY }, stdio: ['pipe', 'ignore', 'ignore'] });
    xclip.stdin.end('Aus dem Terminal kopiert');
    await until('Text im Viewer', () => page.inputValue('#clip-remote')
      .then((v) => v === 'Aus dem Terminal kopiert'));
  });

  await t.test('Hochladen', async () => {
    await page.fill('#path', files);
    await page.press('#path', 'Enter');
    await until('Ordner geöffnet', () => page.evaluate((f) => window.viewer.files.path === f, files));
    const data = randomBytes(700 * 1024 + 123);
    await page.setInputFiles('#upload', { name: 'hochgeladen.bin', mimeType: 'application/octet-stream', buffer: data });
    const target = path.join(files, 'hochgeladen.bin');
    await until('hochgeladen.bin vollständig', () => page.evaluate(() => window.viewer.files.uploads.size === 0));
    assert.ok(fs.existsSync(target), 'die Datei ist auf dem Gerät');
    assert.ok(fs.readFileSync(target).equals(data), 'die Bytes sind gleich');
    await until('Datei in der Liste', () => page.locator('#entries td', { hasText: 'hochgeladen.bin' }).count());
  });

  await t.test('Herunterladen', async () => {
    // Larger than the host's 1 MiB window, so the acknowledgements are needed to finish.
    const data = randomBytes(2 * 1024 * 1024 + 777);
    fs.writeFileSync(path.join(files, 'runter.bin'), data);
    await page.press('#path', 'Enter');
    const row = page.locator('#entries tr', { hasText: 'runter.bin' });
    await until('runter.bin in der Liste', () => row.count());
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 30000 }),
      row.locator('button', { hasText: 'Herunterladen' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'runter.bin');
    assert.ok(fs.readFileSync(await download.path()).equals(data), 'die Bytes sind gleich');
  });

  await t.test('Sitzung beenden', async () => {
    await page.click('#end');
    await until('Ende angezeigt', () => page.isVisible('#ended'));
    await until('neues Passwort beim Gerät', async () => {
      const d = (await devices()).find((x) => x.deviceId === env.E2E_DEVICE_ID);
      return d && d.online && d.sessionId === '' && d.password && d.password !== env.E2E_PASSWORD;
    });
  });
});
