// Headless Chromium plays each stream from the server on 127.0.0.1:9000 with the DASH player, on a
// page that comes from another origin (another port), so the browser enforces the cross-origin
// rules exactly as for a player embedded in somebody else's site.
//
// Passes when, for each stream, the video's currentTime advances at least 3 s with no player or
// page error, and every request that carried a Range header was answered 206.
//
// Environment:
//   CLIENTS_NODE_MODULES   the node_modules that "npm ci" filled (default: next to this file)
//   STRIP_CROSS_ORIGIN=1   route the page's requests through a proxy that drops
//                          Access-Control-Allow-Origin: shows that the test notices its absence
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeModules = process.env.CLIENTS_NODE_MODULES || path.join(here, 'node_modules');
const require = createRequire(path.join(nodeModules, 'resolve-from-here.js'));
const { chromium } = require('playwright-core');

const serverOrigin = 'http://127.0.0.1:9000';
const streams = [
  { name: 'SegmentTemplate sample', manifest: '/manifest.mpd', ranged: false },
  { name: 'single file with byte ranges', manifest: '/single/manifest.mpd', ranged: true },
];
const wantedSeconds = 3;
const perStreamMs = 40_000;
const wholeTestMs = 120_000;

const pageFiles = {
  '/': { file: path.join(here, 'player.html'), type: 'text/html; charset=utf-8' },
  '/dash.all.min.js': {
    file: path.join(nodeModules, 'dashjs', 'dist', 'modern', 'umd', 'dash.all.min.js'),
    type: 'text/javascript; charset=utf-8',
  },
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

// The page's own origin: the player page and the player library, nothing else.
function startPageServer() {
  const server = http.createServer((req, res) => {
    const entry = pageFiles[new URL(req.url, 'http://x').pathname];
    if (!entry) {
      // 204 rather than 404 for the favicon, so the browser console shows only what matters
      res.writeHead(req.url === '/favicon.ico' ? 204 : 404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': entry.type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(entry.file));
  });
  return { server, origin: listen(server) };
}

// Test-only: passes everything between page and server through, except the cross-origin field.
function startStrippingProxy() {
  const server = http.createServer((req, res) => {
    const upstream = http.request(`${serverOrigin}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      const headers = { ...answer.headers };
      delete headers['access-control-allow-origin'];
      res.writeHead(answer.statusCode, headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return { server, origin: listen(server) };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Plays one stream in a new tab; gives a list of failures (empty when it played properly).
async function play(context, pageOrigin, mediaOrigin, stream) {
  const page = await context.newPage();
  // The HTTP cache would answer some ranges itself from bytes it already holds; every range
  // must be asked of the server.
  const devtools = await context.newCDPSession(page);
  await devtools.send('Network.enable');
  await devtools.send('Network.setCacheDisabled', { cacheDisabled: true });
  const failures = [];
  const consoleLines = [];
  const exchanges = new Map(); // request -> { url, range, status, failure, settled }
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.url().startsWith(mediaOrigin)) {
      exchanges.set(r, { url: r.url(), range: r.headers()['range'], status: null, failure: null, settled: false });
    }
  });
  page.on('response', (a) => {
    const x = exchanges.get(a.request());
    if (x) x.status = a.status();
  });
  page.on('requestfinished', (r) => {
    const x = exchanges.get(r);
    if (x) x.settled = true;
  });
  page.on('requestfailed', (r) => {
    const x = exchanges.get(r);
    if (x) Object.assign(x, { settled: true, failure: r.failure()?.errorText ?? 'failed' });
  });

  const url = `${pageOrigin}/?manifest=${encodeURIComponent(mediaOrigin + stream.manifest)}`;
  await page.goto(url, { timeout: 15_000 });

  const deadline = Date.now() + perStreamMs;
  let start = null;
  let now = null;
  for (;;) {
    const seen = await page.evaluate(() => ({
      time: document.getElementById('video').currentTime,
      errors: window.playerState.errors.slice(),
    }));
    failures.push(...seen.errors.filter((e) => !failures.includes(e)));
    if (start === null) start = seen.time;
    now = seen.time;
    if (failures.length > 0 || now - start >= wantedSeconds || Date.now() > deadline) break;
    await sleep(250);
  }
  if (now - start < wantedSeconds) {
    failures.push(`currentTime went from ${start.toFixed(2)} s to ${now.toFixed(2)} s, not ${wantedSeconds} s further`);
  }

  // Let the downloads that are still running end before their answers are judged.
  for (const settleBy = Date.now() + 5_000; Date.now() < settleBy; await sleep(100)) {
    if ([...exchanges.values()].every((x) => x.settled)) break;
  }
  const all = [...exchanges.values()];
  const ranged = all.filter((x) => x.range !== undefined);
  for (const x of ranged) {
    if (x.status !== 206 || x.failure) {
      failures.push(`Range ${x.range} for ${x.url} was answered ${x.status ?? 'not at all'}${x.failure ? ` (${x.failure})` : ''}`);
    }
  }
  if (stream.ranged && ranged.length === 0) failures.push('the player sent no Range request for a single-file stream');
  const late = await page.evaluate(() => window.playerState.errors.slice());
  failures.push(...late.filter((e) => !failures.includes(e)));
  await page.close();
  const summary = `${stream.name}: played ${start.toFixed(2)} s -> ${now.toFixed(2)} s; ${all.length} requests, ${ranged.length} with Range`;
  if (failures.length > 0) {
    console.log(`FAIL ${summary}`);
    for (const f of failures) console.log(`  ${f}`);
    // What the browser itself saw, to tell a refused cross-origin read from a broken answer
    for (const x of all.filter((y) => y.failure && y.range === undefined)) {
      console.log(`  (request for ${x.url} failed: ${x.failure})`);
    }
    console.log('  browser console:');
    for (const line of consoleLines.slice(-20)) console.log(`    ${line}`);
  } else {
    console.log(`ok   ${summary}`);
  }
  return failures.length === 0;
}

async function main() {
  const strip = process.env.STRIP_CROSS_ORIGIN === '1';
  const pages = startPageServer();
  const proxy = strip ? startStrippingProxy() : null;
  const pageOrigin = await pages.origin;
  const mediaOrigin = strip ? await proxy.origin : serverOrigin;
  if (strip) console.log(`Access-Control-Allow-Origin is stripped by a proxy at ${mediaOrigin}`);

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'clients-chromium-'));
  // Also on the watchdog's exit and on a TERM, after which playwright has closed the browser
  process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));
  let context = null;
  let passed = 0;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium', // never a browser that a tool downloads for itself
      headless: true,
      timeout: 30_000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    for (const stream of streams) {
      if (await play(context, pageOrigin, mediaOrigin, stream)) passed += 1;
    }
  } finally {
    await context?.close().catch(() => {});
    pages.server.closeAllConnections();
    pages.server.close();
    proxy?.server.closeAllConnections();
    proxy?.server.close();
  }
  const failed = streams.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

// Bounded even when the browser hangs: exiting makes playwright kill the browser it started.
setTimeout(() => {
  console.log(`FAIL: the browser test did not end within ${wholeTestMs / 1000} s`);
  process.exit(1);
}, wholeTestMs).unref();

main().then(
  (ok) => process.exit(ok ? 0 : 1),
  (e) => {
    console.log(`FAIL: ${e.stack || e}`);
    process.exit(1);
  },
);
