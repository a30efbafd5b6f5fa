// The database seam every area relies on, on both back ends: one transaction as the caller's
// role with its claims, rolled back on failure, and notifications after commit.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { eachBackend } from '../testing/backends.js';
import { FairQueue } from './pglite.js';

test('the embedded database serves its callers in turn: many requests of one do not push back another', async () => {
  const queue = new FairQueue();
  const order: string[] = [];
  const step = (name: string) => async () => {
    order.push(name);
    await new Promise((resolve) => setImmediate(resolve));
    if (name === 'a2') throw new Error('a2 fails');
    return name;
  };
  const results = [
    ...['a1', 'a2', 'a3', 'a4'].map((name) => queue.run('a', step(name))),
    queue.run('b', step('b1')),
    queue.run('c', step('c1')),
    queue.run('b', step('b2')),
  ];
  const settled = await Promise.allSettled(results);
  await queue.idle();
  assert.deepEqual(order, ['a1', 'b1', 'c1', 'a2', 'b2', 'a3', 'a4']);
  assert.deepEqual(settled.map((s) => s.status), ['fulfilled', 'rejected', 'fulfilled', 'fulfilled', 'fulfilled', 'fulfilled', 'fulfilled']);
  assert.equal((settled[4] as PromiseFulfilledResult<string>).value, 'b1');
});

eachBackend('database', (service) => {
  test('a transaction acts as the claims\' role and sees its claims; a failure rolls it all back', async () => {
    const db = service().ctx.db;
    const claims = { role: 'authenticated', sub: crypto.randomUUID(), email: "o'brien@example.test" };
    const seen = await db.transaction(claims, (tx) =>
      tx.query<{ role: string; uid: string; email: string }>("select current_user as role, auth.uid()::text as uid, auth.jwt() ->> 'email' as email"));
    assert.deepEqual(seen.rows[0], { role: 'authenticated', uid: claims.sub, email: claims.email });
    const after = await db.transaction(null, (tx) => tx.query<{ claims: string | null }>("select nullif(current_setting('request.jwt.claims', true), '') as claims"));
    assert.equal(after.rows[0]!.claims, null, 'the claims end with their transaction');

    const id = crypto.randomUUID();
    await assert.rejects(db.transaction(null, async (tx) => {
      await tx.query('insert into auth.users (id, email) values ($1, $2)', [id, 'gone@example.test']);
      await tx.query('select 1/0');
    }));
    const kept = await db.transaction(null, (tx) => tx.query('select 1 from auth.users where id = $1', [id]));
    assert.equal(kept.rows.length, 0);
    await assert.rejects(db.transaction({ role: 'postgres' }, async () => undefined), /role not allowed/);
  });

  test('a lone statement runs as its caller in a transaction of its own, rolled back on failure, read-only when asked', async () => {
    const db = service().ctx.db;
    const claims = { role: 'authenticated', sub: crypto.randomUUID(), email: "o'brien@example.test" };
    const seen = await db.statement(claims,
      "select current_user as role, auth.uid()::text as uid, auth.jwt() ->> 'email' as email, $1::text as given, $2::int + 1 as number", [null, 41]);
    assert.deepEqual(seen.rows, [{ role: 'authenticated', uid: claims.sub, email: claims.email, given: null, number: '42' }]);

    const ids = [crypto.randomUUID(), crypto.randomUUID()];
    const users = "insert into auth.users (id, email) select id, id::text || '@example.test' from unnest($1::uuid[]) as u(id)";
    const failing = `with added as (${users} returning 1) select 1 / (count(*) - 2) from added`;
    await assert.rejects(db.statement(null, failing, [`{${ids.join(',')}}`]), { code: '22012' });
    // The connection the failure ran on serves the next statement as the service, without claims.
    const after = await db.statement(null,
      "select (current_user = session_user)::text as own, nullif(current_setting('request.jwt.claims', true), '') as claims, (select count(*) from auth.users where id = any($1::uuid[]))::text as kept",
      [`{${ids.join(',')}}`]);
    assert.deepEqual(after.rows, [{ own: 'true', claims: null, kept: '0' }]);

    await assert.rejects(db.statement(null, users, [`{${ids.join(',')}}`], { readOnly: true }), { code: '25006' });
    const readOnly = await db.statement(claims, "select current_setting('transaction_read_only') as ro", [], { readOnly: true });
    assert.deepEqual(readOnly.rows, [{ ro: 'on' }]);
    const added = await db.statement(null, users, [`{${ids.join(',')}}`]);
    assert.deepEqual(added, { rows: [], affectedRows: 2 });
    await db.statement(null, 'delete from auth.users where id = any($1::uuid[])', [`{${ids.join(',')}}`]);
  });

  test('listeners hear notifications once their transaction commits, and stop when asked', async () => {
    const db = service().ctx.db;
    const heard: string[] = [];
    const stop = await db.listen('lyrafold_test', (payload) => heard.push(payload));
    await db.transaction(null, (tx) => tx.query("select pg_notify('lyrafold_test', 'eins')"));
    await assert.rejects(db.transaction(null, async (tx) => {
      await tx.query("select pg_notify('lyrafold_test', 'verworfen')");
      throw new Error('rolled back');
    }));
    for (let i = 0; i < 100 && heard.length === 0; i++) {
      await db.transaction(null, (tx) => tx.query('select 1'));
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.deepEqual(heard, ['eins']);
    await stop();
    await db.transaction(null, (tx) => tx.query("select pg_notify('lyrafold_test', 'zwei')"));
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(heard, ['eins']);
  });

  test('a broken listener connection is replaced and hears again (PostgreSQL)', async (t) => {
    const db = service().ctx.db;
    if (db.kind !== 'pg') return t.skip('one in-process connection: nothing to break');
    const heard: string[] = [];
    const stop = await db.listen('lyrafold_reconnect', (payload) => heard.push(payload));
    const ended = await db.transaction(null, (tx) =>
      tx.query<{ ended: string }>("select pg_terminate_backend(pid)::text as ended from pg_stat_activity where query = 'listen \"lyrafold_reconnect\"'"));
    assert.deepEqual(ended.rows.map((r) => r.ended), ['true']);
    for (let i = 0; i < 100 && heard.length === 0; i++) {
      await db.transaction(null, (tx) => tx.query("select pg_notify('lyrafold_reconnect', 'wieder da')"));
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(heard[0], 'wieder da');
    await stop();
  });
});
