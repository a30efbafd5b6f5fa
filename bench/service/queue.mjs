// Song jobs per minute through the local service's queue on PostgreSQL with 1, 2 and 4 real
// workers (build/worker/lyrafold-worker), each run on a fresh queue of as many songs. The
// ratio to one worker shows whether the queue or the machine is the limit: beside it, where the
// CPU time went (the workers' jobs, the service process) and how busy the machine's cores were.
// Anchor: one song job alone on an empty queue after a warm-up job, in this run.
// Run: scripts/service.sh --prepare && node bench/service/queue.mjs
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = (name) => path.join(root, 'service/server/dist', name);
const { startPostgres, tempDir } = await import(dist('testing/services.js'));
const { closeClients } = await import(dist('testing/band.js'));
const { queueBand, queueSong, startWorker, stopWorker, waitFor, WORKER } = await import(dist('testing/workers.js'));

const JOBS = Number(process.env.BENCH_JOBS ?? 10); // per run
const SECONDS = Number(process.env.BENCH_SONG_S ?? 30); // length of each song
const WORKERS = [1, 2, 4];
if (!existsSync(WORKER)) throw new Error(`${WORKER} is missing: run scripts/setup.sh first`);
const TICK = 100; // clock ticks per second of /proc

/** CPU seconds of a process, with its reaped children (a worker's jobs run in children). */
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) / TICK;
}
/** Busy and total CPU ticks of the whole machine. */
function machine() {
  const [, ...ticks] = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).map(Number);
  const idle = ticks[3] + ticks[4];
  const total = ticks.reduce((a, b) => a + b, 0);
  return { busy: total - idle, total };
}

const postgres = await startPostgres();
const child = spawn(process.execPath, [dist('main.js'), '--data', path.join(tempDir(), 'data'), '--port', '0', '--database-url', postgres.url], { stdio: ['ignore', 'pipe', 'inherit'] });
const [line] = await once(createInterface({ input: child.stdout }), 'line');
const ready = JSON.parse(line);
// What the test helpers read of a running service.
const service = { url: ready.url, ctx: { keys: { anonKey: ready.anonKey, serviceRoleKey: readFileSync(ready.serviceRoleKeyFile, 'utf8') } } };
const band = await queueBand(service);

async function statuses(ids) {
  const { data, error } = await band.host.client.from('songs').select('status').in('id', ids);
  if (error) throw error;
  return data.map((row) => row.status);
}

/** Time and CPU for `workers` workers to bring `count` queued songs to ready. */
async function run(workers, count, seed) {
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(await queueSong(band, seed + i, SECONDS));
  const serviceBefore = cpuSeconds(child.pid);
  const machineBefore = machine();
  const start = performance.now();
  const children = Array.from({ length: workers }, () => startWorker(service, band));
  let workerCpu = 0;
  try {
    await waitFor(`${count} songs`, async () => (await statuses(ids)).every((s) => s === 'ready' || s === 'failed'), 30 * 60_000, 50);
    // Workers are idle now; their finished jobs are reaped within 100 ms.
    await new Promise((resolve) => setTimeout(resolve, 300));
    workerCpu = children.reduce((sum, c) => sum + cpuSeconds(c.pid), 0);
  } finally {
    await Promise.all(children.map((c) => stopWorker(c)));
  }
  const seconds = (performance.now() - start) / 1000;
  const machineAfter = machine();
  const failed = (await statuses(ids)).filter((s) => s !== 'ready').length;
  if (failed) throw new Error(`${failed} songs failed`);
  return {
    seconds, workerCpu: workerCpu / count, serviceCpu: (cpuSeconds(child.pid) - serviceBefore) / count,
    busy: (machineAfter.busy - machineBefore.busy) / (machineAfter.total - machineBefore.total),
  };
}

await run(1, 1, 1000); // warm-up: the service's and the database's first requests
const single = await run(1, 1, 2000);
const rows = [];
let base;
for (const workers of WORKERS) {
  const figures = await run(workers, JOBS, workers * 100);
  const perMinute = JOBS / (figures.seconds / 60);
  base ??= perMinute;
  rows.push({ workers, perMinute, ratio: perMinute / base, ...figures });
}
await closeClients();
child.kill('SIGTERM');
await once(child, 'exit');
await postgres.stop();

const cores = cpus().length;
const f = (value, width, digits = 1) => value.toFixed(digits).padStart(width);
console.log(`song jobs (${SECONDS} s songs, ${JOBS} per run) on PostgreSQL, ${cores} cores`);
console.log(`anchor: one job alone ${single.seconds.toFixed(1)} s = ${(60 / single.seconds).toFixed(1)} jobs/min (worker CPU ${single.workerCpu.toFixed(2)} s, service CPU ${single.serviceCpu.toFixed(2)} s)`);
console.log('workers  seconds  jobs/min  ratio to 1  bound  worker CPU s/job  service CPU s/job  machine busy');
for (const row of rows) {
  console.log(`${String(row.workers).padStart(7)}  ${f(row.seconds, 7)}  ${f(row.perMinute, 8)}  ${f(row.ratio, 10, 2)}  ${String(Math.min(row.workers, cores)).padStart(5)}  ${f(row.workerCpu, 15, 2)}  ${f(row.serviceCpu, 17, 2)}  ${f(100 * row.busy, 11, 0)} %`);
}
