// What every area of the service (auth, rest, storage, change feed) is handed: one database,
// the keys, and one way to turn a request's credentials into claims.
import type { FastifyInstance } from 'fastify';
import type { Keys } from './config.js';
import type { Claims, Database } from './db/database.js';
import type { RestLimits } from './rest/routes.js';
import type { SessionRegistry } from './auth/sessions.js';
import type { Callers } from './edges.js';

export interface ServiceContext {
  db: Database;
  keys: Keys;
  /** The secret the service's tokens are signed with (signed download addresses use it too). */
  jwtSecret: Uint8Array;
  /**
   * The claims of a token signed by this service whose sign-in session (if it names one) still
   * exists; throws `TokenError` otherwise.
   */
  verifyToken(token: string): Promise<Claims>;
  /** The sign-in sessions: whether one is alive, and word when one ends. */
  sessions: SessionRegistry;
  /** Whether a value is one of this service's API keys (the `apikey` header or parameter). */
  isApiKey(value: string | undefined): boolean;
  dataDir: string;
  /** The service's own origin, e.g. http://127.0.0.1:54321 (no trailing slash). */
  baseUrl: string;
  /** What one table request may ask (defaults: `DEFAULT_REST_LIMITS`); tests set them low. */
  restLimits?: Partial<RestLimits>;
  /** Which pages and Host names may call (cross-origin answers, the change feed's sockets). */
  callers: Callers;
  /** Test setting: replies to `server_clock` for this account are held back (see ServiceOptions). */
  clockReplyDelay?: ClockReplyDelay;
}

/** Holds back the service clock's replies to one account by `ms`: a slow return path only, as an
 * asymmetric network gives, for testing how apps estimate their offset to the service clock. */
export interface ClockReplyDelay {
  email: string;
  ms: number;
}

/** An area of the service: a fastify plugin registered with the shared context. */
export type Area = (app: FastifyInstance, ctx: ServiceContext) => Promise<void>;

declare module 'fastify' {
  interface FastifyContextConfig {
    /** Reachable without an API key (signed downloads, the configuration document). */
    public?: boolean;
  }
}
