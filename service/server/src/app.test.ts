// The parts of the service around the areas: the configuration document, cross-origin answers
// for the desktop page and a browser preview, the API key check, and accounts that wait for
// confirmation when the service asks for it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from './service.js';
import { pageClient, signedInUser, startTestService } from './testing/services.js';

describe('service surface', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ auth: { confirmEmail: true } });
  });
  after(() => service.stop());

  test('the configuration document names the service itself and its public key', async () => {
    const response = await fetch(`${service.url}/app-config.json`);
    assert.equal(response.status, 200);
    assert.deepEqual(await response.json(), { url: service.url, key: service.ctx.keys.anonKey });
    const claims = JSON.parse(Buffer.from(service.ctx.keys.anonKey.split('.')[1]!, 'base64url').toString());
    assert.equal(claims.role, 'anon');
  });

  test('cross-origin: preflights and answers allow the page at any origin, without cookies', async () => {
    for (const origin of ['lyrafold://app', 'http://localhost:1420']) {
      const preflight = await fetch(`${service.url}/rest/v1/rpc/server_clock`, {
        method: 'OPTIONS',
        headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'apikey,authorization,content-type,x-client-info,prefer' },
      });
      assert.ok(preflight.status === 204 || preflight.status === 200, `preflight ${preflight.status}`);
      assert.equal(preflight.headers.get('access-control-allow-origin'), '*');
      assert.match(preflight.headers.get('access-control-allow-methods') ?? '', /POST/);
      assert.match(preflight.headers.get('access-control-allow-headers') ?? '', /apikey/i);
      assert.equal(preflight.headers.get('access-control-allow-credentials'), null);
      const health = await fetch(`${service.url}/auth/v1/health`, { headers: { origin, apikey: service.ctx.keys.anonKey } });
      assert.equal(health.status, 200);
      assert.equal(health.headers.get('access-control-allow-origin'), '*');
    }
  });

  test('API key: required on every area, accepted as header or parameter', async () => {
    const cases: Array<[string, Record<string, string>, number]> = [
      ['/auth/v1/health', {}, 401],
      ['/auth/v1/health', { apikey: 'nonsense' }, 401],
      [`/auth/v1/health?apikey=${service.ctx.keys.anonKey}`, {}, 200],
      ['/auth/v1/health', { apikey: service.ctx.keys.serviceRoleKey }, 200],
      ['/rest/v1/groups', {}, 401],
      ['/storage/v1/bucket', {}, 401],
    ];
    for (const [path, headers, status] of cases) {
      const response = await fetch(service.url + path, { headers });
      assert.equal(response.status, status, path);
      if (status === 401) assert.match((await response.json()).message, /API key/);
    }
  });

  test('with confirmations on, a new account waits; the service role confirms it', async () => {
    const client = pageClient(service.url, service.ctx.keys.anonKey);
    const email = `wait-${process.pid}@example.test`;
    const signUp = await client.auth.signUp({ email, password: 'correct horse battery' });
    assert.equal(signUp.error, null);
    assert.equal(signUp.data.session, null, 'no session until confirmed');
    const early = await client.auth.signInWithPassword({ email, password: 'correct horse battery' });
    assert.equal(early.error?.code, 'email_not_confirmed');
    // The same address again reveals nothing about the existing account.
    const again = await client.auth.signUp({ email, password: 'another password' });
    assert.equal(again.error, null);
    assert.equal(again.data.session, null);
    assert.notEqual(again.data.user?.id, signUp.data.user?.id);
    assert.notEqual(again.data.user?.created_at, signUp.data.user?.created_at, 'not the existing account\'s dates');
    assert.deepEqual(Object.keys(again.data.user ?? {}).sort(), Object.keys(signUp.data.user ?? {}).sort());

    const admin = pageClient(service.url, service.ctx.keys.serviceRoleKey);
    const refused = await client.auth.admin.updateUserById(signUp.data.user!.id, { email_confirm: true });
    assert.ok(refused.error, 'the public key cannot confirm');
    const confirmed = await admin.auth.admin.updateUserById(signUp.data.user!.id, { email_confirm: true });
    assert.equal(confirmed.error, null);
    const signIn = await client.auth.signInWithPassword({ email, password: 'correct horse battery' });
    assert.equal(signIn.error, null);
  });
});

describe('clock test setting', () => {
  let service: RunningService;
  const delayed = `late-${process.pid}@example.test`;
  before(async () => {
    service = await startTestService({ clockReplyDelay: { email: delayed, ms: 800 } });
  });
  after(() => service.stop());

  test('only the named account gets the service clock late, read before the hold', async () => {
    const sample = async (client: ReturnType<typeof pageClient>) => {
      const sent = Date.now();
      const { data, error } = await client.rpc('server_clock');
      assert.equal(error, null);
      return { sent, server: Number(data), received: Date.now() };
    };
    const late = pageClient(service.url, service.ctx.keys.anonKey);
    assert.equal((await late.auth.signUp({ email: delayed, password: 'correct horse battery' })).error, null);
    const { client: other } = await signedInUser(service, 'prompt');
    const held = await sample(late);
    assert.ok(held.received - held.server >= 800, `the reply left ${held.received - held.server} ms after the clock was read`);
    assert.ok(held.server - held.sent < 800, 'the clock is read before the hold, not after');
    const prompt = await sample(other);
    assert.ok(prompt.received - prompt.sent < 800, `an other account waited ${prompt.received - prompt.sent} ms`);
  });
});
