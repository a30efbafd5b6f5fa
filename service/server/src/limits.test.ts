// The database keeps the limits and object paths of limits.ts (generated from service/supabase/facts/limits.json)
// as plain SQL of its own, which a hosted project takes as it is. These tests hold the two
// together on both back ends: each limit is taken at its value and refused one past it, and
// each object path the database builds or accepts is the one the constants build.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { LIMITS, OBJECT_PATHS } from './limits.js';
import { eachBackend } from './testing/backends.js';
import { closeClients, makeBand, must, track, type Band } from './testing/band.js';
import { signedInUser } from './testing/services.js';

after(closeClients);

let digests = 0;
const digest = () => (++digests).toString(16).padStart(64, 'a');

eachBackend('limits kept by the database', (service) => {
  let band: Band;
  test('a band', async () => {
    band = await makeBand(service());
  });

  test('songs: size, file types, title and artist as in LIMITS, and the object path of the original', async () => {
    const song = LIMITS.song;
    const register = (patch: Record<string, unknown>) => band.host.client.rpc('register_song', {
      p_group: band.group, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: 1, p_digest: digest(), p_language: 'de',
      ...patch,
    }).single<{ id: string; original_path: string }>();
    const cases: [string, Record<string, unknown>, boolean][] = [
      ['the largest file', { p_size: song.maxBytes }, true],
      ['one byte more', { p_size: song.maxBytes + 1 }, false],
      ...song.extensions.map((extension): [string, Record<string, unknown>, boolean] => [`a .${extension} file`, { p_extension: extension }, true]),
      ['an .ogg file', { p_extension: 'ogg' }, false],
      ['the longest title', { p_title: 'x'.repeat(song.titleMaxChars) }, true],
      ['a title one longer', { p_title: 'x'.repeat(song.titleMaxChars + 1) }, false],
      ['the longest artist', { p_artist: 'x'.repeat(song.artistMaxChars) }, true],
      ['an artist one longer', { p_artist: 'x'.repeat(song.artistMaxChars + 1) }, false],
    ];
    for (const [what, patch, taken] of cases) {
      const { data, error } = await register(patch);
      assert.equal(error === null, taken, `${what}: ${error?.message}`);
      if (data) assert.equal(data.original_path, OBJECT_PATHS.original(band.group, data.id, String(patch.p_extension ?? 'wav')), what);
    }
  });

  test('lyrics: the uploader writes them under their name in the song folder, and nothing else there', async () => {
    const song = await must(band.host.client.rpc('register_song', {
      p_group: band.group, p_title: 'Lied', p_artist: '', p_extension: 'mp3', p_size: 1, p_digest: digest(), p_language: 'de',
    }).single<{ id: string }>());
    const folder = OBJECT_PATHS.songFolder(band.group, song.id);
    const upload = (name: string) => band.host.client.storage.from('songs').upload(folder + name, 'Eine Zeile\n', { contentType: 'text/plain' });
    assert.equal((await upload(OBJECT_PATHS.lyrics)).error, null);
    assert.notEqual((await upload('notes.txt')).error, null);
  });

  test('takes: the longest take, its file size and its object path', async () => {
    const take = LIMITS.take;
    const register = (samples: number, bytes = take.wavHeaderBytes + take.bytesPerSample * samples) => {
      const id = crypto.randomUUID();
      return band.host.client.rpc('register_take', {
        p_id: id, p_session: band.session, p_line: band.hostLine, p_samples: samples, p_start: 0, p_latency: 0, p_bytes: bytes,
      }).single<{ storage_path: string }>().then((answer) => ({ id, ...answer }));
    };
    const longest = await register(take.maxSamples);
    assert.equal(longest.error, null);
    assert.equal(longest.data?.storage_path, OBJECT_PATHS.take(band.group, band.session, band.host.id, longest.id));
    assert.equal((await register(take.maxSamples + 1)).error?.message, 'Die Angaben zum Take sind ungültig.');
    assert.equal((await register(1000, take.wavHeaderBytes + take.bytesPerSample * 1000 + 1)).error?.message,
      'Die Take-Datei passt nicht zu ihrer Länge.');
  });

  test('the latency offset: the largest either way passes the offset rule, a little more does not', async () => {
    const finish = (latency: number) => band.guest.client.rpc('finish_recording', { p_session: band.session, p_latency: latency });
    for (const latency of [LIMITS.take.maxLatencyMs, -LIMITS.take.maxLatencyMs]) {
      // The guest has no takes yet, so a usable offset fails on the next rule.
      assert.equal((await finish(latency)).error?.message, 'Bitte zuerst für jede deiner Zeilen einen Take hochladen und auswählen.', String(latency));
    }
    for (const latency of [LIMITS.take.maxLatencyMs + 0.5, -LIMITS.take.maxLatencyMs - 0.5]) {
      assert.equal((await finish(latency)).error?.message, 'Ungültiger Latenz-Offset.', String(latency));
    }
  });

  test('sessions: the number of players', async () => {
    const create = (count: number) => band.host.client.rpc('create_session', { p_song: band.song, p_version: 1, p_count: count, p_name: 'Host' });
    assert.equal((await create(LIMITS.session.minPlayers)).error, null);
    assert.equal((await create(LIMITS.session.maxPlayers)).error, null);
    const refused = `Eine Session braucht ${LIMITS.session.minPlayers} bis ${LIMITS.session.maxPlayers} Stimmen.`;
    assert.equal((await create(LIMITS.session.minPlayers - 1)).error?.message, refused);
    assert.equal((await create(LIMITS.session.maxPlayers + 1)).error?.message, refused);
  });

  test('bands: the length of a name and the bands of one member', async () => {
    const member = await signedInUser(service(), 'many');
    track(member.client);
    const found = (name: string) => member.client.from('groups').insert({ name }).select('id').single();
    assert.notEqual((await found('x'.repeat(LIMITS.band.nameMaxChars + 1))).error, null);
    for (let i = 0; i < LIMITS.band.maxPerMember - 1; i++) assert.equal((await found(`Band ${i}`)).error, null);
    assert.equal((await found('x'.repeat(LIMITS.band.nameMaxChars))).error, null);
    assert.equal((await found('Eine zu viel')).error?.message,
      `Du bist schon in ${LIMITS.band.maxPerMember} Bands. Verlasse eine, bevor du eine neue gründest.`);
  });
});
