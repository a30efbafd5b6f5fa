// Brings a database up to date at start: the platform script, the service's own local schemas,
// then every migration not yet applied, in name order, each recorded. All of it runs in one
// transaction, so a newer version's start either applies everything new or, when one script
// fails, changes nothing at all.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { ScriptError, type Database } from './db/database.js';
import { LOCAL_SQL_DIR, MIGRATIONS_DIR, PLATFORM_SCRIPT } from './paths.js';

export class MigrationError extends Error {
  constructor(
    readonly migration: string,
    cause: unknown,
  ) {
    super(
      `migration ${migration} failed: ${cause instanceof Error ? cause.message : String(cause)}; ` +
        'nothing was changed, schema and data are as they were before this start',
      { cause },
    );
  }
}

const RECORD_TABLE = `
create schema if not exists supabase_migrations;
create table if not exists supabase_migrations.schema_migrations (
  version text primary key,
  name text not null,
  applied_at timestamptz not null default now()
);`;

export interface Migration {
  /** The leading number of the file name. */
  version: string;
  /** The file name without `.sql`. */
  name: string;
  file: string;
}

async function sqlFiles(dir: string): Promise<string[]> {
  const names = (await readdir(dir)).filter((name) => name.endsWith('.sql'));
  return names.sort().map((name) => path.join(dir, name));
}

/** The migrations of a folder, in the order they apply. */
export async function listMigrations(dir = MIGRATIONS_DIR): Promise<Migration[]> {
  return (await sqlFiles(dir)).map((file) => {
    const name = path.basename(file, '.sql');
    return { version: name.split('_')[0]!, name, file };
  });
}

/** The migrations recorded as applied, in order (none for a new database). */
export async function appliedMigrations(db: Database): Promise<{ version: string; name: string }[]> {
  return db.transaction(null, async (tx) => {
    const { rows } = await tx.query<{ exists: string | null }>("select to_regclass('supabase_migrations.schema_migrations')::text as exists");
    if (!rows[0]?.exists) return [];
    return (await tx.query<{ version: string; name: string }>('select version, name from supabase_migrations.schema_migrations order by version')).rows;
  });
}

export interface MigrateOptions {
  /** Apply only migrations of these versions (a restore brings a database to its backup's state). */
  only?: ReadonlySet<string>;
}

/** Applies what is missing, all in one transaction; returns the names of the migrations applied now. */
export async function migrate(db: Database, migrationsDir = MIGRATIONS_DIR, options: MigrateOptions = {}): Promise<string[]> {
  const applied = new Set((await appliedMigrations(db)).map((row) => row.version));
  const pending = (await listMigrations(migrationsDir)).filter(
    (migration) => !applied.has(migration.version) && (!options.only || options.only.has(migration.version)),
  );
  // The platform and local scripts are written to be re-run; applying them at every start keeps
  // an older data folder up to date with them.
  const steps: { name: string; sql: string }[] = [];
  for (const file of [PLATFORM_SCRIPT, ...(await sqlFiles(LOCAL_SQL_DIR))]) {
    steps.push({ name: path.basename(file), sql: await readFile(file, 'utf8') });
  }
  steps.push({ name: 'schema_migrations', sql: RECORD_TABLE });
  for (const migration of pending) {
    const sql = await readFile(migration.file, 'utf8');
    steps.push({
      name: `${migration.name}.sql`,
      sql: `${sql}\n;insert into supabase_migrations.schema_migrations (version, name) values (${quote(migration.version)}, ${quote(migration.name)});`,
    });
  }
  try {
    await db.execScripts(steps.map((step) => step.sql));
  } catch (error) {
    if (error instanceof ScriptError) throw new MigrationError(steps[error.index]!.name, error.cause);
    throw error;
  }
  return pending.map((migration) => migration.name);
}

function quote(text: string): string {
  return `'${text.replace(/'/g, "''")}'`;
}
