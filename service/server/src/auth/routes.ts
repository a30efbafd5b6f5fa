// Accounts and sign-in (`/auth/v1`), answering as a hosted project's auth service does:
// sign-up, password and refresh-token sign-in with rotation, the user, sign-out, and the
// service role's confirmation of an account.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { hash, verify } from '@node-rs/argon2';
import type { FastifyReply, FastifyRequest } from 'fastify';
import type { Area, ServiceContext } from '../context.js';
import type { Claims, Queryable } from '../db/database.js';
import { isSchemaRefusal, parseJsonBodies } from '../json_bodies.js';
import { bearerToken } from './request.js';
import { SessionEndedError, signToken, TokenError } from './tokens.js';
import { DEFAULT_RULES, SignInThrottle, SignupThrottle, type ThrottleRules } from './throttle.js';
import type { SignupMode } from '../settings.js';

const API_VERSION = '2024-01-01';
const MIN_PASSWORD = 6;
const MAX_PASSWORD_BYTES = 72;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export class AuthError extends Error {
  constructor(
    readonly status: number,
    readonly errorCode: string,
    message: string,
    readonly extra: Record<string, unknown> = {},
    /** Seconds to wait before trying again (the Retry-After header). */
    readonly retryAfter?: number,
  ) {
    super(message);
  }
}

const rateLimited = (waitMs: number) =>
  new AuthError(429, 'over_request_rate_limit', 'Request rate limit reached', {}, Math.max(1, Math.ceil(waitMs / 1000)));

interface AccountRow {
  id: string;
  email: string;
  password_hash: string;
  email_confirmed_at: string | null;
  last_sign_in_at: string | null;
  created_at: string;
  updated_at: string;
}

const ACCOUNT_COLUMNS = `u.id, a.email, a.password_hash,
  to_json(a.email_confirmed_at) #>> '{}' as email_confirmed_at, to_json(a.last_sign_in_at) #>> '{}' as last_sign_in_at,
  to_json(u.created_at) #>> '{}' as created_at, to_json(a.updated_at) #>> '{}' as updated_at`;

function userJson(account: AccountRow) {
  return {
    id: account.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: account.email,
    email_confirmed_at: account.email_confirmed_at ?? undefined,
    phone: '',
    confirmed_at: account.email_confirmed_at ?? undefined,
    last_sign_in_at: account.last_sign_in_at ?? undefined,
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: {},
    identities: [],
    created_at: account.created_at,
    updated_at: account.updated_at,
    is_anonymous: false,
  };
}

const tokenHash = (token: string) => createHash('sha256').update(token).digest('hex');
const newRefreshToken = () => randomBytes(24).toString('base64url');

export interface AuthSettings {
  /** New accounts must be confirmed before they can sign in. */
  confirmEmail: boolean;
  accessTokenSeconds: number;
  signInThrottle: ThrottleRules;
  /** Accounts one client address may make per hour (0: no limit). */
  signupsPerHour: number;
  /**
   * Who may make an account: `everyone`; `invite`: whoever brings a valid, unexpired band
   * invite token (the sign-up's user metadata `invite`) or is on the allow-list; `allowlist`:
   * only the listed addresses.
   */
  signup: SignupMode;
  /** Lower-case e-mail addresses. */
  signupAllow: readonly string[];
}

export const DEFAULT_AUTH_SETTINGS: AuthSettings = {
  confirmEmail: false, accessTokenSeconds: 3600, signInThrottle: DEFAULT_RULES, signupsPerHour: 30, signup: 'everyone', signupAllow: [],
};

// The bodies of the auth calls. Fields are not required here, and the body may be left out: a
// missing address or password gets the auth service's own answer from the handler, which the
// clients know.
const TEXT = { type: 'string' } as const;
interface Credentials {
  email?: string;
  password?: string;
  /** The sign-up's user metadata, e.g. a band invite. */
  data?: { invite?: unknown } | null;
}
const SIGNUP_BODY = {
  type: ['object', 'null'],
  properties: { email: TEXT, password: TEXT, data: { type: ['object', 'null'] } },
} as const;
interface TokenBody extends Credentials {
  refresh_token?: string;
}
const TOKEN_BODY = { type: ['object', 'null'], properties: { email: TEXT, password: TEXT, refresh_token: TEXT } } as const;
const CONFIRM_BODY = { type: ['object', 'null'], properties: { email_confirm: { type: 'boolean' } } } as const;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// Refused sign-ups answer as a hosted project whose sign-ups are off (422 `signup_disabled`),
// with a sentence the page shows as it is.
const SIGNUP_REFUSALS = {
  invite: 'Auf diesem Server kann nur mit einer Einladung ein Konto angelegt werden. Bitte den Einladungslink der Band verwenden.',
  badInvite: 'Diese Einladung ist ungültig oder abgelaufen. Bitte um einen neuen Einladungslink.',
  allowlist: 'Diese E-Mail-Adresse ist auf diesem Server nicht für neue Konten freigegeben. Bitte wende dich an den Betreiber.',
};

export function authArea(settings: AuthSettings = DEFAULT_AUTH_SETTINGS): Area {
  return async (app, ctx) => {
    const throttle = new SignInThrottle(settings.signInThrottle);
    const signups = new SignupThrottle(settings.signupsPerHour);
    // Compared against when an e-mail is unknown, so that answer takes as long as a wrong password.
    const dummyHash = await hash(randomBytes(16).toString('hex'));

    async function issueSession(tx: Queryable, account: AccountRow, sessionId: string) {
      const refreshToken = newRefreshToken();
      await tx.query('insert into local_auth.refresh_tokens (token_hash, session_id) values ($1, $2)', [tokenHash(refreshToken), sessionId]);
      const updated = await tx.query<AccountRow>(
        `with _a as (update local_auth.accounts set last_sign_in_at = now() where user_id = $1 returning *)
         select ${ACCOUNT_COLUMNS} from _a a join auth.users u on u.id = a.user_id`,
        [account.id],
      );
      const user = updated.rows[0] ?? account;
      const now = Math.floor(Date.now() / 1000);
      const accessToken = await signToken(
        ctx.jwtSecret,
        {
          iss: `${ctx.baseUrl}/auth/v1`,
          sub: account.id,
          aud: 'authenticated',
          email: account.email,
          phone: '',
          app_metadata: { provider: 'email', providers: ['email'] },
          user_metadata: {},
          role: 'authenticated',
          aal: 'aal1',
          amr: [{ method: 'password', timestamp: now }],
          session_id: sessionId,
          is_anonymous: false,
        },
        settings.accessTokenSeconds,
      );
      return {
        access_token: accessToken,
        token_type: 'bearer',
        expires_in: settings.accessTokenSeconds,
        expires_at: now + settings.accessTokenSeconds,
        refresh_token: refreshToken,
        user: userJson(user),
      };
    }

    async function newSession(tx: Queryable, account: AccountRow) {
      const sessionId = randomUUID();
      await tx.query('insert into local_auth.sessions (id, user_id) values ($1, $2)', [sessionId, account.id]);
      return issueSession(tx, account, sessionId);
    }

    /** Throws the refusal when the sign-up's mode does not let this address make an account. */
    async function checkSignupAllowed(email: string, body: Credentials): Promise<void> {
      if (settings.signup === 'everyone' || settings.signupAllow.some((allowed) => normalEmail(allowed) === email)) return;
      if (settings.signup === 'allowlist') throw new AuthError(422, 'signup_disabled', SIGNUP_REFUSALS.allowlist);
      const invite = body.data?.invite;
      if (invite === undefined || invite === null || invite === '') throw new AuthError(422, 'signup_disabled', SIGNUP_REFUSALS.invite);
      if (typeof invite !== 'string' || !UUID.test(invite.trim())) throw new AuthError(422, 'signup_disabled', SIGNUP_REFUSALS.badInvite);
      const { rows } = await ctx.db.transaction(null, (tx) =>
        tx.query('select 1 from public.group_invites where token = $1::uuid and expires_at > now()', [invite.trim().toLowerCase()]));
      if (rows.length === 0) throw new AuthError(422, 'signup_disabled', SIGNUP_REFUSALS.badInvite);
    }

    const findAccount = async (tx: Queryable, where: string, ...values: string[]) =>
      (await tx.query<AccountRow>(`select ${ACCOUNT_COLUMNS} from local_auth.accounts a join auth.users u on u.id = a.user_id where ${where}`, values)).rows[0];
    // Accounts made before addresses were normalised are stored as typed (trimmed, lower case);
    // the normal spelling wins where both exist.
    const findByEmail = (tx: Queryable, email: Email) =>
      findAccount(tx, '(a.email = $1 or a.email = $2) order by a.email = $1 desc limit 1', email.normal, email.typed);

    /** The signed-in user's claims, with a session that still exists. */
    async function sessionClaims(request: FastifyRequest): Promise<Claims & { sub: string; session_id: string }> {
      const token = bearerToken(request);
      if (token === undefined) throw new AuthError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
      let claims: Claims;
      try {
        claims = await ctx.verifyToken(token);
      } catch (error) {
        if (error instanceof SessionEndedError) throw new AuthError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
        if (!(error instanceof TokenError)) throw error;
        throw new AuthError(403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${error.expired ? 'token has invalid claims: token is expired' : error.message}`);
      }
      if (typeof claims.sub !== 'string' || claims.sub === '') throw new AuthError(403, 'bad_jwt', 'invalid claim: missing sub claim');
      if (typeof claims.session_id !== 'string') throw new AuthError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
      const found = await ctx.db.transaction(null, (tx) =>
        tx.query('select 1 from local_auth.sessions where id = $1 and user_id = $2', [claims.session_id, claims.sub]),
      );
      if (found.rows.length === 0) throw new AuthError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
      return claims as Claims & { sub: string; session_id: string };
    }

    await app.register(async (scope) => {
      // An empty body (sign-out sends none) counts as no fields.
      parseJsonBodies(scope, () => new AuthError(400, 'bad_json', 'Could not parse request body as JSON'));
      scope.addHook('onSend', async (_request, reply) => {
        reply.header('x-supabase-api-version', API_VERSION);
      });
      scope.setErrorHandler((error, request, reply) => {
        const auth = error instanceof AuthError
          ? error
          : isSchemaRefusal(error)
            ? new AuthError(400, 'validation_failed', error.message)
          : (error as { statusCode?: number }).statusCode === 413
            ? new AuthError(413, 'request_too_large', 'Die Anfrage ist zu groß.')
            : (error as { statusCode?: number }).statusCode === 400 || (error as { statusCode?: number }).statusCode === 415
              ? new AuthError(400, 'bad_json', 'Could not parse request body as JSON')
              : new AuthError(500, 'unexpected_failure', 'Unexpected failure, please check server logs for more information');
        if (auth.retryAfter !== undefined) reply.header('retry-after', String(auth.retryAfter));
        if (auth.status >= 500) process.stderr.write(`auth: ${error instanceof Error ? error.stack : String(error)}\n`);
        // Clients that name the API version get `code` as the error code; older ones the legacy shape.
        const versioned = String(request.headers['x-supabase-api-version'] ?? '') >= API_VERSION;
        const body = versioned
          ? { code: auth.errorCode, message: auth.message, ...auth.extra }
          : { code: auth.status, error_code: auth.errorCode, msg: auth.message, ...auth.extra };
        return reply.code(auth.status).send(body);
      });

      scope.get('/auth/v1/health', async () => ({ version: 'v2', name: 'GoTrue', description: 'Lyrafold local auth' }));

      scope.get('/auth/v1/settings', async () => ({
        external: { email: true, phone: false, anonymous_users: false },
        disable_signup: false,
        mailer_autoconfirm: !settings.confirmEmail,
        phone_autoconfirm: false,
        sms_provider: '',
        saml_enabled: false,
      }));

      scope.post<{ Body: Credentials | null | undefined }>('/auth/v1/signup', { schema: { body: SIGNUP_BODY } }, async (request) => {
        const body = request.body ?? {};
        const { email: address, password } = credentials(body);
        const email = address.normal;
        if (!EMAIL.test(email) || email.length > 254) {
          throw new AuthError(400, 'validation_failed', 'Unable to validate email address: invalid format');
        }
        if (password === '') throw new AuthError(422, 'validation_failed', 'Signup requires a valid password');
        if (password.length < MIN_PASSWORD) {
          throw new AuthError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD} characters.`, { weak_password: { reasons: ['length'] } });
        }
        if (Buffer.byteLength(password) > MAX_PASSWORD_BYTES) {
          throw new AuthError(422, 'validation_failed', `Password cannot be longer than ${MAX_PASSWORD_BYTES} characters`);
        }
        await checkSignupAllowed(email, body);
        const wait = signups.take(request.ip);
        if (wait > 0) throw rateLimited(wait);
        const passwordHash = await hash(password);
        // With confirmations on, a hosted project does not tell whether the address is taken: a
        // made-up user like a new one. (With them off a new address gets a session, which tells
        // anyway, and it answers "already registered".)
        const taken = () => {
          if (!settings.confirmEmail) throw new AuthError(422, 'user_already_exists', 'User already registered');
          const now = new Date().toISOString();
          return userJson({ id: randomUUID(), email, password_hash: '', email_confirmed_at: null, last_sign_in_at: null, created_at: now, updated_at: now });
        };
        try {
          return await ctx.db.transaction(null, async (tx) => {
            if (await findByEmail(tx, address)) return taken();
            const id = randomUUID();
            await tx.query('insert into auth.users (id, email) values ($1, $2)', [id, email]);
            await tx.query(
              `insert into local_auth.accounts (user_id, email, password_hash, email_confirmed_at)
               values ($1, $2, $3, case when $4 then now() end)`,
              [id, email, passwordHash, !settings.confirmEmail],
            );
            const account = (await findAccount(tx, 'u.id = $1', id))!;
            if (settings.confirmEmail) return userJson(account);
            return newSession(tx, account);
          });
        } catch (error) {
          if ((error as { code?: string }).code === '23505') return taken();
          throw error;
        }
      });

      scope.post<{ Querystring: { grant_type?: string }; Body: TokenBody | null | undefined }>('/auth/v1/token', { schema: { body: TOKEN_BODY } }, async (request) => {
        const grant = request.query.grant_type;
        const body = request.body ?? {};
        if (grant === 'password') return passwordGrant(request, body);
        if (grant === 'refresh_token') return refreshGrant(body);
        throw new AuthError(400, 'validation_failed', 'unsupported_grant_type');
      });

      async function passwordGrant(request: FastifyRequest, body: Credentials) {
        const { email, password } = credentials(body);
        const gate = throttle.begin(email.normal, request.ip);
        if (gate.refused) throw rateLimited(gate.retryAfterMs);
        if (gate.waitMs > 0) await sleep(gate.waitMs);
        const account = email.normal === '' ? undefined : await ctx.db.transaction(null, (tx) => findByEmail(tx, email));
        const matches = await verify(account?.password_hash ?? dummyHash, password).catch(() => false);
        if (!account || !matches || password === '') throw new AuthError(400, 'invalid_credentials', 'Invalid login credentials');
        gate.succeed();
        if (!account.email_confirmed_at) throw new AuthError(400, 'email_not_confirmed', 'Email not confirmed');
        return ctx.db.transaction(null, (tx) => newSession(tx, account));
      }

      async function refreshGrant(body: TokenBody) {
        const token = body.refresh_token ?? '';
        if (token === '') throw new AuthError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        const outcome = await ctx.db.transaction(null, async (tx) => {
          const used = await tx.query<{ session_id: string }>(
            'update local_auth.refresh_tokens set used = true where token_hash = $1 and not used returning session_id',
            [tokenHash(token)],
          );
          const sessionId = used.rows[0]?.session_id;
          if (!sessionId) {
            // A token used before was copied: end its whole sign-in session.
            const reused = await tx.query<{ session_id: string }>('select session_id from local_auth.refresh_tokens where token_hash = $1', [tokenHash(token)]);
            if (reused.rows[0]) {
              await tx.query('delete from local_auth.sessions where id = $1', [reused.rows[0].session_id]);
              return { reused: reused.rows[0].session_id };
            }
            return 'unknown' as const;
          }
          const account = await findAccount(tx, 'u.id = (select user_id from local_auth.sessions where id = $1)', sessionId);
          if (!account) return 'unknown' as const;
          return issueSession(tx, account, sessionId);
        });
        if (typeof outcome === 'object' && 'reused' in outcome) {
          ctx.sessions.end([outcome.reused]);
          throw new AuthError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
        }
        if (outcome === 'unknown') throw new AuthError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        return outcome;
      }

      scope.get('/auth/v1/user', async (request) => {
        const claims = await sessionClaims(request);
        const account = await ctx.db.transaction(null, (tx) => findAccount(tx, 'u.id = $1', claims.sub));
        if (!account) throw new AuthError(404, 'user_not_found', 'User not found');
        return userJson(account);
      });

      scope.post<{ Querystring: { scope?: string } }>('/auth/v1/logout', async (request, reply: FastifyReply) => {
        const claims = await sessionClaims(request);
        const which = request.query.scope ?? 'global';
        if (!['global', 'local', 'others'].includes(which)) {
          throw new AuthError(400, 'validation_failed', 'Unsupported logout scope');
        }
        const ended = await ctx.db.transaction(null, (tx) => {
          if (which === 'local') return tx.query<{ id: string }>('delete from local_auth.sessions where id = $1 returning id', [claims.session_id]);
          if (which === 'others') return tx.query<{ id: string }>('delete from local_auth.sessions where user_id = $1 and id <> $2 returning id', [claims.sub, claims.session_id]);
          return tx.query<{ id: string }>('delete from local_auth.sessions where user_id = $1 returning id', [claims.sub]);
        });
        // Their access tokens stop working now, and open change-feed channels close.
        ctx.sessions.end(ended.rows.map((row) => row.id));
        return reply.code(204).send();
      });

      // The service role confirms an account (the band's host, when confirmations are on).
      scope.put<{ Params: { id: string }; Body: { email_confirm?: boolean } | null | undefined }>('/auth/v1/admin/users/:id', { schema: { body: CONFIRM_BODY } }, async (request) => {
        await requireServiceRole(ctx, request);
        const account = await ctx.db.transaction(null, async (tx) => {
          if (request.body?.email_confirm === true) {
            await tx.query('update local_auth.accounts set email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = now() where user_id::text = $1', [request.params.id]);
          }
          return findAccount(tx, 'u.id::text = $1', request.params.id);
        });
        if (!account) throw new AuthError(404, 'user_not_found', 'User not found');
        return userJson(account);
      });
    });
  };
}

async function requireServiceRole(ctx: ServiceContext, request: FastifyRequest): Promise<void> {
  const token = bearerToken(request);
  let role: string | undefined;
  try {
    role = token === undefined ? undefined : (await ctx.verifyToken(token)).role;
  } catch (error) {
    if (!(error instanceof TokenError)) throw error;
  }
  if (role !== 'service_role') throw new AuthError(403, 'not_admin', 'User not allowed');
}

/** An address as stored (`normal`) and as accounts made before normalising stored it (`typed`). */
interface Email {
  normal: string;
  typed: string;
}

// Invisible characters (zero-width spaces and joiners, soft hyphens, direction marks, BOM).
const INVISIBLE = /\p{Cf}/gu;

/**
 * One spelling for addresses that look alike: compatibility-composed letters (NFKC, so a
 * decomposed "é" or a full-width "ａ" is the plain letter), lower case, no invisible characters,
 * no trailing dot after the domain.
 */
export function normalEmail(raw: string): string {
  const text = raw.normalize('NFKC').replace(INVISIBLE, '').trim().toLowerCase().normalize('NFKC');
  return text.replace(/\.+$/, '');
}

function credentials(body: Credentials): { email: Email; password: string } {
  const raw = body.email ?? '';
  return { email: { normal: normalEmail(raw), typed: raw.trim().toLowerCase() }, password: body.password ?? '' };
}
