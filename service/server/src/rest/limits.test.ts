// Bounded work per request: each column once, at most max_rows rows, answers within a size
// limit, statements within a time limit, inserts of few rows, few bands per member, and a band
// list whose cost does not grow with other users' bands. The limits are set low here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { before, test } from 'node:test';
import { SERVICE_DIR } from '../paths.js';
import { apiHeaders, eachBackend } from '../testing/backends.js';
import { signedInUser } from '../testing/services.js';
import { DEFAULT_REST_LIMITS } from './routes.js';

const LIMITS = { maxRows: 3, maxAnswerBytes: 440, maxInsertRows: 5 };
const BAND_LIMIT = 'Du bist schon in 20 Bands. Verlasse eine, bevor du eine neue gründest.';

test('the service cuts reads at the project\'s max_rows', () => {
  const config = readFileSync(path.join(SERVICE_DIR, 'supabase', 'config.toml'), 'utf8');
  assert.equal(Number(/^max_rows = (\d+)$/m.exec(config)?.[1]), DEFAULT_REST_LIMITS.maxRows);
});

eachBackend('bounded work per request', (service) => {
  let reader: Awaited<ReturnType<typeof signedInUser>>;
  const names = ['Eins', 'Zwei', 'Drei', 'Vier', 'Fünf'];

  before(async () => {
    reader = await signedInUser(service(), 'bounded');
    const { error } = await reader.client.from('groups').insert(names.map((name) => ({ name })));
    assert.equal(error, null);
  });

  /** A raw read as the reader: status, body and content range. */
  async function read(query: string, headers: Record<string, string> = {}) {
    const session = (await reader.client.auth.getSession()).data.session!;
    const response = await fetch(`${service().url}/rest/v1/${query}`, { headers: { ...apiHeaders(service(), session.access_token), ...headers } });
    return { status: response.status, body: await response.json() as unknown, range: response.headers.get('content-range') };
  }

  test('a column may be chosen once; rows are cut at max_rows as a hosted project does', async () => {
    for (const select of ['id,id', 'a:id,b:id', '*,name', 'name:id,name']) {
      const { status, body } = await read(`groups?select=${select}`);
      assert.equal(status, 400, select);
      assert.equal((body as { code: string }).code, 'PGRST100', select);
      assert.match((body as { message: string }).message, /mehrfach/, select);
    }
    const cases: Array<[string, Record<string, string>, number, string]> = [
      ['groups?select=name&order=created_at', {}, 3, '0-2/*'],
      ['groups?select=name&order=created_at&limit=100', { prefer: 'count=exact' }, 3, '0-2/5'],
      ['groups?select=name&order=created_at&limit=2', {}, 2, '0-1/*'],
      ['groups?select=name&order=created_at&offset=3', {}, 2, '3-4/*'],
    ];
    for (const [query, headers, rows, range] of cases) {
      const answer = await read(query, headers);
      assert.equal(answer.status, 200, query);
      assert.equal((answer.body as unknown[]).length, rows, query);
      assert.equal(answer.range, range, query);
    }
    const { body } = await read('groups?select=name&order=created_at&offset=3');
    assert.deepEqual(body, [{ name: 'Vier' }, { name: 'Fünf' }]);
  });

  test('an answer past the size limit is refused with a German message; a smaller one of the same rows passes', async () => {
    const wide = await read('groups?select=id,name,owner_id,created_at');
    assert.equal(wide.status, 400);
    assert.equal((wide.body as { code: string }).code, 'answer_too_large');
    assert.match((wide.body as { message: string }).message, /^Die Antwort wäre größer als/);
    const narrow = await read('groups?select=id');
    assert.equal(narrow.status, 200);
    assert.equal((narrow.body as unknown[]).length, 3);
  });

  test('a set-returning procedure answers at most max_rows rows', async () => {
    const [band] = (await read('groups?select=id&name=eq.Eins')).body as [{ id: string }];
    const { data: token } = await reader.client.rpc('create_group_invite', { p_group: band.id });
    for (const name of ['m1', 'm2', 'm3']) {
      const member = await signedInUser(service(), name);
      assert.equal((await member.client.rpc('join_group', { p_token: token })).error, null);
    }
    const { data, error } = await reader.client.rpc('list_group_members', { p_group: band.id });
    assert.equal(error, null);
    assert.equal((data as unknown[]).length, 3);
  });

  test('an insert of more rows than allowed is refused whole', async () => {
    const { client } = await signedInUser(service(), 'inserter');
    const many = await client.from('groups').insert(['a', 'b', 'c', 'd', 'e', 'f'].map((name) => ({ name })));
    assert.equal(many.status, 413);
    assert.equal(many.error?.code, 'too_many_rows');
    assert.match(many.error!.message, /^Höchstens 5 Zeilen/);
    assert.deepEqual((await client.from('groups').select('id')).data, []);
  });

  test('a member is in at most 20 bands, also when founding them in parallel; leaving frees a place', async () => {
    const founder = await signedInUser(service(), 'founder');
    const tries = await Promise.all(Array.from({ length: 24 }, (_, i) => founder.client.from('groups').insert({ name: `Band ${i}` })));
    assert.equal(tries.filter((t) => t.error === null).length, 20);
    for (const refused of tries.filter((t) => t.error !== null)) {
      assert.equal(refused.error!.code, 'P0001');
      assert.equal(refused.error!.message, BAND_LIMIT);
    }

    // Joining a 21st band is refused too; joining a band one is in already stays harmless.
    const [other] = (await read('groups?select=id&name=eq.Zwei')).body as [{ id: string }];
    const { data: token } = await reader.client.rpc('create_group_invite', { p_group: other.id });
    const join = await founder.client.rpc('join_group', { p_token: token });
    assert.equal(join.error?.message, 'Du bist schon in 20 Bands. Verlasse eine, bevor du einer weiteren beitrittst.');
    const { data: own } = await founder.client.from('groups').select('id').limit(1);
    const { data: ownToken } = await founder.client.rpc('create_group_invite', { p_group: own![0]!.id });
    assert.equal((await founder.client.rpc('join_group', { p_token: ownToken })).error, null);

    assert.equal((await founder.client.rpc('leave_group', { p_group: own![0]!.id })).error, null);
    assert.equal((await founder.client.rpc('join_group', { p_token: token })).error, null);
  });

  test('the band list reads the caller\'s bands by index, not every band of the service', async () => {
    const db = service().ctx.db;
    // Other users' bands, stored without the founding trigger (no memberships needed here).
    await db.transaction(null, async (tx) => {
      await tx.query("set local session_replication_role = replica");
      await tx.query(
        `insert into auth.users (id, email) values ('00000000-0000-4000-8000-00000000f0f0', 'foreign@example.test') on conflict do nothing`);
      await tx.query(
        `insert into public.groups (name, owner_id) select 'Fremd ' || i, '00000000-0000-4000-8000-00000000f0f0' from generate_series(1, 2000) i`);
      await tx.query('analyze public.groups');
    });
    const { data } = await reader.client.from('groups').select('name').order('name');
    assert.deepEqual(data!.map((band) => band.name), ['Drei', 'Eins', 'Fünf'], 'still only the reader\'s bands (the first three by name)');
    const plan = await db.transaction({ role: 'authenticated', sub: reader.id }, async (tx) => {
      await tx.query('set local enable_seqscan = off');
      const result = await tx.query<{ 'QUERY PLAN': string }>('explain select id, name from public.groups');
      return result.rows.map((row) => row['QUERY PLAN']).join('\n');
    });
    assert.doesNotMatch(plan, /Seq Scan on groups/, plan);
  });

  test('a statement of a signed-in caller stops at the time limit; the service role is not limited', async () => {
    const db = service().ctx.db;
    const started = Date.now();
    await assert.rejects(
      db.transaction({ role: 'authenticated', sub: reader.id }, (tx) => tx.query('select count(*) from generate_series(1, 400000000)')),
      (error: { code?: string }) => error.code === '57014',
    );
    const waited = Date.now() - started;
    const setting = await db.transaction({ role: 'service_role' }, (tx) => tx.query<{ t: string }>("select current_setting('statement_timeout') as t"));
    assert.equal(setting.rows[0]!.t, '0');
    // The next request is answered as usual.
    assert.equal((await reader.client.from('groups').select('id').limit(1)).data?.length, 1, `after ${waited} ms`);
  });
}, { rest: LIMITS, statementTimeoutMs: 1000 });
