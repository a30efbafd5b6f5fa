// Privacy inside a band, as it crosses the service: a take's audio reaches nobody but its singer
// (downloads, signed links), its rows reach the other players only once chosen (REST and the
// change feed) and members outside the session never; a partial mix takes submitted voices only.
// Members who leave or are removed lose the band at once, and a revoked invite stops working.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { eachBackend } from './testing/backends.js';
import { closeClients, makeBand, must, registerTake, track, type Band, type Member } from './testing/band.js';
import { watch, type Binding } from './testing/channels.js';
import { signedInUser } from './testing/services.js';
import type { RunningService } from './service.js';

after(closeClients);

const sessionBindings = (band: Band): Binding[] => [
  { table: 'takes', filter: `group_id=eq.${band.group}` },
  { table: 'session_players', filter: `group_id=eq.${band.group}` },
];

/** A new account that joins the band with a fresh invite. */
async function joinBand(service: RunningService, band: Band, name: string): Promise<Member> {
  const user = await signedInUser(service, name);
  const member = { client: track(user.client), id: user.id };
  const token = await must(band.host.client.rpc('create_group_invite', { p_group: band.group }));
  await must(member.client.rpc('join_group', { p_token: token }));
  return member;
}

/** A take of the member's line, uploaded and chosen. */
async function chosenTake(member: Member, session: string, line: string): Promise<{ id: string; path: string }> {
  const take = await registerTake(member, session, line, 100);
  await must(member.client.storage.from('takes').upload(take.path, Buffer.alloc(take.bytes, 7), { contentType: 'audio/wav' }));
  await must(member.client.rpc('complete_take_upload', { p_take: take.id }));
  await must(member.client.rpc('select_take', { p_take: take.id }));
  return take;
}

/** What `member` gets of a take's audio: 'audio' or the refusal of download and signing. */
async function reach(member: Member, path: string): Promise<string> {
  const download = await member.client.storage.from('takes').download(path);
  const signed = await member.client.storage.from('takes').createSignedUrl(path, 300);
  if (!download.error && !signed.error) return 'audio';
  return `${download.error ? 'no download' : 'download'}, ${signed.error?.message ?? 'signed'}`;
}

eachBackend('privacy inside a band', (service) => {
  test("a take's audio stays its singer's; other players see the chosen row only, the band nothing", async () => {
    const band = await makeBand(service());
    const bystander = await joinBand(service(), band, 'bystander');
    const channel = `sessions-${band.group}-${band.session}`;
    const feeds = {
      singer: watch(band.guest.client, channel, sessionBindings(band)),
      player: watch(band.host.client, channel, sessionBindings(band)),
      bystander: watch(bystander.client, channel, sessionBindings(band)),
    };
    for (const feed of Object.values(feeds)) await feed.status('SUBSCRIBED');

    // A draft the singer drops again, then a take uploaded and chosen.
    const draft = await registerTake(band.guest, band.session, 'b', 100);
    await must(band.guest.client.rpc('remove_take', { p_take: draft.id }));
    const take = await chosenTake(band.guest, band.session, 'b');
    const rows = async (member: Member) =>
      (await must(member.client.from('takes').select('id,user_id,selected,upload_complete').eq('session_id', band.session))).map((r) => r.id);
    assert.deepEqual(
      { singer: await rows(band.guest), player: await rows(band.host), bystander: await rows(bystander) },
      { singer: [take.id], player: [take.id], bystander: [] },
      'REST: the chosen, uploaded take counts for the other player only');
    for (const [who, member] of [['player', band.host], ['bystander', bystander], ['outsider', band.outsider]] as const) {
      assert.equal(await reach(member, take.path), 'no download, Object not found', `${who} before submitting`);
    }
    assert.equal(await reach(band.guest, take.path), 'audio', 'the singer hears their take');

    // Submitting changes the players' rows; once that reached every feed, so had any take change.
    await must(band.guest.client.rpc('finish_recording', { p_session: band.session, p_latency: 0 }));
    await Promise.all(Object.values(feeds).map((feed) => until(() => feed.changes.some((c) => c.table === 'session_players'))));
    const takeChanges = (feed: (typeof feeds)[keyof typeof feeds]) => feed.changes.filter((c) => c.table === 'takes');
    const named = (feed: (typeof feeds)[keyof typeof feeds]) =>
      takeChanges(feed).map((c) => `${c.type} ${c.row.id === take.id ? 'take' : 'draft'}`);
    // A row is read when its change is handed out: an insert may find it deleted or already chosen.
    assert.ok(named(feeds.singer).includes('DELETE draft') && named(feeds.singer).includes('UPDATE take'),
      `the singer hears of all their takes: ${named(feeds.singer).join(', ')}`);
    assert.ok(takeChanges(feeds.player).length > 0, 'the other player hears of the choice, which the cast line counts');
    assert.deepEqual(takeChanges(feeds.player).filter((c) => c.row.id !== take.id || c.row.selected !== true), [],
      'and of nothing but the chosen take');
    assert.deepEqual(named(feeds.bystander), [], 'a member outside the session hears of no take');

    for (const [who, member] of [['player', band.host], ['bystander', bystander]] as const) {
      assert.equal(await reach(member, take.path), 'no download, Object not found', `${who} after submitting`);
    }
  });

  test('a partial mix takes the submitted voices only', async () => {
    const band = await makeBand(service());
    const hostTake = await chosenTake(band.host, band.session, band.hostLine);
    const guestTake = await chosenTake(band.guest, band.session, 'b');
    await must(band.guest.client.rpc('finish_recording', { p_session: band.session, p_latency: 0 }));
    const job = await must(band.host.client.rpc('start_mix', {
      p_session: band.session, p_autotune: false, p_strength: 0.5, p_preset: 'clean', p_guide: false, p_allow_partial: true,
    })) as string;
    const { settings } = await must(band.worker.from('jobs').select('settings').eq('id', job).single<{ settings: { takes: { id: string }[] } }>());
    assert.deepEqual(settings.takes.map((t) => t.id), [guestTake.id], `not the host's unsubmitted ${hostTake.id}`);
    // The worker takes the job off the queue, so later bands' songs are processed first.
    const [claimed] = await must(band.worker.rpc('claim_job')) as { id: string }[];
    await must(band.worker.rpc('fail_job', { p_job: claimed!.id, p_error: 'Test' }));
  });

  test('who leaves or is removed loses the band at once; a revoked invite ends at once', async () => {
    const band = await makeBand(service());
    const take = await chosenTake(band.guest, band.session, 'b');
    const removed = await joinBand(service(), band, 'removed');
    const library = watch(removed.client, `library-${band.group}`, [{ table: 'songs', filter: `group_id=eq.${band.group}` }]);
    await library.status('SUBSCRIBED');

    await must(band.host.client.rpc('remove_group_member', { p_group: band.group, p_user: removed.id }));
    const owner = await band.host.client.rpc('leave_group', { p_group: band.group });
    assert.equal(owner.error?.message,
      'Wer die Band gegründet hat, verlässt sie als Letztes. Entferne zuerst die anderen Mitglieder, dann kannst du gehen.');
    await must(band.guest.client.rpc('leave_group', { p_group: band.group }));
    for (const [who, member] of [['removed', removed], ['left', band.guest]] as const) {
      assert.deepEqual(await must(member.client.from('groups').select('id').eq('id', band.group)), [], `${who}: no band`);
      assert.deepEqual(await must(member.client.from('takes').select('id')), [], `${who}: no takes`);
    }
    assert.equal(await reach(band.guest, take.path), 'no download, Object not found', 'not even their own audio');
    const members = await must(band.host.client.rpc('list_group_members', { p_group: band.group })) as { user_id: string }[];
    assert.deepEqual(members.map((m) => m.user_id), [band.host.id]);

    // The open channel of the removed member hears nothing more of the band.
    await must(band.host.client.rpc('register_song', {
      p_group: band.group, p_title: 'Neu', p_artist: '', p_extension: 'wav', p_size: 10, p_digest: '9'.repeat(64), p_language: 'de',
    }));
    const witness = watch(band.host.client, `library-${band.group}`, [{ table: 'songs', filter: `group_id=eq.${band.group}` }]);
    await witness.status('SUBSCRIBED');
    await must(band.host.client.rpc('register_song', {
      p_group: band.group, p_title: 'Neuer', p_artist: '', p_extension: 'wav', p_size: 10, p_digest: '8'.repeat(64), p_language: 'de',
    }));
    await witness.arrived(1);
    assert.deepEqual(library.changes, []);

    const token = await must(band.host.client.rpc('create_group_invite', { p_group: band.group }));
    await must(band.host.client.rpc('revoke_group_invite', { p_group: band.group }));
    const rejoin = await removed.client.rpc('join_group', { p_token: token });
    assert.equal(rejoin.error?.message, 'Diese Einladung ist ungültig oder abgelaufen.');
  });
});

async function until(check: () => boolean, timeoutMs = 5000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for the change feed');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
