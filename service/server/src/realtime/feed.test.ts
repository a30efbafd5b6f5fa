// The change feed through the page's own client library: a procedure call by one member
// reaches another member's library and session channels, never a member of another band who
// binds the same filters; channels rejoin after the socket is cut and after a restart.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { eachBackend } from '../testing/backends.js';
import { closeClients, makeBand, must, registerSong, registerTake, track } from '../testing/band.js';
import { watch, type Binding } from '../testing/channels.js';
import { startCuttingProxy } from '../testing/proxy.js';
import { pageClient, startTestService } from '../testing/services.js';

const libraryBindings = (group: string): Binding[] => [
  { table: 'songs', filter: `group_id=eq.${group}` },
  { table: 'jobs', filter: `group_id=eq.${group}` },
];
const sessionBindings = (group: string, session: string): Binding[] => [
  { table: 'sessions', filter: `group_id=eq.${group}` },
  { table: 'session_players', filter: `session_id=eq.${session}` },
  { table: 'takes', filter: `session_id=eq.${session}` },
];

// A failed test leaves channels open; their reconnects must not keep the process alive.
after(closeClients);

eachBackend('change feed', (service) => {
  test('changes reach the members who bound them and nobody of another band', async () => {
    const band = await makeBand(service());
    const library = watch(band.guest.client, `library-${band.group}`, libraryBindings(band.group));
    const sessions = watch(band.guest.client, `sessions-${band.group}-${band.session}`, sessionBindings(band.group, band.session));
    // The outsider binds the band's own filters, and their own band's library as a witness.
    const spyLibrary = watch(band.outsider.client, `library-${band.group}`, libraryBindings(band.group));
    const spySessions = watch(band.outsider.client, `sessions-${band.group}-${band.session}`, sessionBindings(band.group, band.session));
    const own = watch(band.outsider.client, `library-${band.otherBand}`, libraryBindings(band.otherBand));
    for (const watched of [library, sessions, spyLibrary, spySessions, own]) await watched.status('SUBSCRIBED');
    assert.deepEqual(library.system, ['ok'], 'the system message the page reads as live');

    const song = await registerSong(band.host, band.group, 10, '2'.repeat(64));
    await library.arrived(1);
    assert.deepEqual(library.changes[0], { table: 'songs', type: 'INSERT', row: library.changes[0]!.row });
    assert.equal(library.changes[0]!.row.id, song.id);
    assert.equal(library.changes[0]!.row.upload_complete, false, 'the row arrives with its types');

    // Takes the member sings; other members' unchosen takes never reach them (privacy.test.ts).
    const take = await registerTake(band.guest, band.session, 'b', 100);
    await sessions.arrived(1);
    assert.equal(sessions.changes[0]!.table, 'takes');
    assert.equal(sessions.changes[0]!.row.id, take.id);
    await must(band.guest.client.rpc('remove_take', { p_take: take.id }));
    await sessions.arrived(2);
    assert.deepEqual([sessions.changes[1]!.type, sessions.changes[1]!.row.id], ['DELETE', take.id]);

    // Changes are handed out in commit order on one socket: once the outsider hears of their
    // own band's change, anything from the other band would already have arrived.
    await registerSong(band.outsider, band.otherBand, 10, '3'.repeat(64));
    await own.arrived(1);
    assert.deepEqual([spyLibrary.changes, spySessions.changes], [[], []]);
    assert.equal(library.changes.length, 1, 'the other band\'s song stays out of this library');
    for (const client of [band.guest.client, band.outsider.client]) await client.removeAllChannels();
  });

  test('a channel lives as long as its token: the public key for good, an expired one not at all', async () => {
    const band = await makeBand(service());
    const anonymous = track(pageClient(service().url, service().ctx.keys.anonKey));
    const signedOut = watch(anonymous, 'anonymous', libraryBindings(band.group));
    await signedOut.status('SUBSCRIBED');
    // A user whose token expires while the channel is open is told so and the channel ends.
    const { signToken } = await import('../auth/tokens.js');
    const shortLived = await signToken(service().ctx.jwtSecret, { role: 'authenticated', sub: band.guest.id, aud: 'authenticated' }, 1);
    const guest = track(pageClient(service().url, service().ctx.keys.anonKey));
    guest.realtime.setAuth(shortLived);
    const expiring = watch(guest, `library-${band.group}`, libraryBindings(band.group));
    await expiring.status('SUBSCRIBED');
    await expiring.status('CLOSED', 1, 5000);
    assert.deepEqual(expiring.system, ['ok', 'error']);
    assert.deepEqual(signedOut.system, ['ok']);
    assert.deepEqual(signedOut.statuses, ['SUBSCRIBED'], 'the public key never expires the channel');
  });

  test('a binding the feed cannot serve is refused at the join', async () => {
    const band = await makeBand(service());
    const cases: [string, Binding][] = [
      ['a table outside the publication', { table: 'groups' }],
      ['a filter on an unknown column', { table: 'songs', filter: 'nope=eq.1' }],
      ['an unknown filter operator', { table: 'songs', filter: `group_id=like.${band.group}` }],
    ];
    for (const [what, binding] of cases) {
      const watched = watch(band.host.client, `bad-${what}`, [binding]);
      await watched.status('CHANNEL_ERROR', 1, 5000);
      assert.ok(!watched.statuses.includes('SUBSCRIBED'), what);
    }
    await band.host.client.removeAllChannels();
  });

  test('a cut socket reconnects and its channels rejoin', async () => {
    const band = await makeBand(service());
    const proxy = await startCuttingProxy(Number(new URL(service().url).port));
    try {
      const guest = track(pageClient(proxy.url, service().ctx.keys.anonKey));
      const session = (await band.guest.client.auth.getSession()).data.session!;
      await must(guest.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token }));
      const library = watch(guest, `library-${band.group}`, libraryBindings(band.group));
      await library.status('SUBSCRIBED');
      proxy.cut();
      await library.status('SUBSCRIBED', 2);
      await registerSong(band.host, band.group, 11, '4'.repeat(64));
      await library.arrived(1);
      await guest.removeAllChannels();
    } finally {
      await proxy.close();
    }
  });
});

test('after a restart of the service the client reconnects and resubscribes', async () => {
  let service = await startTestService();
  try {
    const band = await makeBand(service);
    const library = watch(band.guest.client, `library-${band.group}`, libraryBindings(band.group));
    await library.status('SUBSCRIBED');
    await service.stop();
    service = await startTestService({ dataDir: service.dataDir, port: Number(new URL(service.url).port) });
    await library.status('SUBSCRIBED', 2);
    await registerSong(band.host, band.group, 12, '5'.repeat(64));
    await library.arrived(1);
    await band.guest.client.removeAllChannels();
  } finally {
    await service.stop();
  }
});
