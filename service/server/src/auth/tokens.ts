// Signing and checking the service's JWTs (HS256 with the data folder's secret).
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

export async function signToken(secret: Uint8Array, claims: Record<string, unknown>, expiresInSeconds: number): Promise<string> {
  const now = Math.floor(Date.now() / 1000);
  return new SignJWT(claims)
    .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
    .setIssuedAt(now)
    .setExpirationTime(now + expiresInSeconds)
    .sign(secret);
}

/** The claims of a token signed with `secret`, not expired, acting as an API role. */
export async function verifyToken(secret: Uint8Array, token: string): Promise<Claims> {
  let payload: Record<string, unknown>;
  try {
    ({ payload } = await jwtVerify(token, secret, { algorithms: ['HS256'] }));
  } catch (error) {
    if (error instanceof errors.JWTExpired) throw new TokenError('token is expired', true);
    throw new TokenError('unable to parse or verify signature');
  }
  if (typeof payload.role !== 'string' || !(API_ROLES as readonly string[]).includes(payload.role)) {
    throw new TokenError('role claim is not an API role');
  }
  return payload as Claims;
}
