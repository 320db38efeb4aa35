// Interactive latency of a real session, measured end to end: screen changes made with Xlib at
// known instants until the viewer has painted them (glass to glass), and mouse moves and key
// presses in the page until they arrive as X events on the device. Every time is on the wall
// clock in milliseconds: the probe's CLOCK_REALTIME, the page's timeOrigin + now(), and the
// timing lines that the host and the service write when QUORVANE_FRAME_TIMING is set. Reports
// figures; it asserts only that the measurements came about.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
import { env, launch, login, pagePoint, pixel, until } from './browser.mjs';

const samples = Number(env.E2E_LATENCY_SAMPLES || 40);
// The line the service lays under the relay, for the table's title (empty: loopback).
const link = env.E2E_LINK || '';
let context;
let page;
let probe;

// The probe helper (xprobe.cpp): commands in, timed X events out.
function startProbe() {
  const child = spawn(env.E2E_XPROBE, [], { env: { ...env, DISPLAY: env.E2E_DISPLAY },
                                            stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  const events = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.motion || m.key !== undefined) events.push(m);
    else waiting.shift()?.(m);
  });
  return {
    events,
    ask(cmd) {
      return new Promise((resolve) => { waiting.push(resolve); child.stdin.write(`${cmd}\n`); });
    },
    stop() { child.stdin.end(); child.kill(); },
  };
}

function percentile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  return v[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(1).padStart(7) : '      –');
const results = [];
function report(name, values) {
  results.push({ name, n: values.length, p50: percentile(values, 50), p95: percentile(values, 95) });
}

const colours = ['d01010', '10c020', '1030e0', 'e0c010', 'c010c0', '10c0c0'];
const near = (px, hex) => px && [0, 1, 2].every((i) =>
  Math.abs(px[i] - parseInt(hex.slice(2 * i, 2 * i + 2), 16)) < 40);

// Changes the probe window's colour `count` times and returns, for each change, the change's
// time and the painted frame that first covered the window's centre after it.
async function glassToGlass(rect, count) {
  const [x, y, w, h] = rect;
  await probe.ask(`window ${x} ${y} ${w} ${h}`);
  const cx = x + Math.floor(w / 2), cy = y + Math.floor(h / 2);
  const out = [];
  for (let i = 0; i < count; i++) {
    const colour = colours[i % colours.length];
    const { t } = await probe.ask(`fill ${colour}`);
    const paint = await page.waitForFunction(([t0, px, py]) => window.viewer.paintLog.find(
      (p) => p.painted >= t0 && p.tiles.some(([tx, ty, tw, th]) =>
        px >= tx && px < tx + tw && py >= ty && py < ty + th)), [t, cx, cy],
    { polling: 5, timeout: 5000 }).then((h) => h.jsonValue()).catch(() => null);
    if (paint && near(await pixel(page, cx, cy), colour)) out.push({ change: t, paint });
    // A random pause, so the changes fall at every phase of the host's capture cycle.
    await sleep(120 + Math.random() * 130);
  }
  return out;
}

// Changes the whole screen without a pause for `ms` milliseconds; returns frames per second and
// the mean JPEG bytes per frame that the viewer painted meanwhile.
async function continuousChange(rect, ms) {
  const [x, y, w, h] = rect;
  await probe.ask(`window ${x} ${y} ${w} ${h}`);
  const { t: t0 } = await probe.ask('fill 000000');
  let t1 = t0;
  for (let i = 0; t1 - t0 < ms; i++) ({ t: t1 } = await probe.ask(`fill ${colours[i % colours.length]}`));
  await sleep(500);  // frames still on their way belong to the change
  const painted = await page.evaluate(([a, b]) => window.viewer.paintLog.filter(
    (p) => p.painted > a && p.painted <= b).map((p) => p.bytes), [t0, t1 + 500]);
  const bytes = painted.reduce((n, b) => n + b, 0);
  return { fps: painted.length / ((t1 - t0) / 1000), bytesPerFrame: bytes / (painted.length || 1) };
}

// CPU time (user and system) of a process in seconds, from /proc.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks (USER_HZ)
}

// The session's host process: the agent's child started with "remote-host".
function hostPid() {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      const ppid = fs.readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')[1];
      if (cmd[1] === 'remote-host' && ppid === env.E2E_AGENT_PID) return Number(d);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// Host CPU in per cent of one core while the screen stays still: a window covers all of it (the
// desktop's clock ticks every second beneath it) and nothing moves for `ms` milliseconds.
async function stillCpu(rect, ms) {
  const pid = hostPid();
  if (!pid) return NaN;
  const [x, y, w, h] = rect;
  await probe.ask(`window ${x} ${y} ${w} ${h}`);
  await probe.ask('fill 404040');
  await sleep(1500);
  const c0 = cpuSeconds(pid), t0 = performance.now();
  await sleep(ms);
  return (100 * (cpuSeconds(pid) - c0)) / ((performance.now() - t0) / 1000);
}

// Host and service timing lines of the frames in `seqs`: one record per frame number.
function frameTimes(seqs) {
  const want = new Set(seqs);
  const byFrame = new Map();
  const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : []);
  for (const line of [...read(env.E2E_AGENT_LOG), ...read(env.E2E_SERVICE_LOG)]) {
    const m = line.match(/Bildzeiten Bild (\d+): (.*)$/);
    if (!m || !want.has(Number(m[1]))) continue;
    const rec = byFrame.get(Number(m[1])) || {};
    for (const [, k, v] of m[2].matchAll(/(\w+)=(\d+)/g)) rec[k] = Number(v) / 1000;
    byFrame.set(Number(m[1]), rec);
  }
  return byFrame;
}

// The way of one frame, stage by stage, each as the median over the samples that have it.
function breakdown(name, measured) {
  const times = frameTimes(measured.map((s) => s.paint.seq));
  const stages = [
    ['wait for capture', 'change', 'capture'],
    ['capture', 'capture', 'captured'],
    ['change detection', 'captured', 'diffed'],
    ['encoding', 'diffed', 'encoded'],
    ['queue to writer', 'encoded', 'writing'],
    ['writer (TLS write)', 'writing', 'written'],
    ['relay in (to service)', 'written', 'relayIn'],
    ['relay (service to page socket)', 'relayIn', 'relayOut'],
    ['page receive', 'relayOut', 'received'],
    ['page decode', 'received', 'decoded'],
    ['page paint', 'decoded', 'painted'],
  ];
  const lines = [];
  let complete = 0;
  // Frames with every timestamp: the timing lines of host and service were found and matched.
  const whole = measured.filter((s) => ['capture', 'written', 'relayIn', 'relayOut']
    .every((k) => times.get(s.paint.seq)?.[k] !== undefined)).length;
  const rows = stages.map(([label, from, to]) => {
    const d = [];
    for (const s of measured) {
      const rec = { ...times.get(s.paint.seq), change: s.change, ...s.paint };
      if (rec[from] !== undefined && rec[to] !== undefined) d.push(rec[to] - rec[from]);
    }
    complete = Math.max(complete, d.length);
    return [label, d];
  });
  lines.push(`  ${name}: way of a frame (ms, median and p95 over ${complete} frames)`);
  for (const [label, d] of rows) {
    lines.push(`    ${label.padEnd(32)} ${fmt(percentile(d, 50))} ${fmt(percentile(d, 95))}`);
  }
  return { lines, whole };
}

// The page's two ways from a JPEG of the whole screen to painted pixels, taken in turns on the
// same picture: the browser's own bitmap (the baseline) and the viewer's painter, which converts
// the decoded planes itself. Milliseconds per way and run.
function decodeWays(runs) {
  return page.evaluate(async (n) => {
    const { TilePainter } = await import('/tiles.js');
    const screen = document.getElementById('screen');
    const blob = await new Promise((r) => screen.toBlob(r, 'image/jpeg', 0.8));
    const jpeg = new Uint8Array(await blob.arrayBuffer());
    const ctx = new OffscreenCanvas(screen.width, screen.height).getContext('2d');
    const painter = new TilePainter(ctx);
    const ways = {
      'browser bitmap': async () => {
        const b = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
        ctx.drawImage(b, 0, 0);
        b.close();
      },
      'viewer painter': () => painter.paint([{ x: 0, y: 0, jpeg }]),
    };
    const times = Object.fromEntries(Object.keys(ways).map((k) => [k, []]));
    for (let i = 0; i < n; i++) {
      for (const [name, way] of Object.entries(ways)) {
        const t0 = performance.now();
        await way();
        times[name].push(performance.now() - t0);
      }
    }
    return { size: `${screen.width} x ${screen.height}`, times };
  }, runs);
}

before(async () => {
  ({ context, page } = await launch('latency'));
  probe = startProbe();
});

after(async () => {
  probe?.stop();
  await context?.close();
});

test('Latenz im Browser', async () => {
  await login(page, env.E2E_DEVICE_ID, env.E2E_PASSWORD, 'Latenz');
  await until('Verbindung', () => page.evaluate(() => window.viewer.state === 'connected'), 45000);
  await until('erstes Bild', () => page.evaluate(() => window.viewer.frames > 0));
  // The page's events, timed where the viewer handles them.
  await page.evaluate(() => {
    window.inputTimes = [];
    for (const type of ['mousemove', 'keydown']) {
      window.addEventListener(type, () => window.inputTimes.push(
        performance.timeOrigin + performance.now()), true);
    }
  });

  const still = await stillCpu([0, 0, 1280, 800], 5000);
  const small = await glassToGlass([900, 520, 240, 160], samples);
  const large = await glassToGlass([0, 0, 1280, 640], samples);
  report('glass to glass, 240 x 160 change', small.map((s) => s.paint.painted - s.change));
  report('glass to glass, 1280 x 640 change', large.map((s) => s.paint.painted - s.change));
  const stream = await continuousChange([0, 0, 1280, 800], 3000);

  // Mouse moves over the probe window (which covers the top of the screen), each to a new place.
  const moves = [];
  for (let i = 0; i < samples; i++) {
    const px = 100 + ((i * 97) % 1000), py = 100 + ((i * 53) % 400);
    const p = await pagePoint(page, px, py);
    const seen = probe.events.length;
    await page.mouse.move(p.x, p.y);
    const sent = await page.evaluate(() => window.inputTimes.at(-1));
    const ev = await until('Mausbewegung in X', () => probe.events.slice(seen).find(
      (e) => e.motion && Math.abs(e.motion[0] - px) <= 2 && Math.abs(e.motion[1] - py) <= 2),
    3000).catch(() => null);
    if (ev) moves.push(ev.t - sent);
    await sleep(30 + Math.random() * 50);
  }
  report('mouse move to X event', moves);

  // Key presses into the probe window, which holds the X keyboard focus.
  await probe.ask('focus');
  const c = await pagePoint(page, 640, 320);
  await page.mouse.click(c.x, c.y);
  const keys = [];
  for (let i = 0; i < samples; i++) {
    const seen = probe.events.length;
    await page.keyboard.down('KeyA');
    const sent = await page.evaluate(() => window.inputTimes.at(-1));
    await page.keyboard.up('KeyA');
    const ev = await until('Taste in X', () => probe.events.slice(seen).find(
      (e) => e.key !== undefined), 3000).catch(() => null);
    if (ev) keys.push(ev.t - sent);
    await sleep(30 + Math.random() * 50);
  }
  report('key press to X event', keys);

  const decoding = await decodeWays(samples);

  const lines = ['', `Latency (ms; ${samples} attempts each; ${link || 'loopback'}):`,
                 `  ${'measurement'.padEnd(36)}  n     p50     p95`];
  for (const r of results) {
    lines.push(`  ${r.name.padEnd(36)} ${String(r.n).padStart(3)} ${fmt(r.p50)} ${fmt(r.p95)}`);
  }
  lines.push(`  host CPU, still screen (% of a core)    ${fmt(still)}`);
  lines.push(`  continuous whole-screen change: ${stream.fps.toFixed(1)} frames/s, ` +
             `${Math.round(stream.bytesPerFrame)} bytes/frame`);
  const ways = [breakdown('240 x 160 change', small), breakdown('1280 x 640 change', large)];
  for (const w of ways) lines.push(...w.lines);
  lines.push(`  page decode and paint of one JPEG of the whole screen (${decoding.size}), ` +
             'the two ways in turns (ms, median and p95):');
  const base = percentile(decoding.times['browser bitmap'], 50);
  for (const [name, d] of Object.entries(decoding.times)) {
    const ratio = (percentile(d, 50) / base).toFixed(2);
    lines.push(`    ${name.padEnd(32)} ${fmt(percentile(d, 50))} ${fmt(percentile(d, 95))}` +
               `   ${ratio} of the browser's`);
  }
  console.log(lines.join('\n'));
  if (env.E2E_LATENCY_OUT) fs.writeFileSync(env.E2E_LATENCY_OUT, `${lines.join('\n')}\n`);

  for (const r of results) assert.ok(r.n >= samples / 2, `${r.name}: only ${r.n} measurements`);
  for (const w of ways) assert.ok(w.whole >= samples / 2, `frames with all timing lines: ${w.whole}`);
});
