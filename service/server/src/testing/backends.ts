// Runs a test suite once per database back end: the embedded one and a throw-away PostgreSQL.
import { after, before, describe } from 'node:test';
import type { RunningService, ServiceOptions } from '../service.js';
import { startPostgres, startTestService, type PgServer } from './services.js';

export type Backend = 'pglite' | 'pg';
export const BACKENDS: Backend[] = ['pglite', 'pg'];

/**
 * Declares `suite` for each back end with a service started before it and stopped after it;
 * `service()` gives the running one. `options` are passed to every start (e.g. low limits).
 */
export function eachBackend(title: string, suite: (service: () => RunningService, backend: Backend) => void, options: Partial<ServiceOptions> = {}): void {
  for (const backend of BACKENDS) {
    describe(`${title} (${backend})`, () => {
      let running: RunningService | undefined;
      let pg: PgServer | undefined;
      before(async () => {
        if (backend === 'pg') pg = await startPostgres();
        running = await startTestService({ ...options, databaseUrl: pg?.url });
      });
      after(async () => {
        await running?.stop();
        await pg?.stop();
      });
      suite(() => running!, backend);
    });
  }
}

/** The fetch options of a raw API call with the service's public key. */
export function apiHeaders(service: RunningService, token?: string): Record<string, string> {
  return {
    apikey: service.ctx.keys.anonKey,
    authorization: `Bearer ${token ?? service.ctx.keys.anonKey}`,
    'content-type': 'application/json',
  };
}
