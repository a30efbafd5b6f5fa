// The page's names against the service's own migrations: a bucket or change-feed table that
// one side renames shows up here, not at run time. Tables, columns and procedures are checked
// by the compiler against database.ts, which service/server keeps equal to the migrations.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { BUCKETS, CHANNELS } from './contract';

const MIGRATIONS = fileURLToPath(new URL('../../service/supabase/migrations/', import.meta.url));
const sql = readdirSync(MIGRATIONS)
  .filter((name) => name.endsWith('.sql'))
  .sort()
  .map((name) => readFileSync(MIGRATIONS + name, 'utf8'))
  .join('\n')
  .replace(/--[^\n]*/g, '');

describe('service contract', () => {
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
