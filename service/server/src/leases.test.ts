// Job leases on PostgreSQL with real workers: a lease ends with its worker's silence and the job
// goes to the next claim; a worker that lost its job can no longer report, fail or finish it,
// and nothing of a dead worker's half-done job is visible, nor does a worker that stood still
// past its lease touch the results of the job's new holder; four workers on twenty queued songs
// do each exactly once; a job cancelled while it runs has its process ended.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from './service.js';
import { chart, closeClients, must } from './testing/band.js';
import { startPostgres, startTestService, type PgServer } from './testing/services.js';
import { queueBand, queueSong, startWorker, stopWorker, waitFor, WORKER, type QueueBand } from './testing/workers.js';

/** The code with which the service refuses a job call from a worker that lost the job's lease. */
const REASSIGNED = 'LJ002';

describe('job leases (pg)', () => {
  let pg: PgServer;
  let service: RunningService;
  let band: QueueBand;

  before(async () => {
    assert.ok(existsSync(WORKER), `${WORKER} is missing: build the native side first (scripts/setup.sh)`);
    pg = await startPostgres();
    service = await startTestService({ databaseUrl: pg.url });
    band = await queueBand(service);
    // Every claim, as the queue hands it out (a test's own record beside the service's schemas).
    await service.ctx.db.execScript(`
      create schema test_record;
      create table test_record.claims (job uuid not null, lease uuid not null);
      create function test_record.note_claim() returns trigger language plpgsql as $$
      begin
        if new.lease is not null and new.lease is distinct from old.lease then
          insert into test_record.claims values (new.id, new.lease);
        end if;
        return new;
      end $$;
      create trigger note_claim after update on public.jobs for each row execute function test_record.note_claim();`);
  });
  after(async () => {
    await closeClients();
    await service?.stop();
    await pg?.stop();
  });

  async function song(id: string) {
    return must(band.host.client.from('songs').select('*').eq('id', id).single<Record<string, unknown>>());
  }
  async function claims(job: string): Promise<number> {
    const { rows } = await service.ctx.db.transaction(null, (tx) => tx.query('select 1 from test_record.claims where job = $1', [job]));
    return rows.length;
  }
  async function jobOf(songId: string): Promise<{ id: string; status: string; progress: number } | null> {
    const { rows } = await service.ctx.db.transaction(null, (tx) =>
      tx.query<{ id: string; status: string; progress: string }>('select id, status, progress from public.jobs where song_id = $1', [songId]));
    return rows[0] ? { ...rows[0], progress: Number(rows[0].progress) } : null;
  }

  test('a lease that ran out moves the job to the next claim; the old holder is refused everywhere', async () => {
    const id = await queueSong(band, 11);
    const [first] = await must(band.worker.rpc('claim_job', { p_lease_seconds: 1 })) as { id: string; lease: string }[];
    await must(band.worker.rpc('report_job_progress', { p_job: first!.id, p_progress: 10, p_lease: first!.lease }));
    assert.deepEqual(await must(band.worker.rpc('claim_job')), [], 'a held job is not handed out');
    await new Promise((resolve) => setTimeout(resolve, 1200));
    const [second] = await must(band.worker.rpc('claim_job', { p_lease_seconds: 60 })) as { id: string; lease: string }[];
    assert.equal(second?.id, first!.id);
    assert.notEqual(second!.lease, first!.lease);

    const finish = (lease: string) => band.worker.rpc('finish_song_job', {
      p_job: first!.id, p_duration_ms: 60000, p_instrumental_path: `${band.group}/${id}/instrumental.wav`,
      p_vocals_path: null, p_chart_path: `${band.group}/${id}/chart.json`,
      p_chart: chart(),
      p_lease: lease,
    });
    const refusals = [
      ['report', band.worker.rpc('report_job_progress', { p_job: first!.id, p_progress: 50, p_lease: first!.lease })],
      ['fail', band.worker.rpc('fail_job', { p_job: first!.id, p_error: 'x', p_lease: first!.lease })],
      ['finish', finish(first!.lease)],
    ] as const;
    for (const [what, call] of refusals) assert.equal((await call).error?.code, REASSIGNED, what);
    const row = await song(id);
    assert.equal(row.status, 'processing', 'nothing of the old holder became visible');
    assert.equal(row.chart_version, null);

    const done = await finish(second!.lease);
    assert.equal(done.error?.message, undefined);
    assert.equal((await song(id)).status, 'ready');
  });

  test('a worker killed mid-job loses it when its lease runs out, and another worker finishes it', async () => {
    const id = await queueSong(band, 12, 30);
    const dying = startWorker(service, band, ['--lease-s', '2']);
    await waitFor('the first worker to report progress', async () => ((await jobOf(id))?.progress ?? 0) > 0, 60_000, 20);
    const job = (await jobOf(id))!;
    await stopWorker(dying, 'SIGKILL');
    const row = await song(id);
    assert.equal(row.status, 'processing');
    assert.equal(row.instrumental_path, null, 'no result of the dead worker is visible');

    const next = startWorker(service, band, ['--lease-s', '2']);
    try {
      await waitFor('the second worker to finish the song', async () => (await song(id)).status === 'ready', 180_000, 200);
    } finally {
      await stopWorker(next);
    }
    assert.equal(await claims(job.id), 2, 'claimed by the dead worker, then by the second one');
    const { data } = await band.host.client.from('chart_versions').select('version').eq('song_id', id);
    assert.deepEqual(data, [{ version: 1 }], 'finished once');
  });

  test('a worker that stood still past its lease stores, fails and removes nothing of the job\'s new holder', async () => {
    const id = await queueSong(band, 13, 30);
    const slow = startWorker(service, band, ['--lease-s', '1']);
    try {
      await waitFor('the first worker to report progress', async () => ((await jobOf(id))?.progress ?? 0) > 0, 60_000, 20);
      // The job runs in a child process of the worker: that one stands still.
      const child = Number(readFileSync(`/proc/${slow.pid}/task/${slow.pid}/children`, 'utf8').trim().split(/\s+/)[0]);
      process.kill(child, 'SIGSTOP');
      await waitFor('the lease to run out', async () => (await service.ctx.db.transaction(null, (tx) =>
        tx.query('select 1 from public.jobs where song_id = $1 and lease_until < clock_timestamp()', [id]))).rows.length === 1);
      const next = startWorker(service, band, ['--once']);
      await new Promise((resolve) => next.once('exit', resolve));
      const row = await song(id);
      assert.equal(row.status, 'ready', String(row.error_message));
      const stem = async () => Buffer.from(await (await must(band.host.client.storage.from('stems').download(String(row.instrumental_path)))).arrayBuffer());
      const finished = await stem();

      process.kill(child, 'SIGCONT');
      await waitFor('the old holder to give up', async () => !existsSync(`/proc/${child}`) || readFileSync(`/proc/${child}/stat`, 'utf8').includes(') Z'), 120_000, 100);
      const after = await song(id);
      assert.equal(after.status, 'ready');
      assert.equal(after.chart_version, 1);
      assert.ok((await stem()).equals(finished), 'the new holder\'s stem is untouched');
    } finally {
      await stopWorker(slow);
    }
  });

  test('a job cancelled while it runs has its process ended, and the worker goes on with the next job', async () => {
    const id = await queueSong(band, 14, 60);
    const worker = startWorker(service, band, ['--lease-s', '3']);
    try {
      await waitFor('the worker to report progress', async () => ((await jobOf(id))?.progress ?? 0) > 0, 60_000, 20);
      const child = Number(readFileSync(`/proc/${worker.pid}/task/${worker.pid}/children`, 'utf8').trim().split(/\s+/)[0]);
      await service.ctx.db.transaction(null, (tx) => tx.query('delete from public.jobs where song_id = $1', [id]));
      await waitFor('the job\'s process to end', async () => !existsSync(`/proc/${child}`), 60_000, 50);
      const next = await queueSong(band, 15);
      await waitFor('the next song', async () => (await song(next)).status === 'ready', 120_000, 200);
      assert.equal(worker.exitCode, null, 'the worker itself runs on');
      assert.equal((await song(id)).instrumental_path, null, 'the cancelled job stored nothing');
    } finally {
      await stopWorker(worker);
    }
  });

  test('four workers on twenty queued songs do each exactly once', async () => {
    const ids: string[] = [];
    for (let i = 0; i < 20; i++) ids.push(await queueSong(band, 20 + i));
    const jobs = await Promise.all(ids.map(async (id) => (await jobOf(id))!.id));
    const workers = Array.from({ length: 4 }, () => startWorker(service, band));
    try {
      await waitFor('all twenty songs', async () => {
        const { data } = await band.host.client.from('songs').select('status').in('id', ids);
        return (data ?? []).every((row) => row.status === 'ready' || row.status === 'failed');
      }, 600_000, 250);
    } finally {
      await Promise.all(workers.map((worker) => stopWorker(worker)));
    }
    const { data: songs } = await band.host.client.from('songs').select('id, status, chart_version').in('id', ids);
    assert.deepEqual(songs!.map((row) => row.status), ids.map(() => 'ready'));
    for (const job of jobs) assert.equal(await claims(job), 1, `job ${job} claimed once`);
    const { data: versions } = await band.host.client.from('chart_versions').select('song_id').in('song_id', ids);
    assert.equal(versions!.length, 20, 'one chart version per song: each finished once');
  });
});
