// Writes the page's row types (ui/service/database.ts) from the migrations: they are applied to
// an embedded database and its catalogue is read back, so the page's queries are typed by what
// the schema really is. Only what the signed-in role may reach is described: tables and views it
// may read, columns it may insert or update, procedures it may call.
//
//   npm run types          writes the file
//   typegen.test.ts        fails while the committed file differs from a fresh one
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Database as Db, Queryable } from './db/database.js';
import { openPglite } from './db/pglite.js';
import { migrate } from './migrate.js';
import { SERVICE_DIR } from './paths.js';

/** The generated file, in the page's service folder. */
export const TYPES_FILE = path.join(SERVICE_DIR, '..', 'ui', 'service', 'database.ts');

/** The role whose view of the schema the page gets. */
const ROLE = 'authenticated';

interface ColumnInfo {
  relation: string;
  kind: string;
  column: string;
  type: string;
  not_null: boolean;
  has_default: boolean;
  may_insert: boolean;
  may_update: boolean;
}

interface FunctionInfo {
  name: string;
  arg_names: string[] | null;
  arg_modes: string[] | null;
  arg_types: string[];
  defaults: number;
  returns: string;
  returns_set: boolean;
}

/** A function's row as read: the lists come as JSON text, the same from both database back ends. */
interface FunctionRow extends Omit<FunctionInfo, 'arg_names' | 'arg_modes' | 'arg_types'> {
  arg_names: string | null;
  arg_modes: string | null;
  arg_types: string;
}

interface CheckInfo {
  relation: string;
  definition: string;
}

/** A boolean as either back end gives it: the embedded one answers in text ("t"/"f"). */
const flag = (value: unknown) => value === true || value === 't';

/** The catalogue as the generator needs it, read as the service's own user. */
async function readCatalogue(tx: Queryable) {
  const columns = await tx.query<ColumnInfo>(
    `select c.relname as relation, c.relkind::text as kind, a.attname as column,
            format_type(a.atttypid, null) as type, a.attnotnull as not_null,
            (a.atthasdef or a.attidentity <> '' or a.attgenerated <> '') as has_default,
            has_column_privilege($1, c.oid, a.attnum, 'INSERT') as may_insert,
            has_column_privilege($1, c.oid, a.attnum, 'UPDATE') as may_update
       from pg_class c
       join pg_namespace n on n.oid = c.relnamespace
       join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
      where n.nspname = 'public' and c.relkind in ('r', 'p', 'v', 'm')
        and has_table_privilege($1, c.oid, 'SELECT')
      order by c.relname, a.attnum`,
    [ROLE],
  );
  const functionRows = await tx.query<FunctionRow>(
    `select p.proname as name, to_json(p.proargnames::text[])::text as arg_names, to_json(p.proargmodes::text[])::text as arg_modes,
            to_json(array(select format_type(t, null) from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) as t))::text as arg_types,
            p.pronargdefaults as defaults, format_type(p.prorettype, null) as returns, p.proretset as returns_set
       from pg_proc p
       join pg_namespace n on n.oid = p.pronamespace
      where n.nspname = 'public' and p.prokind = 'f' and has_function_privilege($1, p.oid, 'EXECUTE')
        and p.prorettype <> 'trigger'::regtype
      order by p.proname, p.oid`,
    [ROLE],
  );
  // Single-column checks of the form `col in ('a', 'b')` become unions of their values.
  const checks = await tx.query<CheckInfo>(
    `select c.conrelid::regclass::text as relation, pg_get_constraintdef(c.oid) as definition
       from pg_constraint c
      where c.contype = 'c' and c.connamespace = 'public'::regnamespace and cardinality(c.conkey) = 1
      order by 1, 2`,
  );
  const functions: FunctionInfo[] = functionRows.rows.map((row) => ({
    ...row,
    arg_names: row.arg_names === null ? null : (JSON.parse(row.arg_names) as string[]),
    arg_modes: row.arg_modes === null ? null : (JSON.parse(row.arg_modes) as string[]),
    arg_types: JSON.parse(row.arg_types) as string[],
    defaults: Number(row.defaults),
    returns_set: flag(row.returns_set),
  }));
  return {
    columns: columns.rows.map((row) => ({
      ...row,
      not_null: flag(row.not_null),
      has_default: flag(row.has_default),
      may_insert: flag(row.may_insert),
      may_update: flag(row.may_update),
    })),
    functions,
    checks: checks.rows,
  };
}

const SCALARS: Record<string, string> = {
  boolean: 'boolean',
  smallint: 'number',
  integer: 'number',
  bigint: 'number',
  real: 'number',
  'double precision': 'number',
  numeric: 'number',
  text: 'string',
  'character varying': 'string',
  character: 'string',
  uuid: 'string',
  date: 'string',
  'time without time zone': 'string',
  'timestamp without time zone': 'string',
  'timestamp with time zone': 'string',
  interval: 'string',
  bytea: 'string',
  json: 'Json',
  jsonb: 'Json',
  void: 'undefined',
};

/** The TypeScript type of a database type; arrays keep their element type. */
function tsType(type: string): string {
  if (type.endsWith('[]')) return `${tsType(type.slice(0, -2))}[]`;
  return SCALARS[type] ?? 'unknown';
}

/** The values of a check `col = ANY (ARRAY['a'::text, ...])`, with the column it limits. */
function allowedValues(definition: string): { column: string; values: string[] } | null {
  const match = /^CHECK \(\((\w+) = ANY \(ARRAY\[(.*)\]\)\)\)$/.exec(definition);
  if (!match) return null;
  const values = [...match[2]!.matchAll(/'((?:[^']|'')*)'::text/g)].map((m) => m[1]!.replace(/''/g, "'"));
  return values.length > 0 ? { column: match[1]!, values } : null;
}

const literal = (text: string) => `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
const key = (name: string) => (/^[A-Za-z_$][\w$]*$/.test(name) ? name : literal(name));

function objectType(fields: { name: string; type: string; optional?: boolean }[], indent: string): string {
  if (fields.length === 0) return '{ [_ in never]: never }';
  const lines = fields.map((f) => `${indent}  ${key(f.name)}${f.optional ? '?' : ''}: ${f.type};`);
  return `{\n${lines.join('\n')}\n${indent}}`;
}

/** The file's text for a catalogue. */
function render({ columns, functions, checks }: Awaited<ReturnType<typeof readCatalogue>>): string {
  const unions = new Map<string, string>();
  for (const check of checks) {
    const allowed = allowedValues(check.definition);
    const relation = check.relation.replace(/^public\./, '');
    if (allowed) unions.set(`${relation}.${allowed.column}`, allowed.values.map(literal).join(' | '));
  }

  const relations = new Map<string, ColumnInfo[]>();
  for (const column of columns) relations.set(column.relation, [...(relations.get(column.relation) ?? []), column]);

  const tables: string[] = [];
  const views: string[] = [];
  const pad = '      ';
  for (const [name, cols] of relations) {
    const valueType = (c: ColumnInfo) => unions.get(`${name}.${c.column}`) ?? tsType(c.type);
    const nullable = (c: ColumnInfo) => (c.not_null ? valueType(c) : `${valueType(c)} | null`);
    const row = objectType(cols.map((c) => ({ name: c.column, type: nullable(c) })), `${pad}  `);
    const insert = objectType(
      cols.filter((c) => c.may_insert).map((c) => ({ name: c.column, type: nullable(c), optional: !c.not_null || c.has_default })),
      `${pad}  `,
    );
    const update = objectType(cols.filter((c) => c.may_update).map((c) => ({ name: c.column, type: nullable(c), optional: true })), `${pad}  `);
    const entry = `${pad}${key(name)}: {\n${pad}  Row: ${row};\n${pad}  Insert: ${insert};\n${pad}  Update: ${update};\n${pad}  Relationships: [];\n${pad}};`;
    (cols[0]!.kind === 'v' || cols[0]!.kind === 'm' ? views : tables).push(entry);
  }

  const procedures: string[] = [];
  for (const fn of functions) {
    const modes = fn.arg_modes ?? fn.arg_types.map(() => 'i');
    const names = fn.arg_names ?? [];
    const inputs: { name: string; type: string; optional?: boolean }[] = [];
    const outputs: { name: string; type: string }[] = [];
    const inputCount = modes.filter((m) => m === 'i' || m === 'b').length;
    modes.forEach((mode, i) => {
      const type = tsType(fn.arg_types[i]!);
      const name = names[i] ?? `arg${i}`;
      if (mode === 'i' || mode === 'b') inputs.push({ name, type, optional: inputs.length >= inputCount - fn.defaults });
      if (mode === 'o' || mode === 'b' || mode === 't') outputs.push({ name, type });
    });
    let returns = outputs.length > 0 ? objectType(outputs, `${pad}    `) : tsType(fn.returns);
    if (fn.returns_set) returns = `${returns}[]`;
    const args = inputs.length > 0 ? objectType(inputs, `${pad}  `) : 'Record<PropertyKey, never>';
    procedures.push(`${pad}${key(fn.name)}: {\n${pad}  Args: ${args};\n${pad}  Returns: ${returns};\n${pad}};`);
  }

  const section = (entries: string[]) => (entries.length === 0 ? '{ [_ in never]: never }' : `{\n${entries.join('\n')}\n    }`);
  return `// Generated from service/supabase/migrations by service/server (npm run types); do not edit.
// What the signed-in role of the page may read, insert, update and call in schema public.

export type Json = string | number | boolean | null | { [key: string]: Json | undefined } | Json[];

export type Database = {
  public: {
    Tables: ${section(tables)};
    Views: ${section(views)};
    Functions: ${section(procedures)};
    Enums: { [_ in never]: never };
    CompositeTypes: { [_ in never]: never };
  };
};
`;
}

/** The types of the schema `db` holds. */
export async function generateTypes(db: Db): Promise<string> {
  return render(await db.transaction(null, readCatalogue));
}

/** The types of the migrations, from a fresh embedded database. */
export async function typesOfMigrations(): Promise<string> {
  const db = await openPglite(undefined);
  try {
    await migrate(db);
    return await generateTypes(db);
  } finally {
    await db.close();
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  await writeFile(TYPES_FILE, await typesOfMigrations());
  console.log(`written: ${TYPES_FILE}`);
}
