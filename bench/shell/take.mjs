// A take's way from the native side into the page and up to the service, in the real window:
// a 3-minute take (48 kHz, mono, 24 bits, as the engine writes it) is read through the bridge
// (`audio_read_take` via window.__LYRAFOLD__.invoke) and uploaded with the page's own upload
// module (ui/service/upload.ts) into the `takes` bucket of the local service. Prints time and the
// peak resident memory (VmHWM, reset before each step) of the program, its web process and its
// network process. Anchor of the same run: the page fetching the same bytes as a stored object
// from the local service into an ArrayBuffer. Steps alternate, BENCH_RUNS times (default 3);
// medians.
// Run: scripts/setup.sh (or a build of ui, service/server and the program), then
//   node bench/shell/take.mjs            (LYRAFOLD_BIN=<program> to measure another build)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const server = path.join(root, 'service/server');
const dist = (name) => path.join(server, 'dist', name);
const { tempDir } = await import(dist('testing/services.js'));
const { makeBand, must, registerTake, closeClients } = await import(dist('testing/band.js'));

const BIN = process.env.LYRAFOLD_BIN ?? path.join(root, 'build/shell/lyrafold');
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const RATE = 48_000;
const SAMPLES = 180 * RATE;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const status = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

/** The take as the engine's WAV writer makes it: WAVE_FORMAT_EXTENSIBLE, mono, 24 bits. */
function takeWav() {
  const data = Buffer.alloc(68 + 3 * SAMPLES);
  data.write('RIFF', 0);
  data.writeUInt32LE(60 + 3 * SAMPLES, 4);
  data.write('WAVEfmt ', 8);
  data.writeUInt32LE(40, 16);
  data.writeUInt16LE(0xfffe, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(RATE, 24);
  data.writeUInt32LE(RATE * 3, 28);
  data.writeUInt16LE(3, 32);
  data.writeUInt16LE(24, 34);
  data.writeUInt16LE(22, 36);
  data.writeUInt16LE(24, 38);
  data.writeUInt32LE(1, 40);
  Buffer.from([1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71]).copy(data, 44);
  data.write('data', 60);
  data.writeUInt32LE(3 * SAMPLES, 64);
  for (let i = 0; i < SAMPLES; i++) data.writeIntLE(Math.round(0.4 * Math.sin((2 * Math.PI * 220 * i) / RATE) * 8388607), 68 + 3 * i, 3);
  return data;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Every process below `pid`, with its command name. */
function descendants(pid) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      parent.set(Number(entry), { ppid: Number(stat.slice(close + 2).split(' ')[1]), name: stat.slice(stat.indexOf('(') + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const queue = [pid];
  while (queue.length > 0) {
    const p = queue.shift();
    for (const [child, { ppid, name }] of parent) {
      if (ppid === p) {
        out.push({ pid: child, name });
        queue.push(child);
      }
    }
  }
  return out;
}

const work = tempDir('lyrafold-bench-take-');
const children = [];
const stopAll = async () => {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([once(child, 'exit'), sleep(5000)]);
    }
  }
};

try {
  // A private display when none is set.
  if (!process.env.DISPLAY) {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(xvfb);
    const [number] = await once(createInterface({ input: xvfb.stdio[3] }), 'line');
    process.env.DISPLAY = `:${number.trim()}`;
  }

  // The local service as its own process.
  const service_ = spawn(process.execPath, [dist('main.js'), '--data', path.join(work, 'service'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(service_);
  const [line] = await once(createInterface({ input: service_.stdout }), 'line');
  const ready = JSON.parse(line);
  const service = { url: ready.url, ctx: { keys: { anonKey: ready.anonKey, serviceRoleKey: readFileSync(ready.serviceRoleKeyFile, 'utf8') } } };
  const band = await makeBand(service);
  const { data: { session: auth } } = await band.host.client.auth.getSession();

  // The take in the program's audio root, and the same bytes stored on the service (the anchor).
  const wav = takeWav();
  const takeId = crypto.randomUUID();
  const audio = path.join(work, 'data', 'app.lyrafold.desktop', 'audio');
  mkdirSync(audio, { recursive: true });
  writeFileSync(path.join(audio, `${takeId}.wav`), wav);
  writeFileSync(path.join(audio, `${takeId}.json`), JSON.stringify({
    createdAtMs: Date.now(), id: takeId, userId: band.host.id, sessionId: band.session, lineId: band.hostLine,
    durationSamples: SAMPLES, songStartSample: 0, latencyOffsetSamples: 0,
  }));
  const stored = await registerTake(band.host, band.session, band.hostLine, SAMPLES);
  await must(band.worker.storage.from('takes').upload(stored.path, wav, { contentType: 'audio/wav' }));
  const { signedUrl } = await must(band.host.client.storage.from('takes').createSignedUrl(stored.path, 3600));

  // The program, started by WebKitWebDriver as the desktop tests start it.
  const port = await freePort();
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, XDG_DATA_HOME: path.join(work, 'data'), XDG_CACHE_HOME: path.join(work, 'cache'), XDG_CONFIG_HOME: path.join(work, 'config') },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  children.push(driver);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; !(await fetch(`${base}/status`).then((r) => r.ok, () => false)); i++) {
    if (i > 150) throw new Error('WebKitWebDriver did not answer');
    await sleep(100);
  }
  const created = await (await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BIN, args: ['--automation', '--service', service.url] } } } }),
  })).json();
  if (!created.value.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(created)}`);
  const sessionBase = `${base}/session/${created.value.sessionId}`;
  const run = async (body, ...args) => {
    const answer = await (await fetch(`${sessionBase}/execute/async`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        script: `const done = arguments[arguments.length - 1]; const args = [...arguments].slice(0, -1);
          (async () => { ${body} })().then((v) => done({ ok: v ?? null }), (e) => done({ error: String(e && e.message || e) }));`,
        args,
      }),
    })).json();
    if (answer.value?.error !== undefined || answer.value?.ok === undefined) throw new Error(`page: ${JSON.stringify(answer.value)}`);
    return answer.value.ok;
  };
  for (let i = 0; !(await run('return document.readyState === "complete" && typeof window.__LYRAFOLD__ === "object";').catch(() => false)); i++) {
    if (i > 100) throw new Error('the page did not load');
    await sleep(100);
  }

  const program = descendants(driver.pid).find((p) => p.name === 'lyrafold');
  const below = descendants(program.pid);
  const web = below.find((p) => p.name === 'WebKitWebProces');
  const network = below.find((p) => p.name === 'WebKitNetworkPr');
  const processes = { program: program.pid, web: web.pid, network: network.pid };

  // The page's upload module: the one export of the built chunk that takes seven arguments.
  const uploadChunk = readdirSync(path.join(root, 'ui/dist/assets')).find((f) => /^upload-.*\.js$/.test(f));
  await run(`
    const module = await import('/assets/${uploadChunk}');
    const starts = Object.values(module).filter((f) => typeof f === 'function' && f.length === 7);
    if (starts.length !== 1) throw new Error('no upload function in the upload module');
    window.__benchUpload = starts[0];`);

  /** One step: its time in the page, and per process the growth of its peak over the resident size before. */
  async function step(body, ...args) {
    await sleep(1500);
    const before = {};
    for (const [name, pid] of Object.entries(processes)) {
      writeFileSync(`/proc/${pid}/clear_refs`, '5');
      before[name] = status(pid, 'VmRSS');
    }
    const result = await run(body, ...args);
    const peak = {};
    for (const [name, pid] of Object.entries(processes)) peak[name] = status(pid, 'VmHWM') - before[name];
    return { ...result, peak };
  }

  const steps = { anchor: [], read: [], readUpload: [] };
  let lastUpload = '';
  for (let i = 0; i < RUNS; i++) {
    steps.anchor.push(await step(`
      const t = performance.now();
      const bytes = await (await fetch(args[0])).arrayBuffer();
      return { ms: performance.now() - t, size: bytes.byteLength };`, signedUrl));
    steps.read.push(await step(`
      const t = performance.now();
      const bytes = await window.__LYRAFOLD__.invoke('audio_read_take', { id: args[0], userId: args[1] });
      return { ms: performance.now() - t, size: bytes.byteLength };`, takeId, band.host.id));
    const target = await registerTake(band.host, band.session, band.hostLine, SAMPLES);
    lastUpload = target.path;
    steps.readUpload.push(await step(`
      const t = performance.now();
      let bytes = await window.__LYRAFOLD__.invoke('audio_read_take', { id: args[0], userId: args[1] });
      const read = performance.now() - t;
      const file = new File([bytes], args[0] + '.wav', { type: 'audio/wav' });
      const size = bytes.byteLength;
      bytes = null;
      const client = { auth: { getSession: async () => ({ data: { session: { access_token: args[4] } }, error: null }) } };
      const handle = window.__benchUpload(client, { url: args[2], key: args[5] }, 'takes', args[3], file, args[6], () => {});
      await handle.completion;
      return { ms: performance.now() - t, readMs: read, size };`,
      takeId, band.host.id, service.url, target.path, auth.access_token, service.ctx.keys.anonKey, target.id));
  }
  for (const s of Object.values(steps).flat()) if (s.size !== wav.length) throw new Error(`${s.size} bytes arrived, not ${wav.length}`);
  const uploaded = await must(band.host.client.storage.from('takes').download(lastUpload));
  if (!Buffer.from(await uploaded.arrayBuffer()).equals(wav)) throw new Error('the uploaded take differs from the file');

  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const row = (label, list, field = 'ms') => {
    const ms = median(list.map((s) => s[field]));
    const peaks = Object.keys(processes).map((p) => median(list.map((s) => s.peak[p])).toFixed(1).padStart(8));
    return `${label.padEnd(44)} ${ms.toFixed(0).padStart(7)} ms ${peaks.join(' ')}`;
  };
  console.log(`take: ${mib(wav.length)} MiB (${SAMPLES / RATE} s, 48 kHz mono 24 bits); program ${BIN}; medians of ${RUNS}`);
  console.log(`${'step'.padEnd(44)} ${'time'.padStart(10)} ${'peak above RSS before, MiB:'.padStart(10)}`);
  console.log(`${''.padEnd(44)} ${''.padStart(10)} ${Object.keys(processes).map((p) => p.padStart(8)).join(' ')}`);
  console.log(row('anchor: fetch of the stored object', steps.anchor));
  console.log(row('audio_read_take into an ArrayBuffer', steps.read));
  console.log(row('audio_read_take + upload (read part)', steps.readUpload, 'readMs'));
  console.log(row('audio_read_take + upload (whole)', steps.readUpload));
  const ratio = median(steps.read.map((s) => s.ms)) / median(steps.anchor.map((s) => s.ms));
  console.log(`read / anchor time ratio: ${ratio.toFixed(2)}`);
  await fetch(sessionBase, { method: 'DELETE' }).catch(() => undefined);
  await closeClients();
} finally {
  await stopAll();
  rmSync(work, { recursive: true, force: true });
}
