// What both browser tests share: Chromium with the service's key pinned, polling, and the
// mapping from picture pixels to page coordinates.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const env = process.env;

// Polls `probe` until it returns a truthy value; fails with `what` after `ms`.
export async function until(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`Zeitüberschreitung: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function launch(name) {
  const dir = path.join(env.E2E_WORK, name);
  fs.mkdirSync(dir, { recursive: true });
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1600, height: 1000 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           // Trusts exactly the service's key: TLS stays verified, without touching system trust.
           `--ignore-certificate-errors-spki-list=${env.E2E_SPKI}`],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => console.error('Seite:', e));
  return { context, page };
}

export async function login(page, deviceId, password, technician) {
  await page.goto(env.E2E_URL);
  await page.fill('#device-id', deviceId);
  await page.fill('#password', password);
  await page.fill('#technician', technician);
  await page.click('#login-button');
}

// Picture pixel (x, y) to page coordinates, through the canvas's current scaling.
export function pagePoint(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    return { x: r.left + (px + 0.5) * r.width / c.width, y: r.top + (py + 0.5) * r.height / c.height };
  }, [x, y]);
}

// The colour of one picture pixel on the viewer's canvas.
export function pixel(page, x, y) {
  return page.evaluate(([px, py]) => {
    const c = document.getElementById('screen');
    if (!c.width) return null;
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data);
  }, [x, y]);
}

// Clicks into the terminal in the picture and waits until the picture shows it active (the window
// manager paints the focused window's title bar blue), as a technician sees it before typing:
// keys sent right behind the click can reach the X server before the window manager has moved the
// focus, and would go to the window that had it.
export async function focusTerminal(page) {
  const p = await pagePoint(page, 200, 200);
  await page.mouse.click(p.x, p.y);
  await until('Terminal aktiv', async () => {
    const px = await pixel(page, 300, 10);
    return px && px[2] > 140 && px[2] - px[0] > 80;
  });
}

// The service's device list from its loopback admin endpoint.
export function devices() {
  const token = fs.readFileSync(env.E2E_ADMIN_TOKEN_FILE, 'utf8').trim();
  return new Promise((resolve, reject) => {
    https.get(`${env.E2E_URL}/api/dev/devices`, {
      ca: fs.readFileSync(env.E2E_CA), headers: { Authorization: `Bearer ${token}` },
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}
