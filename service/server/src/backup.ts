// Backups of a band's service: a logical dump of the database (every table of the service's
// schemas as rows, read in one repeatable-read snapshot), its migration state, every stored
// object, and the data folder's secret and keys, with a SHA-256 checksum per file. A logical
// dump reads and writes through SQL alone, so it works the same on PGlite and PostgreSQL and
// moves a band from one to the other.
//
// Layout of a backup folder (owner-only; it holds password hashes and the signing secret):
//   manifest.json        format, source, migrations, tables with their columns, sequences
//   database/<n>.jsonl   the rows of table n of the manifest, one JSON array of text values a line
//   objects/<id>         each object's file, named by its row's id
//   secrets/jwt-secret, secrets/keys.json
//   SHA256SUMS           `<hex>  <path>` for every file above, written last (`sha256sum -c`)
//
// Restore checks every checksum before it writes anything, refuses a target that is not empty,
// applies the platform script and the backup's own migrations to the empty database, loads the
// rows in one transaction as the tables' owner (foreign keys dropped and re-added, which checks
// them, user triggers off), sets the sequences, then writes objects and secrets. Migrations newer
// than the backup apply at the service's next start, as for any upgrade.
import { createHash } from 'node:crypto';
import { createReadStream, createWriteStream } from 'node:fs';
import { chmod, mkdir, readdir, readFile, rename, rm, stat, writeFile } from 'node:fs/promises';
import { connect, createServer } from 'node:net';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import type { Database, Queryable } from './db/database.js';
import { openPg } from './db/pg.js';
import { openPglite } from './db/pglite.js';
import { appliedMigrations, listMigrations, migrate } from './migrate.js';
import { MIGRATIONS_DIR } from './paths.js';
import { readSettings } from './settings.js';

export const BACKUP_FORMAT = 'lyrafold-backup';
const FORMAT_VERSION = 1;
const SUMS_FILE = 'SHA256SUMS';
const MANIFEST_FILE = 'manifest.json';
const SECRET_FILES = ['jwt-secret', 'keys.json'];
/** Paths a backup may list; anything else in SHA256SUMS is refused, so no path leaves the folder. */
const BACKUP_PATH = /^(manifest\.json|database\/\d{1,6}\.jsonl|objects\/[0-9a-f-]{36}|secrets\/(jwt-secret|keys\.json))$/;
const OBJECT_ID = /^[0-9a-f-]{36}$/;
/** Schemas never dumped: the system's, and the migration record (the manifest carries it). */
const SKIPPED_SCHEMAS = ['pg_catalog', 'information_schema', 'pg_toast', 'supabase_migrations'];
const ROWS_PER_FETCH = 500;
/** Stays below the 65535 parameters of one statement. */
const MAX_PARAMETERS = 30_000;

/** A refusal the operator has to act on, in German; the command prints the message alone. */
export class BackupError extends Error {}
class TargetNotEmpty extends BackupError {}

export interface TableEntry {
  schema: string;
  name: string;
  columns: { name: string; type: string }[];
  rows: number;
  file: string;
}

export interface Manifest {
  format: typeof BACKUP_FORMAT;
  formatVersion: number;
  createdAt: string;
  source: Database['kind'];
  migrations: { version: string; name: string }[];
  tables: TableEntry[];
  sequences: { schema: string; name: string; lastValue: string | null }[];
  objects: number;
}

export interface BackupSummary {
  tables: number;
  rows: number;
  objects: number;
  bytes: number;
}

/** Session settings under which every value's text form reads back as the same value. */
const TEXT_SETTINGS = [
  "set local timezone = 'UTC'",
  "set local datestyle = 'ISO, YMD'",
  "set local intervalstyle = 'postgres'",
  'set local extra_float_digits = 1',
  "set local bytea_output = 'hex'",
];

const ident = (name: string) => `"${name.replace(/"/g, '""')}"`;
const tableName = (table: { schema: string; name: string }) => `${ident(table.schema)}.${ident(table.name)}`;

/** The ordinary tables of the service's schemas (no system or extension tables), with their stored columns. */
async function listTables(tx: Queryable): Promise<Omit<TableEntry, 'rows' | 'file'>[]> {
  const { rows } = await tx.query<{ schema: string; name: string; columns: string }>(
    `select n.nspname as schema, c.relname as name,
            json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod)) order by a.attnum)::text as columns
       from pg_class c
       join pg_namespace n on n.oid = c.relnamespace
       join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped and a.attgenerated = ''
      where c.relkind = 'r' and not c.relispartition
        and n.nspname <> all($1::text[]) and n.nspname not like 'pg\\_%'
        and not exists (select 1 from pg_depend d where d.classid = 'pg_class'::regclass and d.objid = c.oid and d.deptype = 'e')
      group by n.nspname, c.relname
      order by n.nspname, c.relname`,
    [SKIPPED_SCHEMAS],
  );
  return rows.map((row) => ({ schema: row.schema, name: row.name, columns: JSON.parse(row.columns) }));
}

async function isEmptyFolder(dir: string): Promise<boolean> {
  try {
    return (await readdir(dir)).length === 0;
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code === 'ENOENT') return true;
    throw error;
  }
}

/** A file written through a SHA-256 hash. */
class HashedFile {
  private readonly hash = createHash('sha256');
  private readonly out;
  private bytes = 0;
  constructor(readonly file: string) {
    this.out = createWriteStream(file, { flags: 'wx', mode: 0o600 });
  }
  async write(text: string): Promise<void> {
    const chunk = Buffer.from(text, 'utf8');
    this.hash.update(chunk);
    this.bytes += chunk.length;
    if (!this.out.write(chunk)) await new Promise<void>((resolve) => this.out.once('drain', () => resolve()));
  }
  async close(): Promise<{ sha256: string; bytes: number }> {
    await new Promise<void>((resolve, reject) => this.out.end((error?: Error | null) => (error ? reject(error) : resolve())));
    return { sha256: this.hash.digest('hex'), bytes: this.bytes };
  }
}

/** Copies a file, answering its SHA-256 and size; `expected` makes a different hash an error before the copy is kept. */
async function copyHashed(from: string, to: string, expected?: string): Promise<{ sha256: string; bytes: number }> {
  const hash = createHash('sha256');
  let bytes = 0;
  const counter = new Transform({
    transform(chunk: Buffer, _encoding, done) {
      hash.update(chunk);
      bytes += chunk.length;
      done(null, chunk);
    },
  });
  const partial = `${to}.partial`;
  await pipeline(createReadStream(from), counter, createWriteStream(partial, { flags: 'wx', mode: 0o600 }));
  const sha256 = hash.digest('hex');
  if (expected !== undefined && sha256 !== expected) throw new BackupError(`Die Datei ${from} hat sich während der Wiederherstellung verändert.`);
  await rename(partial, to);
  return { sha256, bytes };
}

async function hashFile(file: string): Promise<string> {
  const hash = createHash('sha256');
  await pipeline(createReadStream(file), hash);
  return hash.digest('hex');
}

/**
 * Writes a backup of the service's database and its data folder (`dataDir`: objects, secret
 * and keys) into `to`, which must be missing or empty. The rows come from one repeatable-read
 * snapshot; the objects are copied after it, so every object row of the backup has its file (an
 * object removed after the snapshot is left out together with its row).
 */
export async function backup(db: Database, dataDir: string, to: string): Promise<BackupSummary> {
  const target = path.resolve(to);
  if (!(await isEmptyFolder(target))) throw new BackupError(`Der Sicherungsordner ${target} ist nicht leer. Bitte einen neuen oder leeren Ordner angeben.`);
  for (const dir of ['', 'database', 'objects', 'secrets']) await mkdir(path.join(target, dir), { recursive: true, mode: 0o700 });
  await chmod(target, 0o700);
  const sums = new Map<string, string>();
  let bytes = 0;

  // Rows of storage.objects wait until their files are copied.
  let objectTable: { index: number; entry: TableEntry; rows: (string | null)[][] } | null = null;
  const manifest: Manifest = await db.transaction(null, async (tx) => {
    await tx.query('set transaction isolation level repeatable read, read only');
    for (const setting of TEXT_SETTINGS) await tx.query(setting);
    const migrations = await tx.query<{ version: string; name: string }>(
      "select version, name from supabase_migrations.schema_migrations order by version");
    const sequences = await tx.query<{ schema: string; name: string; lastValue: string | null }>(
      `select schemaname as schema, sequencename as name, last_value::text as "lastValue" from pg_sequences
        where schemaname <> all($1::text[]) order by 1, 2`, [SKIPPED_SCHEMAS]);
    const tables: TableEntry[] = [];
    for (const [index, table] of (await listTables(tx)).entries()) {
      const entry: TableEntry = { ...table, rows: 0, file: `database/${index}.jsonl` };
      tables.push(entry);
      const select = `select ${table.columns.map((c, i) => `${ident(c.name)}::text as c${i}`).join(', ')} from ${tableName(table)}`;
      const isObjects = table.schema === 'storage' && table.name === 'objects';
      if (isObjects) objectTable = { index, entry, rows: [] };
      const out = isObjects ? null : new HashedFile(path.join(target, entry.file));
      await tx.query(`declare dump no scroll cursor for ${select}`);
      for (;;) {
        // Rows as arrays of text in column order (the back ends answer text already).
        const batch = await tx.query<Record<string, string | null>>(`fetch ${ROWS_PER_FETCH} from dump`);
        for (const row of batch.rows) {
          const values = table.columns.map((_c, i) => row[`c${i}`] ?? null);
          if (out) await out.write(JSON.stringify(values) + '\n');
          else objectTable!.rows.push(values);
          entry.rows++;
        }
        if (batch.rows.length < ROWS_PER_FETCH) break;
      }
      await tx.query('close dump');
      if (out) {
        const written = await out.close();
        sums.set(entry.file, written.sha256);
        bytes += written.bytes;
      }
    }
    return {
      format: BACKUP_FORMAT, formatVersion: FORMAT_VERSION, createdAt: new Date().toISOString(), source: db.kind,
      migrations: migrations.rows, tables, sequences: sequences.rows, objects: 0,
    };
  });

  // Objects, after the snapshot: every row's file still exists unless it was removed since.
  const objectsDir = path.join(dataDir, 'storage', 'objects');
  if (objectTable) {
    const { entry, rows } = objectTable as { entry: TableEntry; rows: (string | null)[][] };
    const idColumn = entry.columns.findIndex((c) => c.name === 'id');
    const kept: (string | null)[][] = [];
    for (const row of rows) {
      const id = row[idColumn];
      if (!id || !OBJECT_ID.test(id)) throw new BackupError(`Ungültige Kennung eines Objekts: ${String(id)}`);
      try {
        const copied = await copyHashed(path.join(objectsDir, id), path.join(target, 'objects', id));
        sums.set(`objects/${id}`, copied.sha256);
        bytes += copied.bytes;
        kept.push(row);
      } catch (error) {
        if ((error as NodeJS.ErrnoException).code !== 'ENOENT') throw error;
        await rmPartial(path.join(target, 'objects', id));
      }
    }
    const out = new HashedFile(path.join(target, entry.file));
    for (const row of kept) await out.write(JSON.stringify(row) + '\n');
    const written = await out.close();
    sums.set(entry.file, written.sha256);
    bytes += written.bytes;
    entry.rows = kept.length;
    manifest.objects = kept.length;
  }

  for (const name of SECRET_FILES) {
    const copied = await copyHashed(path.join(dataDir, name), path.join(target, 'secrets', name));
    sums.set(`secrets/${name}`, copied.sha256);
  }
  const manifestText = JSON.stringify(manifest, null, 2) + '\n';
  await writeFile(path.join(target, MANIFEST_FILE), manifestText, { mode: 0o600, flag: 'wx' });
  sums.set(MANIFEST_FILE, createHash('sha256').update(manifestText).digest('hex'));
  // Written last: a backup without it is unfinished and restore refuses it.
  const lines = [...sums].sort(([a], [b]) => a.localeCompare(b)).map(([file, sum]) => `${sum}  ${file}\n`);
  await writeFile(path.join(target, SUMS_FILE), lines.join(''), { mode: 0o600, flag: 'wx' });
  return {
    tables: manifest.tables.length,
    rows: manifest.tables.reduce((sum, table) => sum + table.rows, 0),
    objects: manifest.objects,
    bytes,
  };
}

async function rmPartial(file: string): Promise<void> {
  await rm(`${file}.partial`, { force: true });
}

/** Reads SHA256SUMS and checks every file it lists; answers path → checksum. */
export async function verifyBackup(from: string): Promise<Map<string, string>> {
  let text: string;
  try {
    text = await readFile(path.join(from, SUMS_FILE), 'utf8');
  } catch {
    throw new BackupError(`${path.join(from, SUMS_FILE)} fehlt: ${from} ist keine vollständige Sicherung.`);
  }
  const sums = new Map<string, string>();
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const match = /^([0-9a-f]{64}) {2}(.+)$/.exec(line);
    if (!match || !BACKUP_PATH.test(match[2]!)) throw new BackupError(`${SUMS_FILE} enthält eine ungültige Zeile: ${line.slice(0, 120)}`);
    sums.set(match[2]!, match[1]!);
  }
  if (!sums.has(MANIFEST_FILE)) throw new BackupError(`${SUMS_FILE} nennt kein ${MANIFEST_FILE}.`);
  for (const [file, expected] of sums) {
    const full = path.join(from, file);
    let actual: string;
    try {
      actual = await hashFile(full);
    } catch {
      throw new BackupError(`Die Sicherung ist unvollständig: ${full} fehlt.`);
    }
    if (actual !== expected) throw new BackupError(`Die Sicherung ist beschädigt: ${full} stimmt nicht mit seiner Prüfsumme überein.`);
  }
  return sums;
}

function readManifest(text: string, sums: Map<string, string>): Manifest {
  let manifest: Manifest;
  try {
    manifest = JSON.parse(text) as Manifest;
  } catch {
    throw new BackupError(`${MANIFEST_FILE} ist nicht lesbar.`);
  }
  if (manifest.format !== BACKUP_FORMAT || manifest.formatVersion !== FORMAT_VERSION || !Array.isArray(manifest.tables) || !Array.isArray(manifest.migrations)) {
    throw new BackupError(`${MANIFEST_FILE} beschreibt keine Lyrafold-Sicherung dieses Formats.`);
  }
  for (const table of manifest.tables) {
    if (!sums.has(table.file)) throw new BackupError(`Die Tabelle ${table.schema}.${table.name} (${table.file}) hat keine Prüfsumme.`);
  }
  for (const name of SECRET_FILES) {
    if (!sums.has(`secrets/${name}`)) throw new BackupError(`secrets/${name} fehlt in der Sicherung.`);
  }
  const objects = [...sums.keys()].filter((file) => file.startsWith('objects/')).length;
  if (objects !== manifest.objects) throw new BackupError(`Die Sicherung nennt ${manifest.objects} Objekte, hat aber ${objects}.`);
  return manifest;
}

export interface RestoreTarget {
  dataDir: string;
  /** Opens the target database (PGlite in the data folder, or PostgreSQL). */
  openDatabase(): Promise<Database>;
  /** PostgreSQL rather than PGlite inside the data folder. */
  databaseIsExternal?: boolean;
  /** Where this version's migrations are (tests give another folder). */
  migrationsDir?: string;
}

/**
 * Restores a backup onto an empty data folder and an empty database. Every checksum is checked
 * before anything is written; a target that is not empty is refused.
 */
export async function restore(from: string, target: RestoreTarget): Promise<BackupSummary> {
  const source = path.resolve(from);
  const dataDir = path.resolve(target.dataDir);
  const sums = await verifyBackup(source);
  const manifest = readManifest(await readFile(path.join(source, MANIFEST_FILE), 'utf8'), sums);

  const known = new Map((await listMigrations(target.migrationsDir ?? MIGRATIONS_DIR)).map((m) => [m.version, m.name]));
  for (const migration of manifest.migrations) {
    if (known.get(migration.version) !== migration.name) {
      throw new BackupError(`Die Sicherung stammt von einer neueren oder anderen Version: die Migration ${migration.name} fehlt hier. Bitte Lyrafold zuerst aktualisieren.`);
    }
  }
  if (!(await isEmptyFolder(dataDir))) {
    throw new BackupError(`Der Datenordner ${dataDir} ist nicht leer. Die Wiederherstellung braucht einen leeren Datenordner und eine leere Datenbank.`);
  }
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  try {
    return await restoreInto(source, dataDir, target, manifest, sums);
  } catch (error) {
    // The data folder was empty: what the attempt put there goes again. A PostgreSQL database
    // keeps what the attempt applied and has to be made anew.
    for (const entry of await readdir(dataDir)) await rm(path.join(dataDir, entry), { recursive: true, force: true });
    if (error instanceof TargetNotEmpty) throw error;
    const message = error instanceof Error ? error.message : String(error);
    throw new BackupError(
      `${message}\nDie Wiederherstellung ist nicht abgeschlossen; der Datenordner ist wieder leer` +
        (target.databaseIsExternal ? ', die PostgreSQL-Datenbank bitte neu anlegen.' : '.'),
      { cause: error },
    );
  }
}

async function restoreInto(source: string, dataDir: string, target: RestoreTarget, manifest: Manifest, sums: Map<string, string>): Promise<BackupSummary> {
  const db = await target.openDatabase();
  let rows: number;
  try {
    if ((await appliedMigrations(db)).length > 0 || (await hasTables(db))) {
      throw new TargetNotEmpty('Die Datenbank ist nicht leer. Die Wiederherstellung braucht eine neue, leere Datenbank.');
    }
    await migrate(db, target.migrationsDir ?? MIGRATIONS_DIR, { only: new Set(manifest.migrations.map((m) => m.version)) });
    rows = await loadRows(db, source, manifest);
  } finally {
    await db.close();
  }

  let bytes = 0;
  const objectsDir = path.join(dataDir, 'storage', 'objects');
  await mkdir(objectsDir, { recursive: true, mode: 0o700 });
  await chmod(path.join(dataDir, 'storage'), 0o700);
  for (const [file, sum] of sums) {
    if (!file.startsWith('objects/')) continue;
    bytes += (await copyHashed(path.join(source, file), path.join(objectsDir, path.basename(file)), sum)).bytes;
  }
  for (const name of SECRET_FILES) await copyHashed(path.join(source, 'secrets', name), path.join(dataDir, name), sums.get(`secrets/${name}`));
  return { tables: manifest.tables.length, rows, objects: manifest.objects, bytes };
}

async function hasTables(db: Database): Promise<boolean> {
  return db.transaction(null, async (tx) => (await listTables(tx)).length > 0);
}

/** Loads every table's rows in one transaction; answers how many rows. */
async function loadRows(db: Database, source: string, manifest: Manifest): Promise<number> {
  return db.transaction(null, async (tx) => {
    for (const setting of TEXT_SETTINGS) await tx.query(setting);
    const present = new Map((await listTables(tx)).map((t) => [`${t.schema}.${t.name}`, new Set(t.columns.map((c) => c.name))]));
    for (const table of manifest.tables) {
      const columns = present.get(`${table.schema}.${table.name}`);
      const missing = table.columns.find((c) => !columns?.has(c.name));
      if (!columns || missing) {
        throw new BackupError(`Die Tabelle ${table.schema}.${table.name}${missing ? ` (Spalte ${missing.name})` : ''} gibt es in dieser Version nicht.`);
      }
    }
    // Foreign keys come off while the rows go in (tables refer to each other in cycles) and are
    // added again afterwards, which checks every row against them.
    const foreignKeys = await tx.query<{ tbl: string; name: string; definition: string }>(
      `select conrelid::regclass::text as tbl, conname as name, pg_get_constraintdef(oid) as definition
         from pg_constraint where contype = 'f' and connamespace not in (select oid from pg_namespace where nspname = any($1::text[]))`,
      [SKIPPED_SCHEMAS],
    );
    for (const key of foreignKeys.rows) await tx.query(`alter table ${key.tbl} drop constraint ${ident(key.name)}`);
    const names = manifest.tables.map(tableName);
    for (const name of names) await tx.query(`alter table ${name} disable trigger user`);
    // What the migrations put in (buckets, defaults) gives way to the backup's rows.
    if (names.length > 0) await tx.query(`truncate ${names.join(', ')}`);

    let total = 0;
    for (const table of manifest.tables) {
      const columnList = table.columns.map((c) => ident(c.name)).join(', ');
      const perStatement = Math.max(1, Math.min(ROWS_PER_FETCH, Math.floor(MAX_PARAMETERS / table.columns.length)));
      let batch: (string | null)[][] = [];
      const flush = async () => {
        if (batch.length === 0) return;
        const params: (string | null)[] = [];
        const tuples = batch.map((row) => `(${row.map((value) => `$${params.push(value)}`).join(', ')})`);
        await tx.query(`insert into ${tableName(table)} (${columnList}) overriding system value values ${tuples.join(', ')}`, params);
        total += batch.length;
        batch = [];
      };
      const lines = createInterface({ input: createReadStream(path.join(source, table.file), 'utf8'), crlfDelay: Infinity });
      let count = 0;
      for await (const line of lines) {
        if (line === '') continue;
        const row = JSON.parse(line) as unknown;
        if (!Array.isArray(row) || row.length !== table.columns.length || !row.every((v) => v === null || typeof v === 'string')) {
          throw new BackupError(`${table.file}: Zeile ${count + 1} passt nicht zu den Spalten von ${table.schema}.${table.name}.`);
        }
        batch.push(row as (string | null)[]);
        count++;
        if (batch.length >= perStatement) await flush();
      }
      await flush();
      if (count !== table.rows) throw new BackupError(`${table.file}: ${count} statt ${table.rows} Zeilen.`);
    }

    for (const name of names) await tx.query(`alter table ${name} enable trigger user`);
    for (const key of foreignKeys.rows) await tx.query(`alter table ${key.tbl} add constraint ${ident(key.name)} ${key.definition}`);
    for (const sequence of manifest.sequences ?? []) {
      if (sequence.lastValue === null) continue;
      await tx.query('select setval($1::regclass, $2::bigint, true)', [tableName(sequence), sequence.lastValue]);
    }
    return total;
  });
}

/** Every row of every table of the service's schemas, as sorted JSON lines per table (to compare databases). */
export async function readAllRows(db: Database): Promise<Map<string, string[]>> {
  return db.transaction(null, async (tx) => {
    await tx.query('set transaction isolation level repeatable read, read only');
    for (const setting of TEXT_SETTINGS) await tx.query(setting);
    const result = new Map<string, string[]>();
    for (const table of await listTables(tx)) {
      const { rows } = await tx.query<Record<string, string | null>>(
        `select ${table.columns.map((c, i) => `${ident(c.name)}::text as c${i}`).join(', ')} from ${tableName(table)}`);
      result.set(`${table.schema}.${table.name}`, rows.map((row) => JSON.stringify(table.columns.map((_c, i) => row[`c${i}`] ?? null))).sort());
    }
    return result;
  });
}

// A running service with the embedded database holds it alone, so another process must not
// open it: the service answers backup requests on a unix socket in its data folder (owner-only,
// like the folder), and `lyrafold-service backup` asks it there when it runs. Its process id in
// the data folder tells the command that a service runs even where the socket cannot be made.
export const BACKUP_SOCKET = 'backup.sock';
const PID_FILE = 'service.pid';

/** Serves backup requests of this data folder's owner; resolves to a function that stops it. */
export async function serveBackups(db: Database, dataDir: string): Promise<() => Promise<void>> {
  const socketPath = path.join(dataDir, BACKUP_SOCKET);
  await rm(socketPath, { force: true }); // left behind by a service that was killed
  let running = Promise.resolve();
  const server = createServer((socket) => {
    const lines = createInterface({ input: socket });
    lines.once('line', (line) => {
      lines.close();
      // One backup at a time; each in its own snapshot.
      running = running.then(async () => {
        let answer: unknown;
        try {
          const request = JSON.parse(line) as { to?: unknown };
          if (typeof request.to !== 'string' || !path.isAbsolute(request.to)) throw new BackupError('Der Sicherungsordner fehlt.');
          answer = { summary: await backup(db, dataDir, request.to) };
        } catch (error) {
          answer = { error: error instanceof Error ? error.message : String(error) };
        }
        socket.end(JSON.stringify(answer) + '\n');
      });
    });
    socket.on('error', () => undefined);
  });
  const pidFile = path.join(dataDir, PID_FILE);
  await writeFile(pidFile, `${process.pid}\n`, { mode: 0o600 });
  try {
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject);
      server.listen(socketPath, () => resolve());
    });
    await chmod(socketPath, 0o600);
  } catch (error) {
    // E.g. a data folder path longer than a socket address allows: the service still runs.
    process.stderr.write(`Sicherungen im laufenden Betrieb sind nicht möglich (${socketPath}: ${(error as Error).message}); zum Sichern den Dienst anhalten.\n`);
    return async () => {
      await rm(pidFile, { force: true });
    };
  }
  return async () => {
    await new Promise<void>((resolve) => server.close(() => resolve()));
    await running;
    await rm(pidFile, { force: true });
  };
}

/** The id of a live process that wrote the data folder's pid file, if any. */
async function runningServicePid(dataDir: string): Promise<number | null> {
  let pid: number;
  try {
    pid = Number((await readFile(path.join(dataDir, PID_FILE), 'utf8')).trim());
  } catch {
    return null;
  }
  if (!Number.isSafeInteger(pid) || pid <= 0 || pid === process.pid) return null;
  try {
    process.kill(pid, 0);
    return pid;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code === 'EPERM' ? pid : null;
  }
}

/** Asks the service running on the data folder for a backup; `null` when none answers there. */
async function backupThroughService(dataDir: string, to: string): Promise<BackupSummary | null> {
  const socket = connect(path.join(dataDir, BACKUP_SOCKET));
  try {
    await new Promise<void>((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
  } catch (error) {
    if (['ENOENT', 'ECONNREFUSED'].includes((error as NodeJS.ErrnoException).code ?? '')) return null;
    throw error;
  }
  socket.write(JSON.stringify({ to }) + '\n');
  const lines = createInterface({ input: socket });
  for await (const line of lines) {
    const answer = JSON.parse(line) as { summary?: BackupSummary; error?: string };
    if (answer.error !== undefined) throw new BackupError(answer.error);
    return answer.summary!;
  }
  throw new BackupError('Der laufende Dienst hat die Sicherung abgebrochen.');
}

export interface BackupCommandSettings {
  dataDir: string;
  databaseUrl?: string;
}

/**
 * `lyrafold-service backup --to <folder>`: with PostgreSQL the command reads the database
 * itself (a running service keeps running); with the embedded database it asks the running
 * service, or opens the database when no service runs on the folder.
 */
export async function runBackup(settings: BackupCommandSettings, to: string): Promise<BackupSummary> {
  const dataDir = path.resolve(settings.dataDir);
  try {
    await stat(path.join(dataDir, 'jwt-secret'));
  } catch {
    throw new BackupError(`${dataDir} ist kein Datenordner des Dienstes (jwt-secret fehlt).`);
  }
  const target = path.resolve(to);
  if (!settings.databaseUrl) {
    const summary = await backupThroughService(dataDir, target);
    if (summary) return summary;
    const pid = await runningServicePid(dataDir);
    if (pid !== null) {
      throw new BackupError(`Der Dienst läuft auf ${dataDir} (Prozess ${pid}), nimmt aber keine Sicherungsanfragen an. Bitte den Dienst anhalten und dann sichern.`);
    }
  }
  const db = settings.databaseUrl ? await openPg(settings.databaseUrl, 2) : await openPglite(path.join(dataDir, 'database'));
  try {
    return await backup(db, dataDir, target);
  } finally {
    await db.close();
  }
}

/** `lyrafold-service restore --from <folder>` onto an empty data folder and database. */
export async function runRestore(settings: BackupCommandSettings, from: string): Promise<BackupSummary> {
  const dataDir = path.resolve(settings.dataDir);
  return restore(from, {
    dataDir,
    databaseIsExternal: settings.databaseUrl !== undefined,
    openDatabase: () => (settings.databaseUrl ? openPg(settings.databaseUrl, 2) : openPglite(path.join(dataDir, 'database'))),
  });
}

/** Takes `--to`/`--from <folder>` out of the arguments; the rest are the service's settings. */
export function splitFolderArgument(command: 'backup' | 'restore', args: string[]): { folder: string; rest: string[] } {
  const flag = command === 'backup' ? '--to' : '--from';
  const rest: string[] = [];
  let folder: string | undefined;
  for (let i = 0; i < args.length; i++) {
    const arg = args[i]!;
    if (arg === flag && i + 1 < args.length) folder = args[++i];
    else if (arg.startsWith(`${flag}=`)) folder = arg.slice(flag.length + 1);
    else rest.push(arg);
  }
  if (!folder) throw new BackupError(`${flag} <Ordner> fehlt: lyrafold-service ${command} ${flag} <Ordner> --data <Datenordner> [--database-url …]`);
  return { folder, rest };
}

export function describeSummary(command: 'backup' | 'restore', folder: string, summary: BackupSummary): string {
  const what = `${summary.tables} Tabellen, ${summary.rows} Zeilen, ${summary.objects} Objekte (${(summary.bytes / 1048576).toFixed(1)} MB)`;
  return command === 'backup' ? `Gesichert nach ${path.resolve(folder)}: ${what}.` : `Wiederhergestellt aus ${path.resolve(folder)}: ${what}.`;
}

/** The `backup` and `restore` sub-commands: their folder, then the service's own settings. */
export async function runBackupCommand(command: 'backup' | 'restore', args: string[], env: NodeJS.ProcessEnv): Promise<void> {
  const { folder, rest } = splitFolderArgument(command, args);
  const settings = readSettings(rest, env);
  const summary = command === 'backup' ? await runBackup(settings, folder) : await runRestore(settings, folder);
  process.stdout.write(describeSummary(command, folder, summary) + '\n');
}
