import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  defaultServiceUrl,
  fetchAppConfig,
  loadServerConfig,
  storeServerConfig,
  validateServer,
} from './connection';
import { CONNECTION } from './texts';
import { APP_CONFIG_URL, DEFAULT_SERVICE_URL } from './config';
import { memoryStorage, token } from './testing';

const ANON = token({ role: 'anon', iss: 'supabase' });
const PUBLISHABLE = 'sb_publishable_abc123';

describe('validateServer', () => {
  it.each([
    ['https origin', 'https://db.example.org', ANON, 'https://db.example.org'],
    ['trailing slash is the root path', 'https://db.example.org/', PUBLISHABLE, 'https://db.example.org'],
    ['explicit port kept', 'https://db.example.org:8443', ANON, 'https://db.example.org:8443'],
    ['default port dropped', 'https://db.example.org:443/', ANON, 'https://db.example.org'],
    ['http on 127.0.0.1, any port', 'http://127.0.0.1:54321', ANON, 'http://127.0.0.1:54321'],
    ['http on localhost', 'http://localhost:9999', ANON, 'http://localhost:9999'],
    ['surrounding blanks', '  https://db.example.org  ', ` ${PUBLISHABLE} `, 'https://db.example.org'],
  ])('accepts %s', (_, address, key, url) => {
    expect(validateServer(address, key)).toEqual({ url, key: key.trim() });
  });

  it('gives none when both are empty', () => {
    expect(validateServer('', '')).toBeNull();
    expect(validateServer('  ', ' ')).toBeNull();
  });

  it.each([
    ['http on another host', 'http://db.example.org'],
    ['http on a loopback-looking name', 'http://127.0.0.1.example.org'],
    ['http on another loopback address', 'http://127.0.0.2:54321'],
    ['another scheme', 'ftp://db.example.org'],
    ['a path', 'https://db.example.org/rest'],
    ['a path on loopback', 'http://127.0.0.1:54321/auth/v1'],
    ['a query', 'https://db.example.org/?x=1'],
    ['an empty query', 'https://db.example.org/?'],
    ['a fragment', 'https://db.example.org/#top'],
    ['a user name', 'https://me@db.example.org'],
    ['a password', 'https://me:secret@db.example.org'],
    ['no address at all', ''],
    ['not an address', 'db.example.org'],
  ])('rejects %s with the HTTPS text', (_, address) => {
    expect(() => validateServer(address, ANON)).toThrow(CONNECTION.httpsOnly);
  });

  it.each([
    ['a service-role token', token({ role: 'service_role' })],
    ['an authenticated-user token', token({ role: 'authenticated' })],
    ['a token without role', token({ iss: 'supabase' })],
    ['a token whose middle is a JSON array', token(['anon'])],
    ['a token whose middle is not base64url', 'aaa.!!!.bbb'],
    ['a token whose middle is not JSON', `aaa.${Buffer.from('role=anon').toString('base64url')}.bbb`],
    ['a token of two parts', ANON.split('.').slice(0, 2).join('.')],
    ['a secret key', 'sb_secret_abc123'],
    ['the bare publishable prefix', 'sb_publishable_'],
    ['an empty key', ''],
  ])('rejects %s with the key text', (_, key) => {
    expect(() => validateServer('https://db.example.org', key)).toThrow(CONNECTION.publicKeyOnly);
  });
});

function respond(body: string, status = 200) {
  return vi.fn(async () => new Response(body, { status }));
}

const configBody = (fields: Record<string, unknown>) => JSON.stringify(fields);

describe('fetchAppConfig', () => {
  it('fetches the endpoint without credentials, redirects or cache, with a time limit', async () => {
    const fetchFn = respond(configBody({ url: DEFAULT_SERVICE_URL, key: ANON }));
    await expect(fetchAppConfig(fetchFn)).resolves.toEqual({ url: DEFAULT_SERVICE_URL, key: ANON });
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(APP_CONFIG_URL);
    expect(url.startsWith('https://')).toBe(true);
    expect(init).toMatchObject({ credentials: 'omit', redirect: 'error', cache: 'no-store' });
    expect(init.signal).toBeInstanceOf(AbortSignal);
  });

  // Pads a valid document with blanks to an exact length.
  const padded = (length: number) => {
    const body = configBody({ url: DEFAULT_SERVICE_URL, key: ANON, note: '' });
    return body.slice(0, -2) + 'x'.repeat(length - body.length) + '"}';
  };

  it.each([
    ['exactly 16384 characters', padded(16384), null],
    ['further fields', configBody({ url: DEFAULT_SERVICE_URL, key: PUBLISHABLE, extra: 1 }), null],
    ['16385 characters', padded(16385), CONNECTION.configInvalid],
    ['an HTML error page', '<!doctype html><title>502</title>', CONNECTION.configInvalid],
    ['the url with a trailing slash', configBody({ url: DEFAULT_SERVICE_URL + '/', key: ANON }), CONNECTION.configInvalid],
    ['another host', configBody({ url: 'https://other.example.org', key: ANON }), CONNECTION.configInvalid],
    ['a missing key', configBody({ url: DEFAULT_SERVICE_URL }), CONNECTION.configInvalid],
    ['a numeric key', configBody({ url: DEFAULT_SERVICE_URL, key: 5 }), CONNECTION.configInvalid],
    ['a JSON array', '[]', CONNECTION.configInvalid],
    ['JSON null', 'null', CONNECTION.configInvalid],
    ['a service key', configBody({ url: DEFAULT_SERVICE_URL, key: token({ role: 'service_role' }) }), CONNECTION.publicKeyOnly],
  ])('%s', async (_, body, failure) => {
    const result = fetchAppConfig(respond(body));
    if (failure === null) await expect(result).resolves.toMatchObject({ url: DEFAULT_SERVICE_URL });
    else await expect(result).rejects.toThrow(failure);
  });

  it('counts characters, not code units', async () => {
    // 16384 characters, of which some take two code units each.
    const body = padded(16384 - 10).slice(0, -2) + '🎤'.repeat(10) + '"}';
    expect([...body].length).toBe(16384);
    expect(body.length).toBeGreaterThan(16384);
    await expect(fetchAppConfig(respond(body))).resolves.toMatchObject({ key: ANON });
  });

  it('stops reading a huge answer', async () => {
    let pulled = 0;
    const endless = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulled += 1;
        controller.enqueue(new Uint8Array(16384).fill(0x20));
      },
    });
    await expect(fetchAppConfig(vi.fn(async () => new Response(endless)))).rejects.toThrow(CONNECTION.configInvalid);
    expect(pulled).toBeLessThan(10);
  });

  it.each([404, 500, 503])('fails on status %i with the unreachable text', async (status) => {
    await expect(fetchAppConfig(respond('{}', status))).rejects.toThrow(CONNECTION.configUnreachable);
  });

  it('passes a network failure on unchanged', async () => {
    const failure = new TypeError('Failed to fetch');
    await expect(fetchAppConfig(vi.fn(async () => Promise.reject(failure)))).rejects.toBe(failure);
  });

  describe('with a service the desktop program was started with', () => {
    const LOCAL = 'http://127.0.0.1:54321';
    afterEach(() => vi.unstubAllGlobals());
    const startWith = (defaultService: string) =>
      vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze({ desktop: true, defaultService }) });

    it('fetches that service\'s document and accepts its own origin', async () => {
      startWith(LOCAL);
      expect(defaultServiceUrl()).toBe(LOCAL);
      const fetchFn = respond(configBody({ url: LOCAL, key: ANON }));
      await expect(fetchAppConfig(fetchFn)).resolves.toEqual({ url: LOCAL, key: ANON });
      expect((fetchFn.mock.calls[0] as unknown as [string])[0]).toBe(LOCAL + '/app-config.json');
    });

    it.each([
      ['the built-in service', DEFAULT_SERVICE_URL],
      ['another port', 'http://127.0.0.1:54322'],
      ['its origin with a trailing slash', LOCAL + '/'],
    ])('rejects a document naming %s', async (_, url) => {
      startWith(LOCAL);
      await expect(fetchAppConfig(respond(configBody({ url, key: ANON })))).rejects.toThrow(CONNECTION.configInvalid);
    });
  });
});

describe('stored configuration', () => {
  const key = 'lyrafold.server';

  it('uses an entry the user entered and ignores an automatic one', () => {
    const storage = memoryStorage();
    storeServerConfig({ url: 'https://db.example.org', key: ANON }, false, storage);
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ url: 'https://db.example.org', key: ANON });
    expect(loadServerConfig(storage)).toEqual({ url: 'https://db.example.org', key: ANON });

    storeServerConfig({ url: DEFAULT_SERVICE_URL, key: ANON }, true, storage);
    expect(JSON.parse(storage.getItem(key)!)).toMatchObject({ source: 'auto' });
    expect(loadServerConfig(storage)).toBeNull();
  });

  it.each([
    ['nothing stored', undefined],
    ['unreadable JSON', '{url:'],
    ['JSON null', 'null'],
    ['an entry that no longer passes the check', JSON.stringify({ url: 'http://db.example.org', key: ANON })],
    ['a service key', JSON.stringify({ url: 'https://db.example.org', key: token({ role: 'service_role' }) })],
    ['missing fields', JSON.stringify({ url: 'https://db.example.org' })],
  ])('gives none for %s', (_, raw) => {
    expect(loadServerConfig(memoryStorage(raw === undefined ? {} : { [key]: raw }))).toBeNull();
  });

  it('gives none when the storage itself fails', () => {
    const storage = memoryStorage();
    storage.getItem = () => {
      throw new Error('SecurityError');
    };
    expect(loadServerConfig(storage)).toBeNull();
  });
});
