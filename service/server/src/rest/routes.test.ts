// The PostgREST dialect the pages use: column lists, filters, ordering, limits, single rows,
// counts and inserts with returned rows.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import type { SupabaseClient } from '@supabase/supabase-js';
import { eachBackend } from '../testing/backends.js';
import { signedInUser } from '../testing/services.js';

eachBackend('tables', (service) => {
  let client: SupabaseClient;
  let bands: { id: string; name: string }[];

  before(async () => {
    ({ client } = await signedInUser(service(), 'reader'));
    bands = [];
    // Names that sort differently from their order of creation, one with a comma and parentheses.
    for (const name of ['Beta', 'Alpha', 'Gamma, (die Dritte)']) {
      const { data, error } = await client.from('groups').insert({ name }).select('id,name').single();
      assert.equal(error, null);
      bands.push(data!);
    }
  });

  test('filters, ordering and limits', async () => {
    const [beta, alpha, gamma] = bands as [typeof bands[0], typeof bands[0], typeof bands[0]];
    const cases: Array<[string, () => PromiseLike<{ data: unknown; error: unknown }>, unknown]> = [
      ['eq', () => client.from('groups').select('name').eq('id', alpha.id), [{ name: 'Alpha' }]],
      ['neq with order', () => client.from('groups').select('name').neq('id', alpha.id).order('name'), [{ name: 'Beta' }, { name: gamma.name }]],
      ['in with a quoted comma', () => client.from('groups').select('name').in('name', ['Alpha', gamma.name]).order('name', { ascending: false }), [{ name: gamma.name }, { name: 'Alpha' }]],
      ['in with nothing', () => client.from('groups').select('name').in('name', []), []],
      ['is null', () => client.from('groups').select('name').is('created_at', null), []],
      ['order and limit', () => client.from('groups').select('name').order('name').limit(2), [{ name: 'Alpha' }, { name: 'Beta' }]],
      ['range', () => client.from('groups').select('name').order('name').range(1, 2), [{ name: 'Beta' }, { name: gamma.name }]],
      ['alias', () => client.from('groups').select('band:name').eq('id', beta.id), [{ band: 'Beta' }]],
      ['like', () => client.from('groups').select('name').like('name', 'Gam*'), [{ name: gamma.name }]],
      ['single row', () => client.from('groups').select('id,name').eq('id', beta.id).single(), beta],
      ['maybe single, none', () => client.from('groups').select('id').eq('name', 'Nope').maybeSingle(), null],
    ];
    for (const [name, call, expected] of cases) {
      const { data, error } = await call();
      assert.equal(error, null, name);
      assert.deepEqual(data, expected, name);
    }
  });

  test('a single row that is not one is refused as the client expects', async () => {
    const many = await client.from('groups').select('id').single();
    assert.equal(many.error?.code, 'PGRST116');
    assert.equal(many.status, 406);
    const none = await client.from('groups').select('id').eq('name', 'Nope').single();
    assert.equal(none.error?.code, 'PGRST116');
  });

  test('exact counts and head requests', async () => {
    const counted = await client.from('groups').select('id', { count: 'exact' }).limit(1);
    assert.equal(counted.count, 3);
    assert.equal(counted.data?.length, 1);
    const head = await client.from('groups').select('*', { count: 'exact', head: true });
    assert.equal(head.error, null);
    assert.equal(head.count, 3);
  });

  test('inserts return the rows asked for, or nothing', async () => {
    const several = await client.from('groups').insert([{ name: 'Eins' }, { name: 'Zwei' }]).select('name');
    assert.equal(several.status, 201);
    assert.deepEqual(several.data, [{ name: 'Eins' }, { name: 'Zwei' }]);
    const quiet = await client.from('groups').insert({ name: 'Still' });
    assert.equal(quiet.status, 201);
    assert.equal(quiet.data, null);
    const mixed = await client.from('groups').insert([{ name: 'A' }, { id: crypto.randomUUID() }] as never);
    assert.equal(mixed.error?.code, 'PGRST102');
  });
});
