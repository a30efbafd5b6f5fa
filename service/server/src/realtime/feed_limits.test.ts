// What one user can make the change feed hold: a subscriber that stops reading is closed once
// its backlog passes the limit (and the page's client comes back by itself), a user's channels
// spread over at most so many sockets, and neither cap gives way to joins sent all at once.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { eachBackend } from '../testing/backends.js';
import { closeClients, must, registerSong, track, type Member } from '../testing/band.js';
import { watch, type Watched } from '../testing/channels.js';
import { signedInUser } from '../testing/services.js';
import type { RunningService } from '../service.js';
import { MAX_SOCKETS_PER_USER } from './connection.js';

after(closeClients);

interface Reply {
  topic: string;
  status: string;
  reason?: string;
}

/** A socket speaking the feed's protocol directly (serializer 1.0.0), with the join replies and system messages it got. */
async function rawSocket(service: RunningService): Promise<{ ws: WebSocket; replies: Reply[]; system: string[] }> {
  const url = `${service.url.replace(/^http/, 'ws')}/realtime/v1/websocket?apikey=${service.ctx.keys.anonKey}&vsn=1.0.0`;
  const ws = new WebSocket(url);
  const replies: Reply[] = [];
  const system: string[] = [];
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString()) as { topic: string; event: string; payload: { status: string; message?: string; response: { reason?: string } } };
    if (message.event === 'phx_reply') replies.push({ topic: message.topic, status: message.payload.status, reason: message.payload.response.reason });
    if (message.event === 'system') system.push(`${message.topic} ${message.payload.status} ${message.payload.message}`);
  });
  await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
  return { ws, replies, system };
}

function join(ws: WebSocket, topic: string, token: string, group: string): void {
  ws.send(JSON.stringify({
    topic, event: 'phx_join', ref: topic, join_ref: topic,
    payload: { access_token: token, config: { postgres_changes: [{ event: '*', schema: 'public', table: 'songs', filter: `group_id=eq.${group}` }] } },
  }));
}

async function until(check: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

async function member(service: RunningService, name: string): Promise<Member & { token: string; group: string }> {
  const user = await signedInUser(service, name);
  track(user.client);
  const group = (await must(user.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
  const token = (await user.client.auth.getSession()).data.session!.access_token;
  return { client: user.client, id: user.id, token, group };
}

eachBackend('change feed limits', (service) => {
  test('a subscriber that stops reading is closed, comes back and loads again; a reading one gets every change', async () => {
    const ada = await member(service(), 'slow');
    // One socket with 100 channels of the band's songs, as a page's client holds them.
    // The page's client on sockets the test can stop reading from.
    const opened: WebSocket[] = [];
    class Transport extends WebSocket {
      constructor(...args: ConstructorParameters<typeof WebSocket>) {
        super(...args);
        opened.push(this);
      }
    }
    const slow = track(createClient(service().url, service().ctx.keys.anonKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      realtime: { transport: Transport as never },
    }));
    slow.realtime.setAuth(ada.token);
    const channels: Watched[] = [];
    for (let i = 0; i < 100; i++) channels.push(watch(slow, `library-${i}`, [{ table: 'songs', filter: `group_id=eq.${ada.group}` }]));
    for (const channel of channels) await channel.status('SUBSCRIBED');
    const witness = watch(ada.client, 'witness', [{ table: 'songs', filter: `group_id=eq.${ada.group}` }]);
    await witness.status('SUBSCRIBED');

    // The client stops reading; 60 changes send it about 10 MB, far more than the socket
    // buffers of the system and the feed's limit together hold.
    assert.equal(opened.length, 1);
    const conn = opened[0]!;
    conn.pause();
    const changes = 60;
    for (let i = 0; i < changes; i++) await registerSong(ada, ada.group, 10, i.toString(16).padStart(64, '0'));
    await witness.arrived(changes, 20_000);
    conn.resume();

    // What was queued arrives, then the socket ends; the client connects and joins again.
    await channels[0]!.status('SUBSCRIBED', 2, 20_000);
    assert.ok(channels[0]!.changes.length < changes, `the closed socket got ${channels[0]!.changes.length} of ${changes} changes`);
    assert.equal(witness.changes.length, changes);
    for (const channel of channels) await channel.status('SUBSCRIBED', 2, 20_000);
    const seen = channels[99]!.changes.length;
    await registerSong(ada, ada.group, 10, 'f'.repeat(64));
    await channels[99]!.arrived(seen + 1);
    await slow.removeAllChannels();
    await ada.client.removeAllChannels();
  });

  test(`a user holds channels on at most ${MAX_SOCKETS_PER_USER} sockets, also when all join at once`, async () => {
    const ada = await member(service(), 'many');
    const ben = await member(service(), 'other');
    const sockets = await Promise.all(Array.from({ length: MAX_SOCKETS_PER_USER + 2 }, () => rawSocket(service())));
    try {
      // Two joins per socket, all sent before any answer.
      for (const [i, { ws }] of sockets.entries()) {
        join(ws, `realtime:a-${i}`, ada.token, ada.group);
        join(ws, `realtime:b-${i}`, ada.token, ada.group);
      }
      await until(() => sockets.every((s) => s.replies.length === 2), 'the join replies');
      const admitted = sockets.filter((s) => s.replies.every((r) => r.status === 'ok'));
      const refused = sockets.filter((s) => s.replies.every((r) => r.status === 'error'));
      assert.equal(admitted.length, MAX_SOCKETS_PER_USER, 'a socket holds both channels or neither');
      assert.equal(refused.length, 2);
      assert.deepEqual(new Set(refused.flatMap((s) => s.replies.map((r) => r.reason))), new Set(['Too many connections for this user']));

      // Another user is not held back by the first one's sockets, on a refused socket either.
      join(refused[0]!.ws, 'realtime:ben', ben.token, ben.group);
      await until(() => refused[0]!.replies.length === 3, 'the other user\'s join');
      assert.equal(refused[0]!.replies[2]!.status, 'ok');
      // Nor can the first user take that channel over with their token.
      refused[0]!.ws.send(JSON.stringify({ topic: 'realtime:ben', event: 'access_token', ref: null, join_ref: 'realtime:ben', payload: { access_token: ada.token } }));
      await until(() => refused[0]!.system.some((m) => m.includes('error')), 'the channel\'s end');
      assert.deepEqual(refused[0]!.system.filter((m) => m.includes('error')), ['realtime:ben error Too many connections for this user']);
      // Once a socket of the first user closes, its place is free again.
      admitted[0]!.ws.close();
      await new Promise((resolve) => admitted[0]!.ws.once('close', resolve));
      // (The service may hear of the close a moment after the client.)
      let answer: Reply | undefined;
      for (let attempt = 0; attempt < 50 && answer?.status !== 'ok'; attempt++) {
        const before = refused[1]!.replies.length;
        join(refused[1]!.ws, 'realtime:again', ada.token, ada.group);
        await until(() => refused[1]!.replies.length > before, 'the join reply');
        answer = refused[1]!.replies[before];
        if (answer?.status !== 'ok') await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.equal(answer?.status, 'ok', 'a join after a socket closed');
    } finally {
      for (const { ws } of sockets) ws.terminate();
    }
  });

  test('a socket holds at most 100 channels, also when all join at once', async () => {
    const ada = await member(service(), 'burst');
    const { ws, replies } = await rawSocket(service());
    try {
      for (let i = 0; i < 130; i++) join(ws, `realtime:burst-${i}`, ada.token, ada.group);
      await until(() => replies.length === 130, 'the join replies');
      assert.equal(replies.filter((r) => r.status === 'ok').length, 100);
      assert.deepEqual(new Set(replies.filter((r) => r.status === 'error').map((r) => r.reason)), new Set(['Too many channels']));
      // Joining a channel the socket holds again is no new channel.
      join(ws, replies.find((r) => r.status === 'ok')!.topic, ada.token, ada.group);
      await until(() => replies.length === 131, 'the rejoin reply');
      assert.equal(replies[130]!.status, 'ok');
    } finally {
      ws.terminate();
    }
  });
});
