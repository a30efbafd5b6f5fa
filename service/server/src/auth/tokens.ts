// Signing and checking the service's JWTs (HS256 with the data folder's secret).
import { createSecretKey, type KeyObject } from 'node:crypto';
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

/** The claims of a token signed with `secret`, not expired, acting as an API role. */
export async function verifyToken(secret: Uint8Array, token: string): Promise<Claims> {
  let payload: Record<string, unknown>;
  try {
    ({ payload } = await jwtVerify(token, keyOf(secret), { algorithms: ['HS256'] }));
  } catch (error) {
    if (error instanceof errors.JWTExpired) throw new TokenError('token is expired', true);
    throw new TokenError('unable to parse or verify signature');
  }
  if (typeof payload.role !== 'string' || !(API_ROLES as readonly string[]).includes(payload.role)) {
    throw new TokenError('role claim is not an API role');
  }
  return payload as Claims;
}
