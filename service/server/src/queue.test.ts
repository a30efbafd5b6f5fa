// The job queue takes turns across bands: one band's many uploads do not push another band's
// song behind all of them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eachBackend } from './testing/backends.js';
import { pageClient, signedInUser } from './testing/services.js';

eachBackend('fair job claims', (service) => {
  test('each claim goes to the band served longest ago, oldest job first within a band', async () => {
    const bands: Record<string, string> = {};
    for (const name of ['A', 'B', 'C']) {
      const { client } = await signedInUser(service(), `queue-${name}`);
      const { data, error } = await client.from('groups').insert({ name }).select('id').single<{ id: string }>();
      assert.equal(error, null);
      bands[data!.id] = name;
    }
    const byName = Object.fromEntries(Object.entries(bands).map(([id, name]) => [name, id]));
    // Queued in this order: A's four uploads, then B's one, then C's two, all within one tick of
    // the clock, so only the queue's own order tells them apart.
    const queued = ['A', 'A', 'A', 'A', 'B', 'C', 'C'];
    await service().ctx.db.execScript(queued.map((name, index) => `
      with song as (
        insert into public.songs (group_id, title, original_path, digest, extension, size_bytes, language, upload_complete)
        values ('${byName[name]}', 'Song ${index}', '${byName[name]}/${index}/original.mp3', '${index.toString(16).padStart(64, '0')}', 'mp3', 1, 'de', true)
        returning id, group_id)
      insert into public.jobs (group_id, song_id, kind, created_at)
      select group_id, id, 'song', '2026-12-01 12:00:00+00' from song;`).join('\n'));

    const worker = pageClient(service().url, service().ctx.keys.serviceRoleKey);
    const songs = await worker.from('songs').select('id, title').in('group_id', Object.keys(bands));
    assert.equal(songs.error, null);
    const titles = Object.fromEntries(songs.data!.map((song) => [song.id as string, song.title as string]));
    const order: string[] = [];
    for (;;) {
      const { data, error } = await worker.rpc('claim_job', { p_lease_seconds: 600 });
      assert.equal(error, null);
      const [job] = data as { group_id: string; song_id: string }[];
      if (!job) break;
      order.push(`${bands[job.group_id]} ${titles[job.song_id]}`);
    }
    assert.deepEqual(order, ['A Song 0', 'B Song 4', 'C Song 5', 'A Song 1', 'C Song 6', 'A Song 2', 'A Song 3']);

    // A job whose lease ran out goes back to the queue in its band's turn: B's, served longest ago.
    await service().ctx.db.execScript(`
      update public.jobs set lease_until = clock_timestamp() - interval '1 second'
      where group_id in ('${byName.A}', '${byName.B}');`);
    const again: string[] = [];
    for (let i = 0; i < 2; i++) {
      const { data } = await worker.rpc('claim_job', { p_lease_seconds: 600 });
      again.push(bands[(data as { group_id: string }[])[0]!.group_id]!);
    }
    assert.deepEqual(again, ['B', 'A']);
  });
});
