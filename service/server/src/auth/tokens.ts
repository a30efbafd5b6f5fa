// Signing and checking the service's JWTs (HS256 with the data folder's secret).
import { createHash, createSecretKey, type KeyObject } from 'node:crypto';
import { SignJWT, jwtVerify, errors } from 'jose';
import type { Claims } from '../db/database.js';
import { API_ROLES } from '../db/database.js';

export class TokenError extends Error {
  constructor(
    message: string,
    readonly expired = false,
  ) {
    super(message);
  }
}

/** A well-signed token whose sign-in session has ended (signed out, or its refresh token was copied). */
export class SessionEndedError extends TokenError {
  constructor() {
    super('session has ended');
  }
}

export async function signToken(secret: Uint8Array, claims: Record<string, unknown>, expiresInSeconds: number): Promise<string> {
  const now = Math.floor(Date.now() / 1000);
  return new SignJWT(claims)
    .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
    .setIssuedAt(now)
    .setExpirationTime(now + expiresInSeconds)
    .sign(secret);
}

const keyObjects = new WeakMap<Uint8Array, KeyObject>();
/** The secret as a key object, made once (every request verifies a token). */
function keyOf(secret: Uint8Array): KeyObject {
  let key = keyObjects.get(secret);
  if (!key) {
    key = createSecretKey(secret);
    keyObjects.set(secret, key);
  }
  return key;
}

/** The claims of a token signed with `secret`, not expired (at `now`), acting as an API role. */
export async function verifyToken(secret: Uint8Array, token: string, now?: Date): Promise<Claims> {
  let payload: Record<string, unknown>;
  try {
    ({ payload } = await jwtVerify(token, keyOf(secret), { algorithms: ['HS256'], currentDate: now }));
  } catch (error) {
    if (error instanceof errors.JWTExpired) throw new TokenError('token is expired', true);
    throw new TokenError('unable to parse or verify signature');
  }
  if (typeof payload.role !== 'string' || !(API_ROLES as readonly string[]).includes(payload.role)) {
    throw new TokenError('role claim is not an API role');
  }
  return payload as Claims;
}

/** Verified tokens a verifier keeps at most; the oldest gives way. */
export const VERIFIED_TOKENS_KEPT = 10_000;

/**
 * `verifyToken` for one secret, remembering what it verified: every request carries its token
 * and a member's token serves for an hour, so a token checked once is believed again until its
 * `exp`, without its signature being checked anew. Entries are keyed by the token's SHA-256 (the
 * whole token, signature included, so a forged copy is never a hit), only tokens with an `exp`
 * are kept, and at most `maxKept` of them. The verifier belongs to its secret: the service reads
 * the secret at start, so a new secret (a restart after the data folder's `jwt-secret` was
 * replaced, or a restore) comes with an empty verifier. Whether a token's sign-in session still
 * exists is not its business (`SessionRegistry`).
 */
export function tokenVerifier(secret: Uint8Array, { maxKept = VERIFIED_TOKENS_KEPT, clock = Date.now } = {}): (token: string) => Promise<Claims> {
  const verified = new Map<string, { claims: Claims; untilMs: number }>();
  return async (token) => {
    const key = createHash('sha256').update(token).digest('base64url');
    const now = clock();
    const known = verified.get(key);
    if (known && now < known.untilMs) return known.claims;
    verified.delete(key);
    const claims = Object.freeze(await verifyToken(secret, token, new Date(now)));
    if (typeof claims.exp === 'number') {
      if (verified.size >= maxKept) verified.delete(verified.keys().next().value!);
      verified.set(key, { claims, untilMs: claims.exp * 1000 });
    }
    return claims;
  };
}
