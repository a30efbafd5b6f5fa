import assert from 'node:assert/strict';
import { test } from 'node:test';
import { signToken, TokenError, tokenVerifier } from './tokens.js';

const secret = new TextEncoder().encode('a secret of this service, long enough for HS256');
const otherSecret = new TextEncoder().encode('the secret of another service or an earlier one');
const claims = { role: 'authenticated', sub: '6f1c2a52-3a0e-4b7e-9d52-0b8c6a1f0e11', session_id: 'c2b2f7d4-8a41-4b55-9a64-5d8c4e0b7a19' };

const refusal = (expired: boolean) => (error: unknown) => error instanceof TokenError && error.expired === expired;

test('a remembered token is believed only until its exp', async () => {
  let now = Date.now();
  const verify = tokenVerifier(secret, { clock: () => now });
  const token = await signToken(secret, claims, 60);
  const first = await verify(token);
  assert.equal(first.sub, claims.sub);
  const exp = first.exp as number;
  now = exp * 1000 - 1;
  assert.deepEqual(await verify(token), first);
  now = exp * 1000;
  await assert.rejects(verify(token), refusal(true));
});

test('what a verifier remembered opens nothing for a forged or foreign token', async () => {
  const verify = tokenVerifier(secret);
  const token = await signToken(secret, claims, 60);
  await verify(token);
  const [header, payload] = token.split('.');
  const foreign = await signToken(otherSecret, claims, 60);
  const otherPayload = Buffer.from(JSON.stringify({ ...claims, role: 'service_role' })).toString('base64url');
  const cases: [string, string][] = [
    ['same claims, signed with another secret', foreign],
    ['the remembered signature on other claims', `${header}.${otherPayload}.${token.split('.')[2]}`],
    ['the remembered claims with the foreign signature', `${header}.${payload}.${foreign.split('.')[2]}`],
  ];
  for (const [name, forged] of cases) await assert.rejects(verify(forged), refusal(false), name);
  // A verifier of a new secret (a restart after the secret was replaced) refuses the old tokens.
  await assert.rejects(tokenVerifier(otherSecret)(token), refusal(false));
  // Role claims outside the API roles stay refused, however well signed.
  await assert.rejects(verify(await signToken(secret, { role: 'postgres' }, 60)), refusal(false));
});
