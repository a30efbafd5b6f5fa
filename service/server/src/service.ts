// Opens the database, brings it up to date and builds the HTTP service around it.
import type { FastifyInstance } from 'fastify';
import { areas, buildApp } from './app.js';
import { DEFAULT_AUTH_SETTINGS, type AuthSettings } from './auth/routes.js';
import { openDataFolder, writeServiceRoleKey } from './config.js';
import type { ClockReplyDelay, ServiceContext } from './context.js';
import type { Database } from './db/database.js';
import { openPg } from './db/pg.js';
import { openPglite } from './db/pglite.js';
import { migrate } from './migrate.js';
import type { RestLimits } from './rest/routes.js';
import { SessionEndedError, tokenVerifier } from './auth/tokens.js';
import { SessionRegistry } from './auth/sessions.js';
import { callers } from './edges.js';
import { DEFAULT_STORAGE_LIMITS, type StorageLimits } from './storage/limits.js';
import path from 'node:path';

export interface ServiceOptions {
  dataDir: string;
  /** PostgreSQL to use instead of the embedded database in the data folder. */
  databaseUrl?: string;
  host?: string;
  /** 0 picks a free port. */
  port?: number;
  /** The origin members reach the service by (behind a TLS proxy); default its own address. */
  publicUrl?: string;
  auth?: Partial<AuthSettings>;
  storage?: Partial<StorageLimits>;
  /** Origins of web pages (besides the desktop page and the public URL) that may call. */
  webOrigins?: string[];
  /** How long a connection may stay silent (edges.ts); tests set it low. */
  idleTimeoutMs?: number;
  /** Test setting, never on by default. */
  clockReplyDelay?: ClockReplyDelay;
  /** What one table request may ask (default `DEFAULT_REST_LIMITS`); tests set them low. */
  rest?: Partial<RestLimits>;
  /** How long one statement of an API caller may run (default `API_STATEMENT_TIMEOUT_MS`); tests set it low. */
  statementTimeoutMs?: number;
}

export interface RunningService {
  /** Where the service listens, e.g. http://127.0.0.1:54321. */
  url: string;
  ctx: ServiceContext;
  app: FastifyInstance;
  stop(): Promise<void>;
}

export async function openDatabase(dataDir: string, databaseUrl?: string, statementTimeoutMs?: number): Promise<Database> {
  return databaseUrl ? openPg(databaseUrl, undefined, statementTimeoutMs) : openPglite(path.join(dataDir, 'database'), statementTimeoutMs);
}

export async function startService(options: ServiceOptions): Promise<RunningService> {
  const folder = await openDataFolder(options.dataDir);
  await writeServiceRoleKey(folder);
  const db = await openDatabase(folder.dataDir, options.databaseUrl, options.statementTimeoutMs);
  try {
    await migrate(db);
  } catch (error) {
    await db.close().catch(() => undefined);
    throw error;
  }
  const host = options.host ?? '127.0.0.1';
  const apiKeys = new Set([folder.keys.anonKey, folder.keys.serviceRoleKey]);
  const sessions = new SessionRegistry(db);
  const verifyToken = tokenVerifier(folder.secret);
  const ctx: ServiceContext = {
    db,
    keys: folder.keys,
    jwtSecret: folder.secret,
    async verifyToken(token) {
      const claims = await verifyToken(token);
      // A signed-out session's tokens end with it (the keys name no session).
      if (claims.session_id !== undefined && !(typeof claims.session_id === 'string' && typeof claims.sub === 'string' && await sessions.isAlive(claims.session_id, claims.sub))) {
        throw new SessionEndedError();
      }
      return claims;
    },
    sessions,
    isApiKey: (value) => value !== undefined && apiKeys.has(value),
    dataDir: folder.dataDir,
    baseUrl: '', // set once the port is known
    callers: callers(host, options.webOrigins ?? [], options.publicUrl),
    clockReplyDelay: options.clockReplyDelay,
    restLimits: options.rest,
  };
  const app = await buildApp(
    ctx,
    areas({ ...DEFAULT_AUTH_SETTINGS, ...options.auth }, { ...DEFAULT_STORAGE_LIMITS, ...options.storage }),
    options.idleTimeoutMs,
  );
  await app.listen({ host, port: options.port ?? 54321 });
  const address = app.server.address();
  const port = typeof address === 'object' && address ? address.port : options.port;
  const url = `http://${host.includes(':') ? `[${host}]` : host}:${port}`;
  ctx.baseUrl = options.publicUrl ?? url;
  return {
    url,
    ctx,
    app,
    async stop() {
      await app.close();
      await db.close();
    },
  };
}
