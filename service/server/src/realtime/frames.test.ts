// The change feed's wire frames and bindings as plain functions: frames in both serializers to
// messages and back, the frames the feed sends, what a join may bind and which changes meet it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { JoinError, matches, parseBinding } from './bindings.js';
import type { ChangeNotice, PublishedTable } from './capture.js';
import {
  changeFrame, decodeFrame, encodeFrame, handedToken, isHeartbeat, joinRequest, refusalFrames, replyFrame, serializerOf,
  subscribedFrame, type Message,
} from './frames.js';

const join: Message = {
  join_ref: '1', ref: '1', topic: 'realtime:library',
  event: 'phx_join', payload: { access_token: 'tok', config: { postgres_changes: [{ event: '*', schema: 'public', table: 'songs' }] } },
};

test('frames in: both serializers, and what is no message', () => {
  const cases: [string, string, Message | null][] = [
    ['an object (1.0.0)', JSON.stringify(join), join],
    ['an array (2.0.0)', JSON.stringify(['1', '1', join.topic, 'phx_join', join.payload]), join],
    ['a heartbeat without join ref', '[null,"5","phoenix","heartbeat",{}]', { join_ref: null, ref: '5', topic: 'phoenix', event: 'heartbeat', payload: {} }],
    ['an array without payload', '[null,null,"realtime:x","phx_leave"]', { join_ref: null, ref: null, topic: 'realtime:x', event: 'phx_leave', payload: {} }],
    ['no JSON', '{"topic":', null],
    ['an object without topic', '{"event":"phx_join","payload":{}}', null],
    ['a topic that is no text', '{"topic":5,"event":"phx_join"}', null],
    ['JSON null', 'null', null],
    ['a number', '42', null],
  ];
  for (const [what, frame, expected] of cases) assert.deepEqual(decodeFrame(frame), expected, what);
  assert.equal(isHeartbeat(decodeFrame('[null,"5","phoenix","heartbeat",{}]')!), true);
  assert.equal(isHeartbeat({ ...join, event: 'heartbeat' }), false, 'a heartbeat is on the phoenix topic only');
});

test('frames out: each serializer writes its own form, and reads it back unchanged', () => {
  const reply = replyFrame({ join_ref: null, ref: '5', topic: 'phoenix', event: 'heartbeat', payload: {} }, 'ok', {});
  assert.equal(encodeFrame(reply, '2.0.0'), '[null,"5","phoenix","phx_reply",{"status":"ok","response":{}}]');
  assert.equal(encodeFrame(reply, '1.0.0'), '{"join_ref":null,"ref":"5","topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}}}');
  for (const serializer of ['1.0.0', '2.0.0'] as const) {
    for (const message of [join, reply, ...refusalFrames('realtime:x', '3', 'Invalid JWT')]) {
      assert.deepEqual(decodeFrame(encodeFrame(message, serializer)), message, `${serializer} ${message.event}`);
    }
  }
  assert.deepEqual([serializerOf('1.0.0'), serializerOf('2.0.0'), serializerOf(null), serializerOf('9')], ['1.0.0', '2.0.0', '2.0.0', '2.0.0']);
});

test('the feed\'s own frames: a join read, subscribed, refused and closed', () => {
  assert.deepEqual(joinRequest(join), { accessToken: 'tok', private: false, postgresChanges: [{ event: '*', schema: 'public', table: 'songs' }] });
  assert.deepEqual(joinRequest({ ...join, payload: { access_token: 5, config: { private: true, postgres_changes: 'songs' } } }),
    { accessToken: undefined, private: true, postgresChanges: [] }, 'a token that is no text is the public key; bindings that are no list are none');
  assert.deepEqual(joinRequest({ ...join, payload: {} }), { accessToken: undefined, private: false, postgresChanges: [] });
  assert.equal(handedToken({ ...join, event: 'access_token', payload: {} }), '');

  assert.deepEqual(subscribedFrame('realtime:library', '1'), {
    join_ref: '1', ref: null, topic: 'realtime:library', event: 'system',
    payload: { message: 'Subscribed to PostgreSQL', status: 'ok', extension: 'postgres_changes', channel: 'library' },
  });
  assert.deepEqual(refusalFrames('realtime:library', '1', 'Session has ended'), [
    { join_ref: '1', ref: null, topic: 'realtime:library', event: 'system', payload: { message: 'Session has ended', status: 'error', extension: 'system', channel: 'library' } },
    { join_ref: '1', ref: '1', topic: 'realtime:library', event: 'phx_close', payload: {} },
  ]);
});

test('a change carries the new row except for deletions and the old keys except for insertions', () => {
  const columns = [{ name: 'id', type: 'uuid' }];
  const row = { id: 'a', name: 'Neu' };
  const cases: [ChangeNotice['type'], string[]][] = [
    ['INSERT', ['record']],
    ['UPDATE', ['record', 'old_record']],
    ['DELETE', ['old_record']],
  ];
  for (const [type, present] of cases) {
    const notice: ChangeNotice = { schema: 'public', table: 'songs', type, commit_timestamp: 't', pk: { id: 'a' }, old: type === 'INSERT' ? null : { id: 'a' } };
    const frame = changeFrame('realtime:library', [7], notice, columns, row);
    assert.deepEqual([frame.event, frame.topic, frame.join_ref, frame.ref], ['postgres_changes', 'realtime:library', null, null]);
    const { ids, data } = frame.payload as { ids: number[]; data: Record<string, unknown> };
    assert.deepEqual(ids, [7]);
    assert.deepEqual({ ...data, record: undefined, old_record: undefined },
      { schema: 'public', table: 'songs', commit_timestamp: 't', type, columns, errors: null, record: undefined, old_record: undefined }, type);
    assert.deepEqual(['record', 'old_record'].filter((key) => key in data), present, type);
    if (present.includes('record')) assert.deepEqual(data.record, row);
    if (present.includes('old_record')) assert.deepEqual(data.old_record, { id: 'a' });
  }
});

const songs: PublishedTable = { name: 'songs', primaryKey: ['id'], columns: [{ name: 'id', type: 'uuid' }, { name: 'group_id', type: 'uuid' }, { name: 'meta', type: 'jsonb' }] };
const tables = new Map([['songs', songs]]);
let ids = 0;
const bind = (asked: Record<string, unknown>) => parseBinding({ schema: 'public', ...asked }, tables, () => ++ids);

test('a join binds published tables with an event and a filter; anything else is refused', () => {
  const refused: [Record<string, unknown>, string][] = [
    [{ table: 'groups' }, 'Table public.groups is not in the publication supabase_realtime'],
    [{ table: 'songs', schema: 'private' }, 'Invalid schema: private'],
    [{ table: 'songs', event: 'TRUNCATE' }, 'Invalid event: TRUNCATE'],
    [{ table: 'songs', filter: 'nope=eq.1' }, 'Invalid column for filter nope'],
    [{ table: 'songs', filter: 'group_id=like.a' }, 'Invalid filter: group_id=like.a'],
    [{ filter: 'group_id=eq.a' }, 'Invalid filter: group_id=eq.a'],
  ];
  for (const [asked, reason] of refused) assert.throws(() => bind(asked), (error) => error instanceof JoinError && error.message === reason, reason);
  const binding = bind({ table: 'songs', event: 'insert', filter: 'group_id=in.(a, b)' });
  assert.deepEqual([binding.event, binding.table, binding.test], ['INSERT', 'songs', { column: 'group_id', op: 'in', values: ['a', 'b'] }]);
  assert.deepEqual(binding.asked, { event: 'insert', schema: 'public', table: 'songs', filter: 'group_id=in.(a, b)' }, 'echoed as asked');
  assert.deepEqual([bind({}).table, bind({}).event], ['*', '*']);
});

test('which changes meet a binding', () => {
  const notice = (type: ChangeNotice['type'], table = 'songs'): ChangeNotice => ({ schema: 'public', table, type, commit_timestamp: 't', pk: {}, old: null });
  const cases: [string, Record<string, unknown>, ChangeNotice, Record<string, unknown>, boolean][] = [
    ['eq, same', { table: 'songs', filter: 'group_id=eq.a' }, notice('INSERT'), { group_id: 'a' }, true],
    ['eq, other', { table: 'songs', filter: 'group_id=eq.a' }, notice('INSERT'), { group_id: 'b' }, false],
    ['neq, other', { table: 'songs', filter: 'group_id=neq.a' }, notice('INSERT'), { group_id: 'b' }, true],
    ['neq, null', { table: 'songs', filter: 'group_id=neq.a' }, notice('INSERT'), { group_id: null }, false],
    ['in, listed', { table: 'songs', filter: 'group_id=in.(a,b)' }, notice('UPDATE'), { group_id: 'b' }, true],
    ['eq on JSON', { table: 'songs', filter: 'meta=eq.{"x":1}' }, notice('UPDATE'), { meta: { x: 1 } }, true],
    ['other event', { table: 'songs', event: 'DELETE' }, notice('INSERT'), {}, false],
    ['other table', { table: 'songs' }, notice('INSERT', 'jobs'), {}, false],
    ['every table', {}, notice('DELETE', 'jobs'), {}, true],
  ];
  for (const [what, asked, change, row, expected] of cases) assert.equal(matches(bind(asked), change, row), expected, what);
});
