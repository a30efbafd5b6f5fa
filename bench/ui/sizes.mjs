#!/usr/bin/env node
// Prints the gzipped sizes of the page's first load (main script + style sheet, as named in
// index.html) and of every module loaded on demand, from the built ui/dist.
// Usage: node bench/ui/sizes.mjs [path/to/dist]   (exit status 1 when the first load is over target)
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const TARGET_FIRST_LOAD = 200 * 1000; // bytes, gzipped
const TARGET_LIBRARY = 40 * 1000; // the library page's own module, gzipped
const dist = resolve(process.argv[2] ?? fileURLToPath(new URL('../../ui/dist/', import.meta.url)));
const html = readFileSync(join(dist, 'index.html'), 'utf8');

const firstLoad = [...html.matchAll(/<(?:script[^>]*\ssrc|link[^>]*rel="stylesheet"[^>]*\shref)="\/([^"]+)"/g)].map((m) => m[1]);
const assets = readdirSync(join(dist, 'assets')).map((name) => `assets/${name}`);
const lazy = assets.filter((name) => !firstLoad.includes(name));

const KINDS = [
  [/^assets\/LibraryPage-/, 'library page'],
  [/^assets\/digest\.worker-/, 'song digest worker (library page)'],
  [/^assets\/useLiveQueries-/, 'live queries (shared by pages)'],
  [/^assets\/jobFailures-/, 'query layer and job failure texts (shared by pages)'],
  [/^assets\/format-/, 'number and date format (shared by pages)'],
  [/^assets\/limits-/, 'limits (shared by pages)'],
  [/^assets\/upload-/, 'resumable upload (shared by pages)'],
  [/^assets\/reveal-/, 'session panels and reveal rules (shared by pages)'],
  [/^assets\/contract-/, 'service contract (shared by pages)'],
  [/^assets\/SessionsPage-/, 'sessions page'],
  [/^assets\/ChartEditor-/, 'chart editor'],
  [/^assets\/MixLibrary-/, 'mix library'],
  [/^assets\/chart-/, 'chart schema and check'],
  [/^assets\/icons-/, 'icons'],
];
const kind = (name) => KINDS.find(([re]) => re.test(name))?.[1] ?? 'other (unexpected)';

function sizes(name) {
  const data = readFileSync(join(dist, name));
  return { raw: data.length, gzip: gzipSync(data, { level: 9 }).length };
}

const kb = (bytes) => (bytes / 1000).toFixed(1).padStart(8) + ' kB';
const row = (label, name, s) => console.log(`${label.padEnd(34)}${kb(s.raw)}${kb(s.gzip)}   ${name}`);

console.log(`${'file'.padEnd(34)}${'raw'.padStart(11)}${'gzip'.padStart(11)}`);
let total = { raw: 0, gzip: 0 };
for (const name of firstLoad) {
  const s = sizes(name);
  total = { raw: total.raw + s.raw, gzip: total.gzip + s.gzip };
  row(name.endsWith('.css') ? 'first load: style sheet' : 'first load: main script', name, s);
}
row('first load: total', '', total);
for (const name of lazy) row(`on demand: ${kind(name)}`, name, sizes(name));
console.log(`files in the build: ${assets.length + 1} (index.html + ${assets.length} assets)`);

const ok = total.gzip <= TARGET_FIRST_LOAD;
console.log(`first load ${kb(total.gzip).trim()} gzipped, target ≤ ${TARGET_FIRST_LOAD / 1000} kB: ${ok ? 'met' : 'MISSED'}`);
const library = lazy.find((name) => kind(name) === 'library page');
const libraryGzip = library ? sizes(library).gzip : Infinity;
const libraryOk = libraryGzip <= TARGET_LIBRARY;
console.log(`library page ${library ? kb(libraryGzip).trim() : 'missing'} gzipped, target ≤ ${TARGET_LIBRARY / 1000} kB: ${libraryOk ? 'met' : 'MISSED'}`);
process.exit(ok && libraryOk ? 0 : 1);
