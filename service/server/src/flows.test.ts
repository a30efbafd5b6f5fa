// The band's way through the service with the page's own client library, on both back ends:
// accounts, a band with an invite, a song made ready by the worker, a session cast and
// started; every refusal arrives as the procedure's own sentence.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eachBackend } from './testing/backends.js';
import { pageClient, signedInUser } from './testing/services.js';

/** A small valid chart over 60 s with parts P1 and P2 and one line each plus a duet line. */
function chart() {
  const line = (id: string, startMs: number, endMs: number, singers: string[]) => ({
    id, startMs, endMs, text: `Zeile ${id}`, singers,
    words: [{ text: 'Zeile', startMs, endMs }],
    type: singers.length === 1 ? 'solo' : 'duet',
  });
  return {
    schemaVersion: 1,
    song: { title: 'Duett', artist: 'Zwei', durationMs: 60000, key: 'C', bpm: 120, audioFingerprint: null },
    parts: ['P1', 'P2'],
    lines: [line('a', 0, 1000, ['P1']), line('b', 1000, 2000, ['P2']), line('c', 2000, 3000, ['P1', 'P2'])],
    referencePitch: { hopMs: 10, f0Hz: [0, 220.5, 440] },
  };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Any = any;

/** The data of a call that must succeed. */
async function ok(call: PromiseLike<{ error: unknown }>): Promise<Any> {
  const result = (await call) as { data?: unknown; error: unknown };
  assert.equal(result.error, null);
  return result.data;
}

async function refusal(call: PromiseLike<{ error: { message: string; code?: string } | null }>): Promise<string> {
  const { error } = await call;
  assert.ok(error, 'expected a refusal');
  return error.message;
}

eachBackend('band flow', (service) => {
  test('accounts: sign-up signs in, the same e-mail twice and wrong passwords get their codes', async () => {
    const ada = await signedInUser(service(), 'ada');
    const user = await ok(ada.client.auth.getUser());
    assert.equal(user.user?.email, ada.email);

    const other = pageClient(service().url, service().ctx.keys.anonKey);
    const again = await other.auth.signUp({ email: ada.email.toUpperCase(), password: 'another password' });
    assert.equal(again.error?.code, 'user_already_exists');
    assert.equal(again.error?.status, 422);

    const wrong = await other.auth.signInWithPassword({ email: ada.email, password: 'not it at all' });
    const unknown = await other.auth.signInWithPassword({ email: 'nobody@example.test', password: 'not it at all' });
    for (const answer of [wrong, unknown]) {
      assert.equal(answer.error?.code, 'invalid_credentials');
      assert.equal(answer.error?.status, 400);
      assert.equal(answer.error?.message, 'Invalid login credentials');
    }
    const short = await other.auth.signUp({ email: 'short@example.test', password: '12345' });
    assert.equal(short.error?.code, 'weak_password');

    const signedIn = await ok(other.auth.signInWithPassword({ email: ada.email, password: ada.password }));
    assert.equal(signedIn.user?.id, ada.id);
  });

  test('refresh tokens rotate; a used one ends the whole sign-in session', async () => {
    const ben = await signedInUser(service(), 'ben');
    const first = (await ben.client.auth.getSession()).data.session!;
    const refreshed = await ok(ben.client.auth.refreshSession());
    assert.notEqual(refreshed.session?.refresh_token, first.refresh_token);

    // Someone replays the first token: refused, and the session it belonged to ends.
    const thief = pageClient(service().url, service().ctx.keys.anonKey);
    const replay = await thief.auth.refreshSession({ refresh_token: first.refresh_token });
    assert.equal(replay.error?.code, 'refresh_token_already_used');
    const after = await ben.client.auth.refreshSession({ refresh_token: refreshed.session!.refresh_token });
    assert.equal(after.error?.code, 'refresh_token_not_found');
    const user = await ben.client.auth.getUser(refreshed.session!.access_token);
    assert.ok(user.error, 'the ended session no longer reads its user');

    const unknown = await thief.auth.refreshSession({ refresh_token: 'not-a-token' });
    assert.equal(unknown.error?.code, 'refresh_token_not_found');
  });

  test('sign-out ends the session: its refresh token and user reads are refused', async () => {
    const cem = await signedInUser(service(), 'cem');
    const session = (await cem.client.auth.getSession()).data.session!;
    await ok(cem.client.auth.signOut());
    const refresh = await pageClient(service().url, service().ctx.keys.anonKey).auth.refreshSession({ refresh_token: session.refresh_token });
    assert.equal(refresh.error?.code, 'refresh_token_not_found');
    const response = await fetch(`${service().url}/auth/v1/user`, { headers: { apikey: service().ctx.keys.anonKey, authorization: `Bearer ${session.access_token}` } });
    assert.equal(response.status, 403);
    assert.equal((await response.json()).error_code, 'session_not_found');
  });

  test('band founded, invite, join, song registered and made ready, session cast and started', async () => {
    const ada = await signedInUser(service(), 'host');
    const ben = await signedInUser(service(), 'guest');
    const outsider = await signedInUser(service(), 'outsider');

    const band = await ok(ada.client.from('groups').insert({ name: 'Flow' }).select('id,name,owner_id').single());
    assert.equal(band.owner_id, ada.id);
    assert.equal(await refusal(ada.client.from('groups').insert({ name: '' })), 'Bitte einen Bandnamen mit 1 bis 100 Zeichen angeben.');

    assert.equal(await refusal(ben.client.rpc('create_group_invite', { p_group: band.id })), 'Nur wer die Band gegründet hat, kann Einladungen erstellen.');
    const token = await ok(ada.client.rpc('create_group_invite', { p_group: band.id }));
    assert.equal(await ok(ben.client.rpc('join_group', { p_token: token })), band.id);
    assert.equal(await refusal(outsider.client.rpc('join_group', { p_token: crypto.randomUUID() })), 'Diese Einladung ist ungültig oder abgelaufen.');
    assert.deepEqual(await ok(ben.client.from('groups').select('id,name').eq('id', band.id)), [{ id: band.id, name: 'Flow' }]);
    assert.deepEqual(await ok(outsider.client.from('groups').select('id')), []);

    const digest = 'f'.repeat(64);
    const args = { p_group: band.id, p_title: 'Duett', p_artist: 'Zwei', p_extension: 'wav', p_size: 10, p_digest: digest, p_language: 'de' };
    const song = await ok(ada.client.rpc('register_song', args));
    assert.equal(song.original_path, `${band.id}/${song.id}/original.wav`);
    assert.deepEqual(await ok(ada.client.rpc('register_song', args)), song, 'registering the same file again gives the same path');
    assert.equal(await refusal(outsider.client.rpc('register_song', args)), 'Diese Band wurde nicht gefunden.');
    assert.equal(await refusal(ada.client.rpc('complete_song_upload', { p_song: song.id })), 'Die Datei ist noch nicht vollständig hochgeladen.');

    // The upload itself belongs to the storage area; here the object row stands in for it.
    await service().ctx.db.transaction(null, (tx) =>
      tx.query(`insert into storage.objects (bucket_id, name, metadata) values ('songs', $1, '{}')`, [song.original_path]));
    await ok(ada.client.rpc('complete_song_upload', { p_song: song.id }));

    // The processing worker, with the service-role key.
    const worker = pageClient(service().url, service().ctx.keys.serviceRoleKey);
    const jobs = await ok(worker.rpc('claim_job'));
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].song_id, song.id);
    await ok(worker.rpc('finish_song_job', {
      p_job: jobs[0].id, p_duration_ms: 60000, p_instrumental_path: `${band.id}/s/instrumental.wav`,
      p_vocals_path: `${band.id}/s/vocals.wav`, p_chart_path: `${band.id}/s/chart.json`, p_chart: chart(),
    }));
    const ready = await ok(ben.client.from('songs').select('id,status,chart_version').eq('id', song.id).single());
    assert.deepEqual(ready, { id: song.id, status: 'ready', chart_version: 1 });

    const session = await ok(ada.client.rpc('create_session', { p_song: song.id, p_version: 1, p_count: 2, p_name: ' Ada ' }));
    assert.equal(await refusal(ben.client.rpc('start_session', { p_session: session })), 'Das darf nur der Host der Session.');
    await ok(ben.client.rpc('join_session', { p_session: session, p_name: 'Ben' }));
    await ok(ada.client.rpc('assign_session_part', { p_session: session, p_user: ben.id, p_part: 'P2' }));
    const players = await ok(ada.client.from('session_players').select('user_id,part,display_name,ready')
      .eq('session_id', session).order('display_name'));
    assert.deepEqual(players.map((p: { display_name: string; part: string }) => [p.display_name, p.part]), [['Ada', 'P1'], ['Ben', 'P2']]);
    const revision = await ok(ada.client.from('sessions').select('assignment_version').eq('id', session).single());
    for (const player of [ada, ben]) {
      await ok(player.client.rpc('set_session_ready', { p_session: session, p_ready: true, p_revision: revision.assignment_version }));
    }
    await ok(ada.client.rpc('start_session', { p_session: session }));
    const started = await ok(ben.client.from('sessions').select('status').eq('id', session)
      .in('status', ['recording', 'mixing']).maybeSingle());
    assert.deepEqual(started, { status: 'recording' });
    assert.deepEqual(await ok(outsider.client.from('sessions').select('id').eq('id', session)), []);
  });

  test('procedure results: numbers, objects, sets and nothing, as the client expects them', async () => {
    const user = await signedInUser(service(), 'clock');
    const clock = await ok(user.client.rpc('server_clock'));
    assert.equal(typeof clock, 'number');
    assert.ok(Math.abs(Number(clock) - Date.now()) < 60_000);
    const none = await ok(pageClient(service().url, service().ctx.keys.serviceRoleKey).rpc('claim_job'));
    assert.ok(Array.isArray(none));
  });
});

