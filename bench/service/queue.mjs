// Song jobs per minute through the local service's queue on PostgreSQL with 1, 2 and 4 real
// workers (build/worker/lyrafold-worker), each run on a fresh queue of as many songs. The
// ratio to one worker shows whether the queue or the machine is the limit: with the machine's
// cores as the bound, a ratio near min(workers, cores) means the queue costs little.
// Anchor: the same song job run once by the worker alone against an empty queue, in this run.
// Run: scripts/service.sh --prepare && node bench/service/queue.mjs
import { existsSync } from 'node:fs';
import { cpus } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = (name) => path.join(root, 'service/server/dist', name);
const { startPostgres, startTestService } = await import(dist('testing/services.js'));
const { closeClients } = await import(dist('testing/band.js'));
const { queueBand, queueSong, startWorker, stopWorker, waitFor, WORKER } = await import(dist('testing/workers.js'));

const JOBS = Number(process.env.BENCH_JOBS ?? 12); // per run
const SECONDS = Number(process.env.BENCH_SONG_S ?? 8); // length of each song
const WORKERS = [1, 2, 4];
if (!existsSync(WORKER)) throw new Error(`${WORKER} is missing: run scripts/setup.sh first`);

const postgres = await startPostgres();
const service = await startTestService({ databaseUrl: postgres.url });
const band = await queueBand(service);

async function statuses(ids) {
  const { data, error } = await band.host.client.from('songs').select('status').in('id', ids);
  if (error) throw error;
  return data.map((row) => row.status);
}

/** Seconds for `workers` workers to bring `count` queued songs to ready. */
async function run(workers, count, seed) {
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(await queueSong(band, seed + i, SECONDS));
  const start = performance.now();
  const children = Array.from({ length: workers }, () => startWorker(service, band));
  try {
    await waitFor(`${count} songs`, async () => (await statuses(ids)).every((s) => s === 'ready' || s === 'failed'), 30 * 60_000, 50);
  } finally {
    await Promise.all(children.map((child) => stopWorker(child)));
  }
  const seconds = (performance.now() - start) / 1000;
  const failed = (await statuses(ids)).filter((s) => s !== 'ready').length;
  if (failed) throw new Error(`${failed} songs failed`);
  return seconds;
}

// The anchor: one job, one worker, nothing else queued (includes the worker's start).
const single = await run(1, 1, 1000);
const rows = [];
let base;
for (const workers of WORKERS) {
  const seconds = await run(workers, JOBS, workers * 100);
  const perMinute = JOBS / (seconds / 60);
  base ??= perMinute;
  rows.push({ workers, seconds, perMinute, ratio: perMinute / base });
}
await closeClients();
await service.stop();
await postgres.stop();

const cores = cpus().length;
console.log(`song jobs (${SECONDS} s songs, ${JOBS} per run) on PostgreSQL, ${cores} cores`);
console.log(`anchor: one job alone ${single.toFixed(1)} s = ${(60 / single).toFixed(1)} jobs/min`);
console.log('workers  seconds   jobs/min   ratio to 1 worker   bound min(workers, cores)');
for (const row of rows) {
  console.log(`${String(row.workers).padStart(7)}  ${row.seconds.toFixed(1).padStart(7)}   ${row.perMinute.toFixed(1).padStart(8)}   ${row.ratio.toFixed(2).padStart(17)}   ${String(Math.min(row.workers, cores)).padStart(25)}`);
}
