// Figures of the local service's storage and change feed, on the embedded database:
// - a 200 MB resumable upload through tus-js-client configured as the page configures it,
//   against curl PUT of the same file to a plain local HTTP sink that writes it to disk;
// - a 200 MB signed download with curl, against curl of the same file from a static server
//   (python3 -m http.server);
// - change latency from a procedure call to the event at 8 subscribers (median and p95);
// - resident memory of the service process with 50 idle sockets, each with a channel joined.
// Each transfer runs BENCH_RUNS times (default 3), alternating with its anchor; medians.
// Run: scripts/service.sh --prepare && node bench/service/storage.mjs
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { closeSync, createWriteStream, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const server = path.join(root, 'service/server');
const dist = (name) => path.join(server, 'dist', name);
const require = createRequire(path.join(server, 'package.json'));
const tus = require('tus-js-client');
const { pageClient, tempDir } = await import(dist('testing/services.js'));
const { makeBand, must, registerSong, closeClients } = await import(dist('testing/band.js'));
const { signedInUser } = await import(dist('testing/services.js'));
const run = promisify(execFile);

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SIZE = 200 * 1000 * 1000;
const SUBSCRIBERS = 8;
const CHANGES = 40;
const IDLE_SOCKETS = 50;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(q * values.length))];
const mbps = (bytes, ms) => bytes / 1e6 / (ms / 1000);
const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const work = tempDir('lyrafold-bench-storage-');
const file = path.join(work, 'song.wav');
const data = randomBytes(SIZE);
writeFileSync(file, data);

// The service as its own process, as scripts/service.sh runs it.
// BENCH_NODE_FLAGS go to the service's node (e.g. --cpu-prof --cpu-prof-dir=/tmp/prof).
const nodeFlags = (process.env.BENCH_NODE_FLAGS ?? '').split(' ').filter(Boolean);
const child = spawn(process.execPath, [...nodeFlags, dist('main.js'), '--data', path.join(work, 'data'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const [line] = await once(createInterface({ input: child.stdout }), 'line');
const ready = JSON.parse(line);
const service = { url: ready.url, ctx: { keys: { anonKey: ready.anonKey, serviceRoleKey: readFileSync(ready.serviceRoleKeyFile, 'utf8') } } };

// Anchors: a sink that writes a PUT body to disk, and a static file server.
const sink = http.createServer(async (request, response) => {
  await pipeline(request, createWriteStream(path.join(work, 'sink.bin')));
  response.end('ok');
});
await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
const sinkUrl = `http://127.0.0.1:${sink.address().port}/upload`;
const staticPort = 20000 + Math.floor(Math.random() * 20000);
const statics = spawn('python3', ['-m', 'http.server', String(staticPort), '--bind', '127.0.0.1', '--directory', work], { stdio: 'ignore' });
await sleep(700);

async function timed(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

const curl = (...args) => run('curl', ['-sS', '--fail', '-o', path.join(work, 'download.bin'), ...args], { maxBuffer: 1 << 20 });

try {
  const band = await makeBand(service);
  const uploads = [];
  const puts = [];
  const downloads = [];
  const statics_ = [];
  let stored;
  for (let run_ = 0; run_ < RUNS; run_++) {
    // Each run stores a new song: its first bytes differ, so its registered digest does too
    // (the service checks a member's song file against it).
    data.writeUInt32BE(run_, 0);
    const fd = openSync(file, 'r+');
    writeSync(fd, data, 0, 4, 0);
    closeSync(fd);
    const song = await registerSong(band.host, band.group, SIZE, createHash('sha256').update(data).digest('hex'));
    const { data: { session } } = await band.host.client.auth.getSession();
    puts.push(await timed(() => run('curl', ['-sS', '--fail', '-o', '/dev/null', '-T', file, sinkUrl])));
    uploads.push(await timed(() => new Promise((resolve, reject) => {
      new tus.Upload(data, {
        endpoint: `${service.url}/storage/v1/upload/resumable`, chunkSize: 6291456, uploadDataDuringCreation: true,
        retryDelays: [0, 1000, 3000, 5000, 10000],
        metadata: { bucketName: 'songs', objectName: song.original_path, contentType: 'audio/wav', cacheControl: '3600' },
        headers: { authorization: `Bearer ${session.access_token}`, apikey: service.ctx.keys.anonKey },
        onSuccess: resolve, onError: reject,
      }).start();
    })));
    stored = song.original_path;
    const { signedUrl } = await must(band.host.client.storage.from('songs').createSignedUrl(stored, 300));
    statics_.push(await timed(() => curl(`http://127.0.0.1:${staticPort}/song.wav`)));
    downloads.push(await timed(() => curl(signedUrl)));
  }
  if (!readFileSync(path.join(work, 'download.bin')).equals(data)) throw new Error('the download differs from the upload');

  // Change latency: 8 members subscribed to the band's library; the host registers songs.
  const members = [];
  for (let i = 0; i < SUBSCRIBERS; i++) {
    const member = await signedInUser(service, `listener${i}`);
    const token = await must(band.host.client.rpc('create_group_invite', { p_group: band.group }));
    await must(member.client.rpc('join_group', { p_token: token }));
    members.push(member);
  }
  const arrivals = new Map();
  const channels = await Promise.all(members.map((member, i) => new Promise((resolve, reject) => {
    const channel = member.client.channel(`library-${band.group}`)
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'songs', filter: `group_id=eq.${band.group}` }, (payload) => {
        const at = performance.now();
        const list = arrivals.get(payload.new.id) ?? [];
        list.push(at);
        arrivals.set(payload.new.id, list);
      })
      .subscribe((status) => (status === 'SUBSCRIBED' ? resolve(channel) : status !== 'CLOSED' && reject(new Error(`${i}: ${status}`))));
  })));
  const latencies = [];
  for (let i = 0; i < CHANGES; i++) {
    // From the call's start: the commit happens inside the call, so this bounds commit → event.
    const start = performance.now();
    const { id } = await registerSong(band.host, band.group, 10, randomBytes(32).toString('hex'));
    const end = Date.now() + 2000;
    while ((arrivals.get(id)?.length ?? 0) < SUBSCRIBERS && Date.now() < end) await sleep(1);
    const heard = arrivals.get(id) ?? [];
    if (heard.length < SUBSCRIBERS) throw new Error(`change ${i}: ${heard.length} of ${SUBSCRIBERS} subscribers heard it`);
    for (const at of heard) latencies.push(at - start);
    await sleep(20);
  }
  for (const channel of channels) await channel.unsubscribe();

  // Memory with idle sockets.
  await sleep(500);
  const before = rssMiB(child.pid);
  const idle = [];
  for (let i = 0; i < IDLE_SOCKETS; i++) {
    const client = pageClient(service.url, service.ctx.keys.anonKey);
    idle.push(client);
    await new Promise((resolve) => client.channel(`idle-${i}`)
      .on('postgres_changes', { event: '*', schema: 'public', table: 'songs', filter: `group_id=eq.${band.group}` }, () => undefined)
      .subscribe((status) => status === 'SUBSCRIBED' && resolve()));
  }
  await sleep(1000);
  const withSockets = rssMiB(child.pid);
  for (const client of idle) await client.realtime.disconnect();

  const row = (name, value, anchor, target) => console.log(`${name.padEnd(44)} ${value.padStart(14)}   ${anchor.padStart(22)}   ${target}`);
  console.log(`local service on PGlite, ${RUNS} runs each (medians), ${SIZE / 1e6} MB`);
  row('figure', 'value', 'anchor (same run)', 'target');
  const up = mbps(SIZE, median(uploads));
  const put = mbps(SIZE, median(puts));
  row('tus upload, 6 MiB chunks', `${up.toFixed(0)} MB/s`, `curl PUT ${put.toFixed(0)} MB/s`, `≥ 0.8×: ${(up / put).toFixed(2)}×`);
  const down = mbps(SIZE, median(downloads));
  const stat = mbps(SIZE, median(statics_));
  row('signed download (curl)', `${down.toFixed(0)} MB/s`, `static ${stat.toFixed(0)} MB/s`, `≥ 0.8×: ${(down / stat).toFixed(2)}×`);
  row(`change latency, ${SUBSCRIBERS} subscribers, median`, `${median(latencies).toFixed(1)} ms`, '', '');
  row(`change latency, ${SUBSCRIBERS} subscribers, p95`, `${quantile(latencies, 0.95).toFixed(1)} ms`, '', '≤ 100 ms');
  row(`service RSS, ${IDLE_SOCKETS} idle sockets`, `${withSockets.toFixed(1)} MiB`, `before ${before.toFixed(1)} MiB`, `+${((withSockets - before) * 1024 / IDLE_SOCKETS).toFixed(0)} KiB a socket`);
} finally {
  await closeClients();
  child.kill('SIGTERM');
  statics.kill('SIGTERM');
  sink.close();
  rmSync(work, { recursive: true, force: true });
}

