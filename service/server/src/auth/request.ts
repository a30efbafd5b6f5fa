// The identity a request acts with: its bearer token's claims, or anonymous without one.
import type { FastifyRequest } from 'fastify';
import type { ServiceContext } from '../context.js';
import type { Claims } from '../db/database.js';

/** The bearer token of the Authorization header, if any. */
export function bearerToken(request: FastifyRequest): string | undefined {
  const header = request.headers.authorization;
  if (typeof header !== 'string') return undefined;
  const match = /^Bearer\s+(\S+)\s*$/i.exec(header);
  return match ? match[1] : undefined;
}

/** Verified claims of the request's token; role anon when there is none. Throws `TokenError`. */
export async function requestClaims(ctx: ServiceContext, request: FastifyRequest): Promise<Claims> {
  const token = bearerToken(request);
  if (token === undefined) return { role: 'anon' };
  return ctx.verifyToken(token);
}
