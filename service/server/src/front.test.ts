// What a browser and the TLS proxy in front meet: the start page and its headers, the public
// address in the configuration document and tokens, and forwarded headers believed only from
// loopback peers.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from './service.js';
import { closeClients, registerSong, track } from './testing/band.js';
import { signedInUser, startTestService } from './testing/services.js';

describe('service front', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ publicUrl: 'https://band.example.org' });
  });
  after(async () => {
    await closeClients();
    await service.stop();
  });

  test('GET / is a German page without scripts, under a strict policy, naming no secret', async () => {
    const response = await fetch(`${service.url}/`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'text/html; charset=utf-8');
    const policy = response.headers.get('content-security-policy') ?? '';
    assert.match(policy, /^default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]+=*'; /);
    assert.doesNotMatch(policy, /script-src|unsafe-inline|\*/);
    assert.equal(response.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(response.headers.get('referrer-policy'), 'no-referrer');
    const page = await response.text();
    assert.match(page, /<html lang="de">/);
    assert.match(page, /Kopieren Sie den Link aus der Adresszeile und fügen Sie ihn in Lyrafold ein/);
    assert.match(page, /sudo apt install \.\/lyrafold_\*\.deb/);
    assert.match(page, /https:\/\/band\.example\.org/);
    assert.doesNotMatch(page, /<script|\son\w+=|src=|href=/i);
    for (const secret of [service.ctx.keys.anonKey, service.ctx.keys.serviceRoleKey]) assert.ok(!page.includes(secret));
    // The inline style is exactly the one the policy's hash allows.
    const style = /<style>([\s\S]*?)<\/style>/.exec(page)![1]!;
    assert.ok(policy.includes(`'sha256-${createHash('sha256').update(style).digest('base64')}'`));
    assert.equal((await fetch(`${service.url}/`, { method: 'HEAD' })).status, 200);
  });

  test('the configuration document and access tokens name the public address', async () => {
    const config = await (await fetch(`${service.url}/app-config.json`)).json();
    assert.deepEqual(config, { url: 'https://band.example.org', key: service.ctx.keys.anonKey });
    const user = await signedInUser(service, 'front');
    track(user.client);
    const { data } = await user.client.auth.getSession();
    const claims = JSON.parse(Buffer.from(data.session!.access_token.split('.')[1]!, 'base64url').toString());
    assert.equal(claims.iss, 'https://band.example.org/auth/v1');
  });

  test('an upload address follows X-Forwarded-Proto/Host from a loopback peer only', async () => {
    const user = await signedInUser(service, 'uploader');
    track(user.client);
    const group = (await user.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>()).data!.id;
    const { data } = await user.client.auth.getSession();
    const create = async (remoteAddress: string, path: string) => {
      const response = await service.app.inject({
        method: 'POST', url: '/storage/v1/upload/resumable', remoteAddress,
        headers: {
          host: '127.0.0.1:54321', 'x-forwarded-proto': 'https', 'x-forwarded-host': 'band.example.org',
          apikey: service.ctx.keys.anonKey, authorization: `Bearer ${data.session!.access_token}`, 'tus-resumable': '1.0.0', 'upload-length': '4',
          'upload-metadata': `bucketName ${Buffer.from('songs').toString('base64')},objectName ${Buffer.from(path).toString('base64')}`,
        },
      });
      assert.equal(response.statusCode, 201, response.body);
      return String(response.headers.location);
    };
    const first = await registerSong({ client: user.client, id: user.id }, group, 4, 'a'.repeat(64));
    const second = await registerSong({ client: user.client, id: user.id }, group, 4, 'b'.repeat(64));
    assert.match(await create('127.0.0.1', first.original_path), /^https:\/\/band\.example\.org\/storage\/v1\/upload\/resumable\/\w+$/);
    assert.match(await create('198.51.100.7', second.original_path), /^http:\/\/127\.0\.0\.1:54321\/storage\/v1\/upload\/resumable\/\w+$/);
  });
});
