// Test helpers: a service on a fresh data folder (port 0), a throw-away PostgreSQL 15 server,
// and clients made with the page's own client library.
import { execFile, spawnSync } from 'node:child_process';
import { chownSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { startService, type RunningService, type ServiceOptions } from '../service.js';

const run = promisify(execFile);
const PGBIN = process.env.PGBIN ?? '/usr/lib/postgresql/15/bin';

export function tempDir(prefix = 'lyrafold-service-'): string {
  return mkdtempSync(path.join(tmpdir(), prefix));
}

export async function startTestService(options: Partial<ServiceOptions> = {}): Promise<RunningService & { dataDir: string }> {
  const dataDir = options.dataDir ?? path.join(tempDir(), 'data');
  // Tests make many accounts from one address: sign-ups are unthrottled unless a test says so.
  const service = await startService({ port: 0, ...options, auth: { signupsPerHour: 0, ...options.auth }, dataDir });
  return Object.assign(service, { dataDir });
}

/** A PostgreSQL 15 server in a temporary folder, reachable only by its unix socket. */
export interface PgServer {
  url: string;
  stop(): Promise<void>;
}

export function hasPostgres(): boolean {
  return spawnSync(path.join(PGBIN, 'initdb'), ['--version']).status === 0;
}

export async function startPostgres(): Promise<PgServer> {
  const work = tempDir('lyrafold-pg-');
  const data = path.join(work, 'data');
  const root = process.getuid?.() === 0;
  // The server refuses to run as root; then it runs as the postgres user.
  const asServer = (command: string, args: string[]) =>
    root ? run('runuser', ['-u', 'postgres', '--', command, ...args]) : run(command, args);
  if (root) chownSync(work, Number(spawnSync('id', ['-u', 'postgres']).stdout.toString()), Number(spawnSync('id', ['-g', 'postgres']).stdout.toString()));
  await asServer(path.join(PGBIN, 'initdb'), ['-D', data, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8']);
  await asServer(path.join(PGBIN, 'pg_ctl'), [
    '-D', data, '-l', path.join(work, 'server.log'), '-w', '-t', '30', 'start', '-o',
    `-c listen_addresses='' -c unix_socket_directories='${work}' -c fsync=off -c synchronous_commit=off -c full_page_writes=off`,
  ]);
  await run(path.join(PGBIN, 'psql'), ['-X', '-q', '-h', work, '-U', 'postgres', '-d', 'postgres', '-c', 'create database lyrafold']);
  return {
    url: `postgres://postgres@/lyrafold?host=${encodeURIComponent(work)}`,
    async stop() {
      await asServer(path.join(PGBIN, 'pg_ctl'), ['-D', data, '-m', 'immediate', 'stop']).catch(() => undefined);
      rmSync(work, { recursive: true, force: true });
    },
  };
}

/** A client as the page makes it (no stored session, no automatic refresh in tests). */
export function pageClient(url: string, key: string): SupabaseClient {
  return createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    // Node 20 has no WebSocket of its own.
    realtime: { transport: WebSocket as never },
  });
}

let counter = 0;
/** A new account, signed in; returns its client and user id. */
export async function signedInUser(service: RunningService, name = 'user'): Promise<{ client: SupabaseClient; id: string; email: string; password: string }> {
  const client = pageClient(service.url, service.ctx.keys.anonKey);
  const email = `${name}-${process.pid}-${++counter}@example.test`;
  const password = 'correct horse battery';
  const { data, error } = await client.auth.signUp({ email, password });
  if (error || !data.user) throw error ?? new Error('no user');
  return { client, id: data.user.id, email, password };
}
