// The tables, views and functions of schema public with their columns and parameters, read
// from the database's catalogue. Requests may only name what is listed here.
import type { Database } from '../db/database.js';

export interface Relation {
  name: string;
  /** column name → its type as SQL writes it */
  columns: Map<string, string>;
  insertable: boolean;
}

export interface Procedure {
  name: string;
  /** Input parameters in order, with their types. */
  params: { name: string; type: string }[];
  /** How many trailing parameters have defaults. */
  defaults: number;
  returnsSet: boolean;
  /** 'void', 'scalar' or 'composite' (a row type or out parameters). */
  returns: 'void' | 'scalar' | 'composite';
}

export interface Catalogue {
  relations: Map<string, Relation>;
  procedures: Map<string, Procedure[]>;
}

export async function readCatalogue(db: Database): Promise<Catalogue> {
  return db.transaction(null, async (tx) => {
    const columns = await tx.query<{ relname: string; relkind: string; attname: string; type: string }>(
      `select c.relname, c.relkind::text as relkind, a.attname, format_type(a.atttypid, a.atttypmod) as type
         from pg_class c
         join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
        where c.relnamespace = 'public'::regnamespace and c.relkind in ('r', 'v', 'm', 'p', 'f')
        order by c.relname, a.attnum`,
    );
    const relations = new Map<string, Relation>();
    for (const row of columns.rows) {
      let relation = relations.get(row.relname);
      if (!relation) {
        relation = { name: row.relname, columns: new Map(), insertable: row.relkind === 'r' || row.relkind === 'p' };
        relations.set(row.relname, relation);
      }
      relation.columns.set(row.attname, row.type);
    }

    const functions = await tx.query<{
      proname: string; names: string | null; modes: string | null; types: string; defaults: string; retset: string; rettype: string; typtype: string;
    }>(
      `select p.proname,
              array_to_json(p.proargnames)::text as names,
              array_to_json(p.proargmodes)::text as modes,
              coalesce((select json_agg(format_type(t, null) order by i)
                          from unnest(p.proargtypes) with ordinality as u(t, i)), '[]')::text as types,
              p.pronargdefaults::text as defaults,
              p.proretset::text as retset,
              p.prorettype::regtype::text as rettype,
              rt.typtype::text as typtype
         from pg_proc p
         join pg_type rt on rt.oid = p.prorettype
        where p.pronamespace = 'public'::regnamespace and p.prokind = 'f'`,
    );
    const procedures = new Map<string, Procedure[]>();
    for (const row of functions.rows) {
      const types = JSON.parse(row.types) as string[];
      const names = (row.names ? JSON.parse(row.names) : []) as string[];
      const modes = (row.modes ? JSON.parse(row.modes) : null) as string[] | null;
      // Input parameters are those with mode i, b or v (or all when no modes are listed).
      const inputNames = modes ? names.filter((_n, i) => ['i', 'b', 'v'].includes(modes[i]!)) : names;
      const params = types.map((type, i) => ({ name: inputNames[i] ?? '', type }));
      const returns = row.rettype === 'void' ? 'void' : row.typtype === 'c' || row.rettype === 'record' ? 'composite' : 'scalar';
      const list = procedures.get(row.proname) ?? [];
      list.push({ name: row.proname, params, defaults: Number(row.defaults), returnsSet: row.retset === 'true', returns });
      procedures.set(row.proname, list);
    }
    return { relations, procedures };
  });
}
