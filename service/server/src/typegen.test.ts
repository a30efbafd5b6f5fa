// The page's generated row types: the committed file is what the migrations give today, and the
// catalogue is read into the same types from both database back ends.
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import type { Database } from './db/database.js';
import { openPg } from './db/pg.js';
import { openPglite } from './db/pglite.js';
import { migrate } from './migrate.js';
import { BACKENDS } from './testing/backends.js';
import { startPostgres, tempDir, type PgServer } from './testing/services.js';
import { generateTypes, TYPES_FILE, typesOfMigrations } from './typegen.js';

describe('generated row types', () => {
  it('ui/service/database.ts is up to date with the migrations', async () => {
    const committed = await readFile(TYPES_FILE, 'utf8');
    assert.equal(committed, await typesOfMigrations(), 'the migrations changed: run `npm run types` in service/server and commit ui/service/database.ts');
  });
});

// One table and three procedures with every case the mapping tells apart.
const FIXTURE = `
create table public.items (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  state text not null default 'new' check (state in ('new', 'it''s done')),
  note text,
  tags text[] not null default '{}',
  payload jsonb,
  size bigint not null
);
create table public.hidden (id int);
revoke all on public.items, public.hidden from anon, authenticated;
grant select on public.items to authenticated;
grant insert (name, note, size) on public.items to authenticated;
grant update (note) on public.items to authenticated;
create function public.pair(p_a int, p_b text default 'x', out left_side int, out right_side text)
  language sql as $$ select p_a, p_b $$;
create function public.list_items(p_limit int) returns table (id uuid, name text)
  language sql as $$ select id, name from public.items limit p_limit $$;
create function public.touch() returns void language sql as $$ select $$;
create function public.internal() returns int language sql as $$ select 1 $$;
revoke all on all functions in schema public from public, anon, authenticated;
grant execute on function public.pair(int, text), public.list_items(int), public.touch() to authenticated;
`;

for (const backend of BACKENDS) {
  describe(`catalogue to types (${backend})`, () => {
    let db: Database;
    let pg: PgServer | undefined;
    let types = '';
    before(async () => {
      const dir = tempDir('lyrafold-typegen-');
      await mkdir(dir, { recursive: true });
      await writeFile(path.join(dir, '20000101000000_fixture.sql'), FIXTURE);
      if (backend === 'pg') pg = await startPostgres();
      db = pg ? await openPg(pg.url) : await openPglite(undefined);
      await migrate(db, dir);
      types = await generateTypes(db);
    });
    after(async () => {
      await db?.close();
      await pg?.stop();
    });

    /** The text of one `name: { ... };` block at the given indentation. */
    const block = (name: string, indent: string) => {
      const start = types.indexOf(`\n${indent}${name}: {`);
      assert.ok(start >= 0, `${name} is missing:\n${types}`);
      return types.slice(start, types.indexOf(`\n${indent}};`, start));
    };

    it('types rows by column type and null, with checked values as unions', () => {
      const row = block('Row', '        ');
      for (const line of [
        'id: string;',
        'name: string;',
        "state: 'new' | 'it\\'s done';",
        'note: string | null;',
        'tags: string[];',
        'payload: Json | null;',
        'size: number;',
      ]) {
        assert.ok(row.includes(line), `${line} in ${row}`);
      }
    });

    it('lets the page insert and update only the columns granted, optional when they may be left out', () => {
      const insert = block('Insert', '        ');
      assert.match(insert, /\bname: string;/);
      assert.match(insert, /\bnote\?: string \| null;/);
      assert.match(insert, /\bsize: number;/);
      assert.doesNotMatch(insert, /\bid\??:|\bstate\??:/);
      const update = block('Update', '        ');
      assert.match(update, /\bnote\?: string \| null;/);
      assert.doesNotMatch(update, /\bname\??:/);
    });

    it('describes only what the signed-in role reaches', () => {
      assert.doesNotMatch(types, /\bhidden:|\binternal:/);
    });

    it('types procedures: defaults optional, out parameters as an object, tables as lists, void as nothing', () => {
      const pair = block('pair', '      ');
      assert.match(pair, /p_a: number;/);
      assert.match(pair, /p_b\?: string;/);
      assert.match(pair, /Returns: \{\s+left_side: number;\s+right_side: string;\s+\};/);
      assert.match(block('list_items', '      '), /Returns: \{\s+id: string;\s+name: string;\s+\}\[\];/);
      assert.match(block('touch', '      '), /Args: Record<PropertyKey, never>;\s+Returns: undefined;/);
    });
  });
}
