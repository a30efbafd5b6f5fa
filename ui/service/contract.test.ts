// The page's names against the service's own migrations: a procedure, parameter, column,
// bucket or change-feed table that one side renames shows up here, not at run time.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { BUCKETS, CHANNELS, PROCEDURES, TABLES } from './contract';

const MIGRATIONS = fileURLToPath(new URL('../../service/supabase/migrations/', import.meta.url));
const sql = readdirSync(MIGRATIONS)
  .filter((name) => name.endsWith('.sql'))
  .sort()
  .map((name) => readFileSync(MIGRATIONS + name, 'utf8'))
  .join('\n')
  .replace(/--[^\n]*/g, '');

/** The text between the parenthesis at `open` and its partner. */
function parenthesised(text: string, open: number): string {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '(') depth++;
    else if (text[i] === ')' && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error('unbalanced parentheses');
}

/** Splits at commas outside parentheses. */
function topLevelItems(list: string): string[] {
  const items: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    if (list[i] === '(') depth++;
    else if (list[i] === ')') depth--;
    else if (list[i] === ',' && depth === 0) {
      items.push(list.slice(start, i));
      start = i + 1;
    }
  }
  items.push(list.slice(start));
  return items.map((item) => item.trim()).filter((item) => item !== '');
}

function definitions(kind: 'function' | 'table'): Map<string, string[]> {
  const found = new Map<string, string[]>();
  const pattern = new RegExp(`create\\s+(?:or\\s+replace\\s+)?${kind}\\s+public\\.(\\w+)\\s*\\(`, 'gi');
  for (const match of sql.matchAll(pattern)) {
    const items = topLevelItems(parenthesised(sql, match.index + match[0].length - 1));
    found.set(match[1]!.toLowerCase(), items);
  }
  return found;
}

/** Columns added to a table after its creation, per table. */
function addedColumns(): Map<string, string[]> {
  const found = new Map<string, string[]>();
  for (const match of sql.matchAll(/alter\s+table\s+public\.(\w+)\s+([^;]*)/gi)) {
    const added = [...match[2]!.matchAll(/add\s+column\s+(?:if\s+not\s+exists\s+)?(\w+)/gi)].map((m) => m[1]!);
    const name = match[1]!.toLowerCase();
    found.set(name, [...(found.get(name) ?? []), ...added]);
  }
  return found;
}

describe('service contract', () => {
  const functions = definitions('function');
  const tables = definitions('table');
  const added = addedColumns();

  it.each(Object.entries(PROCEDURES))('procedure %s takes exactly its parameters', (name, words) => {
    const params = functions.get(name);
    expect(params, `public.${name} is not defined`).toBeDefined();
    const inputs = params!.filter((p) => !/^(out|inout)\s/i.test(p)).map((p) => p.split(/\s+/)[0]);
    expect(inputs).toEqual(words.map((word) => `p_${word}`));
  });

  it.each(Object.entries(TABLES))('table %s has every column the page reads', (name, columns) => {
    const items = tables.get(name);
    expect(items, `public.${name} is not defined`).toBeDefined();
    const defined = items!.filter((item) => !/^(constraint|primary|unique|foreign|check|exclude)\b/i.test(item)).map((item) => item.split(/\s+/)[0])
      .concat(added.get(name) ?? []);
    expect(defined).toEqual(expect.arrayContaining([...columns]));
  });

  it('has every bucket', () => {
    const insert = sql.match(/insert\s+into\s+storage\.buckets[^;]*/i)?.[0] ?? '';
    for (const name of BUCKETS) expect(insert).toContain(`'${name}'`);
  });

  it('publishes every table a change-feed channel carries', () => {
    const published = [...sql.matchAll(/alter\s+publication\s+supabase_realtime\s+add\s+table([^;]*)/gi)]
      .flatMap((m) => m[1]!.split(','))
      .map((t) => t.trim().replace(/^public\./, ''));
    for (const channel of Object.values(CHANNELS)) expect(published).toEqual(expect.arrayContaining([...channel.tables]));
  });
});
