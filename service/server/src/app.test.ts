// The parts of the service around the areas: the configuration document, cross-origin answers
// for the desktop page and a browser preview, the API key check, and accounts that wait for
// confirmation when the service asks for it.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from './service.js';
import { pageClient, signedInUser, startTestService } from './testing/services.js';

describe('service surface', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ auth: { confirmEmail: true }, webOrigins: ['http://localhost:1420'] });
  });
  after(() => service.stop());

  test('the configuration document names the service itself and its public key', async () => {
    const response = await fetch(`${service.url}/app-config.json`);
    assert.equal(response.status, 200);
    assert.deepEqual(await response.json(), { url: service.url, key: service.ctx.keys.anonKey });
    const claims = JSON.parse(Buffer.from(service.ctx.keys.anonKey.split('.')[1]!, 'base64url').toString());
    assert.equal(claims.role, 'anon');
  });

  test('cross-origin: the desktop page and the configured web origins are answered, other pages refused', async () => {
    const preflight = (origin: string, privateNetwork: boolean) => fetch(`${service.url}/rest/v1/rpc/server_clock`, {
      method: 'OPTIONS',
      headers: {
        origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'apikey,authorization,content-type,x-client-info,prefer',
        ...(privateNetwork ? { 'access-control-request-private-network': 'true' } : {}),
      },
    });
    for (const origin of ['lyrafold://app', 'http://localhost:1420']) {
      for (const privateNetwork of [false, true]) {
        const answer = await preflight(origin, privateNetwork);
        assert.ok(answer.status === 204 || answer.status === 200, `preflight ${answer.status}`);
        assert.equal(answer.headers.get('access-control-allow-origin'), origin);
        assert.match(answer.headers.get('access-control-allow-methods') ?? '', /POST/);
        assert.match(answer.headers.get('access-control-allow-headers') ?? '', /apikey/i);
        assert.equal(answer.headers.get('access-control-allow-credentials'), null);
        assert.equal(answer.headers.get('access-control-allow-private-network'), privateNetwork ? 'true' : null);
      }
      const health = await fetch(`${service.url}/auth/v1/health`, { headers: { origin, apikey: service.ctx.keys.anonKey } });
      assert.equal(health.status, 200);
      assert.equal(health.headers.get('access-control-allow-origin'), origin);
    }

    for (const origin of ['https://evil.example', 'http://localhost:1421', 'null', 'lyrafold://app.evil']) {
      const answer = await preflight(origin, true);
      assert.equal(answer.headers.get('access-control-allow-origin'), null, origin);
      assert.equal(answer.headers.get('access-control-allow-private-network'), null, origin);
      // A form post needs no preflight: the service refuses it itself, and no account is made.
      const email = `forged-${crypto.randomUUID()}@example.test`;
      const post = await fetch(`${service.url}/auth/v1/signup?apikey=${service.ctx.keys.anonKey}`, {
        method: 'POST', headers: { origin, 'content-type': 'text/plain' }, body: JSON.stringify({ email, password: 'correct horse battery' }),
      });
      assert.equal(post.status, 403, origin);
      assert.match((await post.json()).message, /dürfen diesen Dienst nicht aufrufen/);
      const { rows } = await service.ctx.db.transaction(null, (tx) => tx.query('select 1 from auth.users where email = $1', [email]));
      assert.equal(rows.length, 0);
    }
  });

  test('a loopback service answers only to its own names in the Host header, also for the change feed', async () => {
    const { port } = new URL(service.url);
    const ask = (host: string, origin?: string, upgrade = false) => new Promise<number>((resolve, reject) => {
      const request = http.request({
        host: '127.0.0.1', port, path: upgrade ? `/realtime/v1/websocket?apikey=${service.ctx.keys.anonKey}&vsn=1.0.0` : '/auth/v1/health',
        headers: {
          host, apikey: service.ctx.keys.anonKey, ...(origin ? { origin } : {}),
          ...(upgrade ? { connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13', 'sec-websocket-key': randomBytes(16).toString('base64') } : {}),
        },
      });
      request.on('upgrade', (response, socket) => {
        socket.destroy();
        resolve(response.statusCode!);
      });
      request.on('response', (response) => {
        response.resume();
        resolve(response.statusCode!);
      });
      request.on('error', reject);
      request.end();
    });
    const cases: Array<[string, string | undefined, boolean, number]> = [
      [`127.0.0.1:${port}`, undefined, false, 200],
      [`localhost:${port}`, 'lyrafold://app', false, 200],
      [`[::1]:${port}`, undefined, false, 200],
      [`evil.example:${port}`, undefined, false, 421],
      ['evil.example', 'lyrafold://app', false, 421],
      [`127.0.0.1:${port}`, 'lyrafold://app', true, 101],
      [`evil.example:${port}`, 'lyrafold://app', true, 403],
      [`127.0.0.1:${port}`, 'https://evil.example', true, 403],
    ];
    const answers = [];
    for (const [host, origin, upgrade] of cases) answers.push(await ask(host, origin, upgrade));
    assert.deepEqual(answers, cases.map((c) => c[3]));
  });

  test('API key: required on every area, accepted as header or parameter', async () => {
    const cases: Array<[string, Record<string, string>, number]> = [
      ['/auth/v1/health', {}, 401],
      ['/auth/v1/health', { apikey: 'nonsense' }, 401],
      [`/auth/v1/health?apikey=${service.ctx.keys.anonKey}`, {}, 200],
      ['/auth/v1/health', { apikey: service.ctx.keys.serviceRoleKey }, 200],
      ['/rest/v1/groups', {}, 401],
      ['/storage/v1/bucket', {}, 401],
      // The route the router finds counts, however the path spells it.
      ['/%72est/v1/groups', {}, 401],
      ['/rest/v1/%67roups?select=id', {}, 401],
      ['/auth/v1/%68ealth', {}, 401],
      ['/%73torage/v1/bucket', {}, 401],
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

describe('request bodies', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ idleTimeoutMs: 1000 });
  });
  after(() => service.stop());

  /** A raw request whose body is written in `pieces` with `gapMs` between them; answers the status, or 'closed'. */
  function send(path: string, body: string, pieces: number, gapMs: number, declared = Buffer.byteLength(body)): Promise<number | 'closed'> {
    const { port } = new URL(service.url);
    return new Promise((resolve, reject) => {
      const socket = net.connect(Number(port), '127.0.0.1');
      let answer = '';
      socket.on('data', (chunk) => void (answer += chunk.toString()));
      socket.on('error', reject);
      socket.on('close', () => resolve(answer === '' ? 'closed' : Number(answer.split(' ')[1])));
      socket.write(`POST ${path} HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\napikey: ${service.ctx.keys.anonKey}\r\n` +
        `content-type: application/json\r\ncontent-length: ${declared}\r\nconnection: close\r\n\r\n`);
      const size = Math.ceil(body.length / pieces);
      let index = 0;
      const next = () => {
        if (index >= body.length || socket.destroyed) return;
        socket.write(body.slice(index, index + size));
        index += size;
        setTimeout(next, gapMs);
      };
      next();
    });
  }

  test('a half-sent body is dropped once the connection is idle; a slow body that keeps coming is read whole', async () => {
    const body = JSON.stringify({ email: `slow-${process.pid}@example.test`, password: 'correct horse battery' });
    // Half the body, then silence: the service closes the connection after its idle time.
    const stalled = await Promise.race([
      send('/auth/v1/signup', body.slice(0, 20), 1, 0, body.length),
      new Promise((resolve) => setTimeout(() => resolve('still open after 15 s'), 15_000)),
    ]);
    assert.equal(stalled, 'closed');
    // The whole body over about three idle times, a piece every tenth of one.
    assert.equal(await send('/auth/v1/signup', body, 30, 100), 200);
  });

  test('an auth body over the limit gets 413, not a failure', async () => {
    // The service answers as soon as the declared length is over the limit and closes the
    // connection: the answer counts, not whether the rest of the body could still be written.
    const { port } = new URL(service.url);
    const body = JSON.stringify({ email: 'big@example.test', password: 'x'.repeat(9 * 1024 * 1024) });
    const answer = await new Promise<{ status: number; text: string }>((resolve, reject) => {
      const request = http.request({
        host: '127.0.0.1', port, method: 'POST', path: '/auth/v1/signup',
        headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json', 'x-supabase-api-version': '2024-01-01', 'content-length': Buffer.byteLength(body) },
      }, (response) => {
        let text = '';
        response.on('data', (chunk: Buffer) => (text += chunk.toString()));
        response.on('end', () => resolve({ status: response.statusCode!, text }));
      });
      request.on('error', (error) => setTimeout(() => reject(error), 1000));
      request.end(body);
    });
    assert.equal(answer.status, 413);
    assert.equal(JSON.parse(answer.text).code, 'request_too_large');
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
