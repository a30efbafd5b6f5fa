// Backups: a band with songs, takes, chart versions and a mix is backed up from a running service
// and restored onto an empty data folder (and from PGlite onto PostgreSQL); every row and every
// object comes back byte for byte, and the restored service lets its members in with their
// passwords. A damaged backup is refused with the damaged file's name before anything is
// written, and so is a target that is not empty.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { cp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { backup, BackupError, readAllRows, restore, serveBackups } from './backup.js';
import type { Database } from './db/database.js';
import { openPg } from './db/pg.js';
import { openPglite } from './db/pglite.js';
import type { RunningService } from './service.js';
import { closeClients, makeBand, must, registerTake, type Band } from './testing/band.js';
import { pageClient, startPostgres, startTestService, tempDir, type PgServer } from './testing/services.js';

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'main.js');
const run = promisify(execFile);

/** Songs, takes, a saved chart version and a finished mix, with their objects. */
async function fillBand(band: Band): Promise<void> {
  const { host, worker, group, song, session } = band;
  for (const name of ['instrumental.wav', 'vocals.wav', 'waveform.json']) {
    await must(worker.storage.from('stems').upload(`${group}/${song}/${name}`, randomBytes(3000 + name.length), { contentType: 'application/octet-stream' }));
  }
  const { chart } = await must(host.client.from('chart_versions').select('chart').eq('song_id', song).eq('version', 1).single<{ chart: { lines: { text: string }[] } }>());
  chart.lines[0]!.text = 'Geänderte Zeile „mit“ Zeichen';
  await must(host.client.rpc('save_chart', { p_song: song, p_version: 1, p_chart: chart }));

  const take = await registerTake(host, session, band.hostLine, 4800);
  await must(host.client.storage.from('takes').upload(take.path, randomBytes(take.bytes), { contentType: 'audio/wav' }));
  await must(host.client.rpc('complete_take_upload', { p_take: take.id }));
  await must(host.client.rpc('select_take', { p_take: take.id }));
  await must(host.client.rpc('finish_recording', { p_session: session, p_latency: 0 }));
  await must(host.client.rpc('start_mix', {
    p_session: session, p_autotune: false, p_strength: 0.5, p_preset: 'clean', p_guide: false, p_allow_partial: true,
  }));
  const [job] = await must(worker.rpc('claim_job')) as { id: string }[];
  const folder = `${group}/${session}/${job!.id}`;
  for (const name of ['mix.wav', 'mix.mp3']) {
    await must(worker.storage.from('mixes').upload(`${folder}/${name}`, randomBytes(5000), { contentType: 'audio/wav' }));
  }
  await must(worker.rpc('finish_mix_job', { p_job: job!.id, p_duration_ms: 60000, p_wav_path: `${folder}/mix.wav`, p_mp3_path: `${folder}/mix.mp3` }));
}

async function objectFiles(dataDir: string): Promise<Map<string, Buffer>> {
  const dir = path.join(dataDir, 'storage', 'objects');
  const files = new Map<string, Buffer>();
  for (const name of (await readdir(dir)).sort()) files.set(name, await readFile(path.join(dir, name)));
  return files;
}

async function sameRows(restored: Database, expected: Map<string, string[]>): Promise<void> {
  const rows = await readAllRows(restored);
  assert.deepEqual([...rows.keys()], [...expected.keys()], 'the same tables');
  for (const [table, list] of expected) assert.deepEqual(rows.get(table), list, `rows of ${table}`);
}

describe('backup and restore', () => {
  const servers: PgServer[] = [];
  const services: RunningService[] = [];
  after(async () => {
    await closeClients();
    for (const service of services) await service.stop();
    for (const server of servers) await server.stop();
  });
  async function postgres(): Promise<PgServer> {
    const server = await startPostgres();
    servers.push(server);
    return server;
  }

  for (const source of ['pglite', 'pg'] as const) {
    describe(`from ${source}`, () => {
      let service: RunningService & { dataDir: string };
      let band: Band;
      let saved: string;
      let expectedRows: Map<string, string[]>;
      let expectedObjects: Map<string, Buffer>;

      before(async () => {
        service = await startTestService({ databaseUrl: source === 'pg' ? (await postgres()).url : undefined });
        services.push(service);
        band = await makeBand(service);
        await fillBand(band);
        saved = path.join(tempDir(), 'backup');
        const summary = await backup(service.ctx.db, service.dataDir, saved);
        expectedRows = await readAllRows(service.ctx.db);
        expectedObjects = await objectFiles(service.dataDir);
        // The song's file, three stems, a take and the mix's two files.
        assert.equal(expectedObjects.size, 7);
        assert.equal(summary.objects, 7);
        assert.equal(expectedRows.get('public.chart_versions')?.length, 2);
        assert.equal(expectedRows.get('public.mixes')?.length, 1);
        assert.equal(expectedRows.get('public.takes')?.length, 1);
      });

      test('every row and every object come back onto an empty data folder and into PostgreSQL', async () => {
        const targets: [string, string | undefined][] = [['pglite', undefined], ['pg', (await postgres()).url]];
        for (const [kind, databaseUrl] of targets) {
          const dataDir = path.join(tempDir(), 'restored');
          await restore(saved, {
            dataDir, databaseIsExternal: databaseUrl !== undefined,
            openDatabase: () => (databaseUrl ? openPg(databaseUrl, 2) : openPglite(path.join(dataDir, 'database'))),
          });
          const db = databaseUrl ? await openPg(databaseUrl, 2) : await openPglite(path.join(dataDir, 'database'));
          try {
            await sameRows(db, expectedRows);
          } finally {
            await db.close();
          }
          assert.deepEqual(await objectFiles(dataDir), expectedObjects, `objects byte for byte (${kind})`);

          // The restored service is the same service to its members: same keys, same passwords.
          const restored = await startTestService({ dataDir, databaseUrl });
          services.push(restored);
          assert.equal(restored.ctx.keys.anonKey, service.ctx.keys.anonKey);
          const email = (await band.host.client.auth.getUser()).data.user!.email!;
          const client = pageClient(restored.url, restored.ctx.keys.anonKey);
          const signIn = await client.auth.signInWithPassword({ email, password: 'correct horse battery' });
          assert.equal(signIn.error, null);
          const { mp3_path } = await must(client.from('mixes').select('mp3_path').eq('session_id', band.session).single<{ mp3_path: string }>());
          const mp3 = Buffer.from(await (await must(client.storage.from('mixes').download(mp3_path))).arrayBuffer());
          const original = Buffer.from(await (await must(band.host.client.storage.from('mixes').download(mp3_path))).arrayBuffer());
          assert.ok(mp3.equals(original));
          await restored.stop();
          services.splice(services.indexOf(restored), 1);
        }
      });

      if (source === 'pglite') {
        test('a damaged or incomplete backup is refused by name before anything is written', async () => {
          const sums = (await readFile(path.join(saved, 'SHA256SUMS'), 'utf8')).trim().split('\n').map((line) => line.slice(66));
          const objectFile = sums.find((file) => file.startsWith('objects/'))!;
          const cases: [string, string, (copy: string) => Promise<void>, RegExp][] = [
            ['an object with a changed byte', objectFile, async (copy) => {
              const bytes = await readFile(path.join(copy, objectFile));
              bytes[bytes.length >> 1]! ^= 1;
              await writeFile(path.join(copy, objectFile), bytes);
            }, /beschädigt/],
            ['a table file with an edited row', 'database/0.jsonl', async (copy) => {
              await writeFile(path.join(copy, 'database/0.jsonl'), '["x"]\n', { flag: 'a' });
            }, /beschädigt/],
            ['a missing object', objectFile, (copy) => rm(path.join(copy, objectFile)), /fehlt/],
            ['no checksum list (an unfinished backup)', 'SHA256SUMS', (copy) => rm(path.join(copy, 'SHA256SUMS')), /keine vollständige Sicherung/],
            ['a checksum list reaching outside the folder', 'SHA256SUMS', (copy) =>
              writeFile(path.join(copy, 'SHA256SUMS'), `${'0'.repeat(64)}  ../../etc/passwd\n`, { flag: 'a' }), /ungültige Zeile/],
          ];
          for (const [what, file, damage, message] of cases) {
            const copy = path.join(tempDir(), 'copy');
            await cp(saved, copy, { recursive: true });
            await damage(copy);
            const dataDir = path.join(tempDir(), 'target');
            await assert.rejects(
              restore(copy, { dataDir, openDatabase: () => openPglite(path.join(dataDir, 'database')) }),
              (error: unknown) => error instanceof BackupError && message.test(error.message) && error.message.includes(file),
              what,
            );
            await assert.rejects(readdir(dataDir), { code: 'ENOENT' }, `${what}: nothing written`);
          }
        });

        test('restore refuses a data folder or a database that is not empty; backup refuses a used folder', async () => {
          await assert.rejects(
            restore(saved, { dataDir: service.dataDir, openDatabase: () => openPglite(undefined) }),
            (error: unknown) => error instanceof BackupError && /Datenordner .* ist nicht leer/.test(error.message),
          );
          const pg = await postgres();
          const used = await startTestService({ databaseUrl: pg.url });
          await used.stop();
          const dataDir = path.join(tempDir(), 'fresh');
          await assert.rejects(
            restore(saved, { dataDir, databaseIsExternal: true, openDatabase: () => openPg(pg.url, 2) }),
            (error: unknown) => error instanceof BackupError && /Datenbank ist nicht leer/.test(error.message),
          );
          assert.deepEqual(await readdir(dataDir), [], 'the data folder is left empty');
          await assert.rejects(backup(service.ctx.db, service.dataDir, saved), /ist nicht leer/);
        });

        test('the command backs up a running service through it and restores from the command line', async () => {
          const stop = await serveBackups(service.ctx.db, service.dataDir);
          try {
            const to = path.join(tempDir(), 'by-command');
            const { stdout } = await run(process.execPath, [MAIN, 'backup', '--to', to, '--data', service.dataDir]);
            assert.match(stdout, /^Gesichert nach .*: \d+ Tabellen, \d+ Zeilen, 7 Objekte/);
            const dataDir = path.join(tempDir(), 'from-command');
            await run(process.execPath, [MAIN, 'restore', '--from', to], { env: { ...process.env, LYRAFOLD_DATA: dataDir } });
            assert.deepEqual(await objectFiles(dataDir), expectedObjects);
            const db = await openPglite(path.join(dataDir, 'database'));
            try {
              await sameRows(db, expectedRows);
            } finally {
              await db.close();
            }
            const refused = await run(process.execPath, [MAIN, 'restore', '--from', to, '--data', dataDir]).then(() => null, (error: { code: number; stderr: string }) => error);
            assert.equal(refused?.code, 1);
            assert.match(refused!.stderr, /ist nicht leer/);
          } finally {
            await stop();
          }
          // A service that runs but does not answer (no socket) keeps its database to itself.
          await writeFile(path.join(service.dataDir, 'service.pid'), `${process.pid}\n`);
          try {
            const refused = await run(process.execPath, [MAIN, 'backup', '--to', path.join(tempDir(), 'not-made'), '--data', service.dataDir])
              .then(() => null, (error: { stderr: string }) => error);
            assert.match(refused?.stderr ?? '', /Der Dienst läuft .*\(Prozess \d+\)/);
          } finally {
            await rm(path.join(service.dataDir, 'service.pid'));
          }
        });
      }

      // Last: it changes the band the tests above compare against.
      test('a backup taken while members upload and remove restores whole: every row\'s object and every key holds', async () => {
        // A writer keeps adding songs with their files and removing some while the backup runs.
        let writing = true;
        const writer = (async () => {
          for (let i = 0; writing && i < 200; i++) {
            const name = `${band.group}/${band.song}/extra-${i}.wav`;
            await must(band.worker.storage.from('stems').upload(name, randomBytes(2000)));
            if (i % 3 === 0) await must(band.worker.storage.from('stems').remove([name]));
            await must(band.host.client.rpc('register_song', {
              p_group: band.group, p_title: `Lied ${i}`, p_artist: 'Band', p_extension: 'wav', p_size: 10,
              p_digest: randomBytes(32).toString('hex'), p_language: 'de',
            }));
          }
        })();
        await new Promise((resolve) => setTimeout(resolve, 300));
        const during = path.join(tempDir(), 'during');
        await backup(service.ctx.db, service.dataDir, during);
        writing = false;
        await writer;

        const dataDir = path.join(tempDir(), 'restored-during');
        await restore(during, { dataDir, openDatabase: () => openPglite(path.join(dataDir, 'database')) });
        const db = await openPglite(path.join(dataDir, 'database'));
        try {
          const { rows } = await db.transaction(null, (tx) => tx.query<{ id: string }>('select id from storage.objects order by id'));
          assert.deepEqual([...(await objectFiles(dataDir)).keys()], rows.map((row) => row.id), 'one file per object row, no more');
          const songs = await db.transaction(null, (tx) => tx.query<{ n: string }>('select count(*)::text as n from public.songs'));
          assert.ok(Number(songs.rows[0]!.n) > 1, 'songs written before the snapshot are there');
        } finally {
          await db.close();
        }
      });
    });
  }
});
