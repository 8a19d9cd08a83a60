// Draws the splash picture and the connect screenshot with Debian's chromium and synthesises the
// offline sound (needs `lame`). Run once: node scripts/make-assets.mjs; the results are committed.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const pub = new URL('../public/', import.meta.url).pathname;
const logo = readFileSync(join(pub, 'logo.svg'), 'utf8');

const splash = `<!doctype html><html><body style="margin:0;width:640px;height:358px;overflow:hidden;background:#07090d">
<svg width="640" height="358" viewBox="0 0 640 358" xmlns="http://www.w3.org/2000/svg" font-family="Nunito Sans, sans-serif">
  <defs>
    <radialGradient id="glow" cx="0.72" cy="0.45" r="0.7"><stop offset="0" stop-color="#ff7a45" stop-opacity="0.55"/><stop offset="1" stop-color="#07090d" stop-opacity="0"/></radialGradient>
    <linearGradient id="beam" x1="0" x2="1"><stop offset="0" stop-color="#ffb347" stop-opacity="0"/><stop offset="0.5" stop-color="#ffb347"/><stop offset="1" stop-color="#ff6a2e" stop-opacity="0"/></linearGradient>
    <pattern id="dots" width="16" height="16" patternUnits="userSpaceOnUse"><circle cx="2" cy="2" r="1" fill="#1f2633"/></pattern>
  </defs>
  <rect width="640" height="358" fill="url(#dots)"/>
  <rect width="640" height="358" fill="url(#glow)"/>
  <g transform="translate(392 62)">
    <rect x="0" y="0" width="128" height="228" rx="22" fill="#10141c" stroke="#3a4356" stroke-width="3"/>
    <rect x="10" y="22" width="108" height="180" rx="8" fill="#171d28"/>
    <rect x="22" y="40" width="84" height="10" rx="5" fill="#ff7a45"/>
    <rect x="22" y="62" width="60" height="8" rx="4" fill="#3a4356"/>
    <rect x="22" y="80" width="72" height="8" rx="4" fill="#3a4356"/>
    <rect x="22" y="104" width="84" height="54" rx="8" fill="#222a38"/>
    <path d="M30 146l14-16 12 9 16-22 18 14" fill="none" stroke="#ffb347" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>
    <rect x="50" y="211" width="28" height="5" rx="2.5" fill="#3a4356"/>
  </g>
  <g stroke="url(#beam)" stroke-width="2.5" fill="none" stroke-linecap="round">
    <path d="M392 120 C 320 110, 300 150, 230 150"/>
    <path d="M392 170 C 330 170, 300 190, 230 196"/>
    <path d="M392 220 C 330 230, 310 240, 230 244"/>
  </g>
  <g fill="#ffb347"><circle cx="300" cy="135" r="3.5"/><circle cx="276" cy="188" r="3"/><circle cx="318" cy="232" r="2.5"/></g>
  <g transform="translate(58 96) scale(0.62)">${logo.replace(/<svg[^>]*>/, '').replace('</svg>', '')}</g>
  <text x="150" y="150" font-size="46" font-weight="900" fill="#f4f6fa" letter-spacing="1">Orvalis</text>
  <text x="152" y="180" font-size="15" font-weight="600" fill="#98a1b6">every analytics hit, live</text>
  <g font-size="12" font-weight="800" fill="#07090d">
    <rect x="62" y="236" width="70" height="22" rx="11" fill="#ffa000"/><text x="74" y="251">Firebase</text>
    <rect x="140" y="236" width="42" height="22" rx="11" fill="#f9ab00"/><text x="150" y="251">UA</text>
    <rect x="190" y="236" width="58" height="22" rx="11" fill="#ff6f61"/><text x="201" y="251">Adobe</text>
    <rect x="256" y="236" width="80" height="22" rx="11" fill="#a98ae6"/><text x="267" y="251">Snowplow</text>
  </g>
</svg></body></html>`;

const connect = `<!doctype html><html><body style="margin:0;width:360px;height:400px;background:#f3f4f8;font-family:'Nunito Sans',sans-serif;color:#1d1f24">
<div style="padding:18px 20px 8px;font-size:24px;font-weight:600">Wireless debugging</div>
<div style="margin:8px 14px;padding:16px 18px;border-radius:24px;background:#d9e4ff;display:flex;justify-content:space-between;align-items:center">
  <span style="font-size:17px;font-weight:600">Use wireless debugging</span>
  <span style="width:44px;height:24px;border-radius:12px;background:#3559c7;position:relative"><span style="position:absolute;right:3px;top:3px;width:18px;height:18px;border-radius:50%;background:#fff"></span></span>
</div>
<div style="margin:14px 14px 0;border-radius:20px;background:#fff;overflow:hidden">
  <div style="padding:14px 18px;border-bottom:1px solid #eceef3"><div style="font-size:16px;font-weight:600">Device name</div><div style="color:#5d6270;font-size:14px">Pixel test phone</div></div>
  <div style="padding:14px 18px;border-bottom:1px solid #eceef3;position:relative"><div style="font-size:16px;font-weight:600">IP address &amp; Port</div>
    <div style="color:#5d6270;font-size:14px">192.168.1.23:<span style="position:relative;color:#1d1f24;font-weight:700">37519<span style="position:absolute;left:-4px;top:-4px;width:48px;height:24px;border:3px solid #e5484d;border-radius:14px"></span></span></div></div>
  <div style="padding:14px 18px;border-bottom:1px solid #eceef3"><div style="font-size:16px;font-weight:600">Pair device with QR code</div><div style="color:#5d6270;font-size:14px">Pair new devices using QR code scanner</div></div>
  <div style="padding:14px 18px"><div style="font-size:16px;font-weight:600">Pair device with pairing code</div><div style="color:#5d6270;font-size:14px">Pair new devices using six-digit code</div></div>
</div></body></html>`;

const dir = mkdtempSync(join(tmpdir(), 'orvalis-assets-'));
const context = await chromium.launchPersistentContext(dir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await context.newPage();
await page.setViewportSize({ width: 640, height: 358 });
await page.setContent(splash);
await page.screenshot({ path: join(pub, 'splash_loader.jpg'), type: 'jpeg', quality: 88 });
await page.setViewportSize({ width: 360, height: 400 });
await page.setContent(connect);
await page.screenshot({ path: join(pub, 'connect.png') });
await context.close();

// A short falling "d'oh": a pitch glide with a soft attack, mono 22.05 kHz.
const rate = 22050;
const seconds = 0.55;
const n = Math.floor(rate * seconds);
const pcm = Buffer.alloc(44 + n * 2);
let phase = 0;
for (let i = 0; i < n; i++) {
  const t = i / rate;
  const f = t < 0.12 ? 330 : 330 - (t - 0.12) * 300;
  phase += (2 * Math.PI * f) / rate;
  const env = Math.min(1, t / 0.015) * Math.exp(-3.2 * t);
  const s = env * (0.7 * Math.sin(phase) + 0.25 * Math.sin(2 * phase) + 0.08 * Math.sin(3 * phase));
  pcm.writeInt16LE(Math.round(s * 26000), 44 + i * 2);
}
pcm.write('RIFF', 0);
pcm.writeUInt32LE(36 + n * 2, 4);
pcm.write('WAVEfmt ', 8);
pcm.writeUInt32LE(16, 16);
pcm.writeUInt16LE(1, 20);
pcm.writeUInt16LE(1, 22);
pcm.writeUInt32LE(rate, 24);
pcm.writeUInt32LE(rate * 2, 28);
pcm.writeUInt16LE(2, 32);
pcm.writeUInt16LE(16, 34);
pcm.write('data', 36);
pcm.writeUInt32LE(n * 2, 40);
const wav = join(dir, 'doh.wav');
writeFileSync(wav, pcm);
execFileSync('lame', ['--quiet', '-b', '64', wav, join(pub, 'doh.mp3')]);
rmSync(dir, { recursive: true, force: true });
console.log('assets written to', pub);
