// Turns the PostgREST dialect of a request (select, filters, order, limit, offset) into SQL.
// Names must be columns of the catalogue and are quoted; values only ever travel as bound
// parameters, cast to the column's own type.
import type { Relation } from './catalogue.js';
import { parseError, RestError } from './errors.js';

export const quoteIdent = (name: string) => `"${name.replace(/"/g, '""')}"`;

/** Bound parameters of one statement; `add` gives the placeholder. */
export class Params {
  readonly values: unknown[] = [];
  add(value: unknown): string {
    this.values.push(value);
    return `$${this.values.length}`;
  }
}

function columnOf(relation: Relation, name: string): string {
  if (!relation.columns.has(name)) {
    throw new RestError(400, '42703', `column ${relation.name}.${name} does not exist`);
  }
  return quoteIdent(name);
}

const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/**
 * The select list: `*` or column names, each optionally renamed with `alias:column`. Each
 * column may appear once (also under another name, or again beside `*`): a list repeating one
 * column thousands of times would multiply the answer without bound.
 */
export function selectList(relation: Relation, select: string | undefined): string {
  if (select === undefined || select.trim() === '' || select.trim() === '*') {
    return [...relation.columns.keys()].map(quoteIdent).join(', ');
  }
  const items = select.split(',').map((item) => item.trim());
  const chosen = new Set<string>();
  const names = new Set<string>();
  const once = (column: string, name: string) => {
    if (chosen.has(column) || names.has(name)) {
      throw new RestError(400, 'PGRST100', `Die Spalte „${chosen.has(column) ? column : name}“ ist in select mehrfach angegeben.`,
        `failed to parse select parameter (${select.length > 200 ? `${select.slice(0, 200)}…` : select})`);
    }
    chosen.add(column);
    names.add(name);
  };
  return items
    .map((item) => {
      if (item === '*') {
        for (const column of relation.columns.keys()) once(column, column);
        return [...relation.columns.keys()].map(quoteIdent).join(', ');
      }
      const [alias, column] = item.includes(':') ? item.split(':', 2) : [undefined, item];
      if ((alias !== undefined && !NAME.test(alias)) || !NAME.test(column!)) throw parseError('select', select);
      const ident = columnOf(relation, column!);
      once(column!, alias ?? column!);
      return alias === undefined ? ident : `${ident} as ${quoteIdent(alias)}`;
    })
    .join(', ');
}

/** The values of `in.(a,b,"c,d")`. */
function listValues(text: string, whole: string): string[] {
  if (!text.startsWith('(') || !text.endsWith(')')) throw parseError('filter', whole);
  const inner = text.slice(1, -1);
  const values: string[] = [];
  let i = 0;
  if (inner === '') return values;
  while (i <= inner.length) {
    if (inner[i] === '"') {
      let value = '';
      i++;
      while (i < inner.length && inner[i] !== '"') {
        if (inner[i] === '\\' && i + 1 < inner.length) i++;
        value += inner[i];
        i++;
      }
      if (inner[i] !== '"') throw parseError('filter', whole);
      i++;
      values.push(value);
      if (i < inner.length && inner[i] !== ',') throw parseError('filter', whole);
      i++;
    } else {
      const end = inner.indexOf(',', i);
      values.push(inner.slice(i, end === -1 ? inner.length : end));
      i = end === -1 ? inner.length + 1 : end + 1;
    }
  }
  return values;
}

const COMPARISONS: Record<string, string> = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };
const IS_VALUES: Record<string, string> = { null: 'null', true: 'true', false: 'false', unknown: 'unknown' };

/** One filter `column=op.value` (optionally `not.op.value`) as a condition. */
function condition(relation: Relation, column: string, expression: string, params: Params): string {
  const whole = `${column}=${expression}`;
  if (!NAME.test(column)) throw parseError('filter', whole);
  const ident = columnOf(relation, column);
  const type = relation.columns.get(column)!;
  let rest = expression;
  let negate = false;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot < 0) throw parseError('filter', whole);
  const op = rest.slice(0, dot);
  const value = rest.slice(dot + 1);
  let sql: string;
  if (op in COMPARISONS) {
    const operand = op === 'like' || op === 'ilike' ? value.replace(/\*/g, '%') : value;
    // Patterns compare as text; everything else in the column's own type.
    sql = op === 'like' || op === 'ilike'
      ? `${ident}::text ${COMPARISONS[op]} ${params.add(operand)}`
      : `${ident} ${COMPARISONS[op]} ${params.add(operand)}::${type}`;
  } else if (op === 'in') {
    const values = listValues(value, whole);
    sql = `${ident} = any(array(select json_array_elements_text(${params.add(JSON.stringify(values))}::json))::${type}[])`;
  } else if (op === 'is') {
    const word = IS_VALUES[value.toLowerCase()];
    if (!word) throw parseError('filter', whole);
    sql = `${ident} is ${word}`;
  } else {
    throw parseError('filter', whole);
  }
  return negate ? `not (${sql})` : sql;
}

/** Parameters of the query string that are not filters. */
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'columns', 'on_conflict', 'apikey']);

/** The where clause of every filter in the query string (`true` when there is none). */
export function whereClause(relation: Relation, query: URLSearchParams, params: Params): string {
  const conditions: string[] = [];
  for (const [key, value] of query) {
    if (RESERVED.has(key)) continue;
    if (key === 'or' || key === 'and' || key === 'not.or' || key === 'not.and') {
      throw new RestError(400, 'PGRST100', `failed to parse logic tree (${value})`, 'logical operators are not offered by this service');
    }
    conditions.push(condition(relation, key, value, params));
  }
  return conditions.length ? conditions.join(' and ') : 'true';
}

/** `order=a.desc.nullslast,b` as an order-by clause (empty when absent). */
export function orderClause(relation: Relation, order: string | null): string {
  if (order === null || order === '') return '';
  const terms = order.split(',').map((term) => {
    const [column, ...modifiers] = term.split('.');
    if (!column || !NAME.test(column) || modifiers.length > 2) throw parseError('order', order);
    let sql = columnOf(relation, column);
    for (const modifier of modifiers) {
      if (modifier === 'asc' || modifier === 'desc') sql += ` ${modifier}`;
      else if (modifier === 'nullsfirst') sql += ' nulls first';
      else if (modifier === 'nullslast') sql += ' nulls last';
      else throw parseError('order', order);
    }
    return sql;
  });
  return ` order by ${terms.join(', ')}`;
}

/** A non-negative whole number parameter, or undefined when absent. */
export function countParam(name: 'limit' | 'offset', value: string | null): number | undefined {
  if (value === null) return undefined;
  if (!/^\d{1,9}$/.test(value)) throw parseError(name, value);
  return Number(value);
}
