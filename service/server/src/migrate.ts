// Brings a database up to date at start: the platform script, the service's own local schemas,
// then every migration not yet applied, in name order, each in its own transaction and recorded.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import type { Database } from './db/database.js';
import { LOCAL_SQL_DIR, MIGRATIONS_DIR, PLATFORM_SCRIPT } from './paths.js';

export class MigrationError extends Error {
  constructor(
    readonly migration: string,
    cause: unknown,
  ) {
    super(`migration ${migration} failed: ${cause instanceof Error ? cause.message : String(cause)}`, { cause });
  }
}

const RECORD_TABLE = `
create schema if not exists supabase_migrations;
create table if not exists supabase_migrations.schema_migrations (
  version text primary key,
  name text not null,
  applied_at timestamptz not null default now()
);`;

async function sqlFiles(dir: string): Promise<string[]> {
  const names = (await readdir(dir)).filter((name) => name.endsWith('.sql'));
  return names.sort().map((name) => path.join(dir, name));
}

/** Applies what is missing; returns the names of the migrations applied now. */
export async function migrate(db: Database, migrationsDir = MIGRATIONS_DIR): Promise<string[]> {
  // The platform and local scripts are written to be re-run; applying them at every start keeps
  // an older data folder up to date with them.
  for (const file of [PLATFORM_SCRIPT, ...(await sqlFiles(LOCAL_SQL_DIR))]) {
    try {
      await db.execScript(await readFile(file, 'utf8'));
    } catch (error) {
      throw new MigrationError(path.basename(file), error);
    }
  }
  await db.execScript(RECORD_TABLE);
  const done = await db.transaction(null, (tx) => tx.query<{ version: string }>('select version from supabase_migrations.schema_migrations'));
  const applied = new Set(done.rows.map((row) => row.version));
  const now: string[] = [];
  for (const file of await sqlFiles(migrationsDir)) {
    const name = path.basename(file, '.sql');
    const version = name.split('_')[0]!;
    if (applied.has(version)) continue;
    const sql = await readFile(file, 'utf8');
    try {
      await db.execScript(
        `${sql}\n;insert into supabase_migrations.schema_migrations (version, name) values (${quote(version)}, ${quote(name)});`,
      );
    } catch (error) {
      throw new MigrationError(path.basename(file), error);
    }
    now.push(name);
  }
  return now;
}

function quote(text: string): string {
  return `'${text.replace(/'/g, "''")}'`;
}
