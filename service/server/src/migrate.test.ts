// Migrations: applied once, in name order, each recorded; everything new applies in one
// transaction, so a failing migration stops the start, names itself and leaves schema and data
// exactly as they were (the new migrations before it included), on both back ends.
import assert from 'node:assert/strict';
import { copyFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, test } from 'node:test';
import type { Database } from './db/database.js';
import { openPg } from './db/pg.js';
import { openPglite } from './db/pglite.js';
import { listMigrations, migrate, MigrationError } from './migrate.js';
import { startPostgres, tempDir, type PgServer } from './testing/services.js';

const servers: PgServer[] = [];
after(async () => {
  for (const server of servers) await server.stop();
});

const backends: [string, () => Promise<Database>][] = [
  ['pglite', () => openPglite(undefined)],
  ['pg', async () => {
    const server = await startPostgres();
    servers.push(server);
    return openPg(server.url);
  }],
];

for (const [backend, open] of backends) {
  test(`an upgrade applies all new migrations or none (${backend})`, async () => {
    // The shipped migrations, then a newer version's two: a good one and a broken one.
    const dir = tempDir();
    const shipped = await listMigrations();
    for (const migration of shipped) await copyFile(migration.file, path.join(dir, `${migration.name}.sql`));
    const db = await open();
    try {
      assert.deepEqual(await migrate(db, dir), shipped.map((m) => m.name));
      assert.deepEqual(await migrate(db, dir), [], 'nothing is applied twice');
      await db.transaction(null, (tx) => tx.query("insert into auth.users (id, email) values (gen_random_uuid(), 'ada@example.test')"));
      const schemaBefore = await schema(db);

      await writeFile(path.join(dir, '29990101000000_steps.sql'), 'create table public.steps (n int);\ninsert into public.steps values (1);\nalter table auth.users add column nickname text;');
      await writeFile(path.join(dir, '29990101000100_broken.sql'), "update auth.users set email = 'changed';\nselect * from missing_table;");
      await assert.rejects(migrate(db, dir), (error: unknown) =>
        error instanceof MigrationError && error.migration === '29990101000100_broken.sql' &&
        /missing_table/.test(error.message) && /nothing was changed/.test(error.message));
      assert.deepEqual(await schema(db), schemaBefore, 'no table or column of the new migrations stays');
      const users = await db.transaction(null, (tx) => tx.query<{ email: string }>('select email from auth.users'));
      assert.deepEqual(users.rows.map((row) => row.email), ['ada@example.test']);
      const recorded = await db.transaction(null, (tx) => tx.query<{ name: string }>('select name from supabase_migrations.schema_migrations order by version'));
      assert.deepEqual(recorded.rows.map((row) => row.name), shipped.map((m) => m.name));

      // Mended, the next start applies both.
      await writeFile(path.join(dir, '29990101000100_broken.sql'), 'insert into public.steps values (2);');
      assert.deepEqual(await migrate(db, dir), ['29990101000000_steps', '29990101000100_broken']);
      const steps = await db.transaction(null, (tx) => tx.query<{ n: string }>('select n from public.steps order by n'));
      assert.deepEqual(steps.rows.map((row) => row.n), ['1', '2']);
    } finally {
      await db.close();
    }
  });
}

/** Every column of every table outside the system schemas. */
async function schema(db: Database): Promise<string[]> {
  const { rows } = await db.transaction(null, (tx) => tx.query<{ column: string }>(
    `select table_schema || '.' || table_name || '.' || column_name as column from information_schema.columns
      where table_schema not in ('pg_catalog', 'information_schema') order by 1`));
  return rows.map((row) => row.column);
}
