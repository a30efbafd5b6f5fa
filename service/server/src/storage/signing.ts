// Signed download addresses: a JWT over `<bucket>/<name>` with an expiry, signed with the
// service's secret. It carries no role, so it never passes as an API token.
import { SignJWT, errors, jwtVerify } from 'jose';
import { storageErrors } from './errors.js';

export async function signObject(secret: Uint8Array, bucket: string, name: string, expiresIn: number): Promise<string> {
  const now = Math.floor(Date.now() / 1000);
  return new SignJWT({ url: `${bucket}/${name}` })
    .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
    .setIssuedAt(now)
    .setExpirationTime(now + expiresIn)
    .sign(secret);
}

/** Throws the 400 refusal unless `token` is a live signature of exactly this object. */
export async function verifyObjectToken(secret: Uint8Array, token: string, bucket: string, name: string): Promise<void> {
  let payload: Record<string, unknown>;
  try {
    ({ payload } = await jwtVerify(token, secret, { algorithms: ['HS256'] }));
  } catch (error) {
    if (error instanceof errors.JWTExpired) throw storageErrors.invalidJwt('"exp" claim timestamp check failed');
    if (error instanceof errors.JWSSignatureVerificationFailed) throw storageErrors.invalidJwt('signature verification failed');
    throw storageErrors.invalidJwt('jwt malformed');
  }
  if (payload.role !== undefined || payload.url !== `${bucket}/${name}`) throw storageErrors.invalidSignature();
}
