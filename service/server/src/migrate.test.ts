// Migrations: applied once, in name order, each recorded; a failing one stops with its name and
// error and leaves nothing of itself behind.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { openPglite } from './db/pglite.js';
import { migrate, MigrationError } from './migrate.js';
import { tempDir } from './testing/services.js';

test('migrations run in name order once; a failing one stops the start and is not recorded', async () => {
  const dir = tempDir();
  await writeFile(path.join(dir, '002_second.sql'), 'insert into public.steps values (2);');
  await writeFile(path.join(dir, '001_first.sql'), 'create table public.steps (n int);');
  const db = await openPglite(undefined);
  try {
    assert.deepEqual(await migrate(db, dir), ['001_first', '002_second']);
    assert.deepEqual(await migrate(db, dir), []);

    await writeFile(path.join(dir, '003_broken.sql'), 'insert into public.steps values (3);\nselect * from missing_table;');
    await assert.rejects(migrate(db, dir), (error: unknown) => error instanceof MigrationError && error.migration === '003_broken.sql' && /missing_table/.test(error.message));
    const rows = await db.transaction(null, (tx) => tx.query<{ n: string }>('select n from public.steps order by n'));
    assert.deepEqual(rows.rows.map((row) => row.n), ['2'], 'the failed migration left no row');
    const recorded = await db.transaction(null, (tx) => tx.query<{ name: string }>('select name from supabase_migrations.schema_migrations order by version'));
    assert.deepEqual(recorded.rows.map((row) => row.name), ['001_first', '002_second']);
  } finally {
    await db.close();
  }
});
