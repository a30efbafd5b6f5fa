// The band's server as deployed: the service on loopback behind Debian's Caddy with the shipped
// Caddyfile and a certificate from an authority made for the run. Through HTTPS only, a member
// uses the page's own client: the start page and configuration document, sign-up by invite, a
// resumable upload whose address stays on the band's HTTPS name, the change feed over wss and
// a Range download by signed address.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import * as tus from 'tus-js-client';
import { must } from './testing/band.js';
import {
  freePort, hasCaddy, lookupAs, makeTestCertificate, startBandServer, trustingFetch, trustingWebSocket,
  type BandServer, type TestCertificate, type TrustOptions,
} from './testing/front.js';
import { MemoryUrlStorage } from './testing/tus.js';

const NAME = 'band.lyrafold.test';
const PASSWORD = 'correct horse battery';

describe('behind caddy', { skip: hasCaddy() ? false : 'caddy is not installed' }, () => {
  let server: BandServer;
  let trust: TrustOptions;
  const certificates: TestCertificate[] = [];
  const clients: SupabaseClient[] = [];

  const client = () => {
    const made = createClient(server.url, server.service.ctx.keys.anonKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      global: { fetch: trustingFetch(trust) },
      realtime: { transport: trustingWebSocket(trust) as never },
    });
    clients.push(made);
    return made;
  };

  before(async () => {
    const certificate = makeTestCertificate(NAME);
    certificates.push(certificate);
    trust = { ca: certificate.ca, lookup: lookupAs('127.0.0.1') };
    server = await startBandServer({
      name: NAME, certificate, port: await freePort(), service: { auth: { signup: 'invite', signupAllow: ['host@example.org'] } },
    });
  });
  after(async () => {
    for (const made of clients) {
      await made.removeAllChannels();
      made.realtime.disconnect();
    }
    await server?.stop();
    for (const { dir } of certificates) rmSync(dir, { recursive: true, force: true });
  });

  test('start page and configuration document come through HTTPS with their headers', async () => {
    const get = trustingFetch(trust);
    const page = await get(`${server.url}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-security-policy') ?? '', /^default-src 'none'/);
    assert.equal(page.headers.get('referrer-policy'), 'no-referrer');
    assert.match(await page.text(), new RegExp(server.url.replaceAll('.', '\\.')));
    assert.deepEqual(await (await get(`${server.url}/app-config.json`)).json(), { url: server.url, key: server.service.ctx.keys.anonKey });
    // A client that does not trust the test authority gets no answer.
    const stranger = makeTestCertificate(NAME);
    certificates.push(stranger);
    await assert.rejects(trustingFetch({ ca: stranger.ca, lookup: trust.lookup })(`${server.url}/`), /fetch failed/);
  });

  test('a member invited over HTTPS uploads resumably and another sees it over wss; the song downloads by Range', async () => {
    const host = client();
    await must(host.auth.signUp({ email: 'host@example.org', password: PASSWORD }));
    const group = (await must(host.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
    const token = await must(host.rpc('create_group_invite', { p_group: group })) as string;

    const guest = client();
    const refused = await guest.auth.signUp({ email: 'guest@example.org', password: PASSWORD });
    assert.equal(refused.error?.code, 'signup_disabled');
    await must(guest.auth.signUp({ email: 'guest@example.org', password: PASSWORD, options: { data: { invite: token } } }));
    await must(guest.rpc('join_group', { p_token: token }));

    // The guest follows the band's library over the change feed.
    const changes: { status?: string }[] = [];
    let subscribed!: () => void;
    const ready = new Promise<void>((resolve) => (subscribed = resolve));
    let completed!: () => void;
    const uploadSeen = new Promise<void>((resolve) => (completed = resolve));
    guest.channel(`library-${group}`)
      .on('postgres_changes', { event: '*', schema: 'public', table: 'songs', filter: `group_id=eq.${group}` }, (payload) => {
        changes.push(payload.new as { status?: string });
        if ((payload.new as { upload_complete?: boolean }).upload_complete) completed();
      })
      .subscribe((status) => {
        if (status === 'SUBSCRIBED') subscribed();
      });
    await ready;

    const data = randomBytes(7 * 1024 * 1024 + 5);
    const digest = createHash('sha256').update(data).digest('hex');
    const song = await must(host.rpc('register_song', {
      p_group: group, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: data.length, p_digest: digest, p_language: 'de',
    }).single<{ id: string; original_path: string }>());
    const { data: session } = await host.auth.getSession();
    const uploadUrl = await new Promise<string>((resolve, reject) => {
      const upload: tus.Upload = new tus.Upload(data, {
        endpoint: `${server.url}/storage/v1/upload/resumable`,
        chunkSize: 6291456,
        uploadDataDuringCreation: true,
        retryDelays: [],
        httpStack: new tus.DefaultHttpStack({ ca: trust.ca, lookup: trust.lookup }),
        urlStorage: new MemoryUrlStorage(),
        metadata: { bucketName: 'songs', objectName: song.original_path, contentType: 'audio/wav', cacheControl: '3600' },
        headers: { authorization: `Bearer ${session.session!.access_token}`, apikey: server.service.ctx.keys.anonKey },
        onSuccess: () => resolve(upload.url!),
        onError: reject,
      });
      upload.start();
    });
    // The page refuses an upload address of another origin; the proxy's scheme and host count.
    assert.ok(uploadUrl.startsWith(`${server.url}/storage/v1/upload/resumable/`), uploadUrl);

    await must(host.rpc('complete_song_upload', { p_song: song.id }));
    await uploadSeen;
    assert.ok(changes.some((row) => row.status !== undefined), 'whole rows arrive over wss');

    const signed = await must(guest.storage.from('songs').createSignedUrl(song.original_path, 300));
    assert.ok(signed.signedUrl.startsWith(`${server.url}/storage/v1/object/sign/`));
    const part = await trustingFetch(trust)(signed.signedUrl, { headers: { range: 'bytes=1000-1999' } });
    assert.equal(part.status, 206);
    assert.deepEqual(Buffer.from(await part.arrayBuffer()), data.subarray(1000, 2000));
    const whole = Buffer.from(await (await trustingFetch(trust)(signed.signedUrl)).arrayBuffer());
    assert.equal(createHash('sha256').update(whole).digest('hex'), digest);
  });
});
