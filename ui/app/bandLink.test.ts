import { describe, expect, it, vi } from 'vitest';
import { fetchBandConfig, parseServiceLink } from './bandLink';
import { BAND_LINK } from './texts';
import { token } from './testing';

const ID = '3f2b8c1a-9d4e-4f6a-8b7c-1e2d3f4a5b6c';
const ANON = token({ role: 'anon' });

describe('parseServiceLink', () => {
  it.each([
    ['an invite link', `https://band.example.org/#invite=${ID}`, { base: 'https://band.example.org', kind: 'invite', id: ID }],
    ['a session link with a port', `https://band.example.org:8443/#session=${ID}`, { base: 'https://band.example.org:8443', kind: 'session', id: ID }],
    ['no slash before the fragment', `https://band.example.org#invite=${ID}`, { base: 'https://band.example.org', kind: 'invite', id: ID }],
    ['upper-case hexadecimal and blanks', `  https://band.example.org/#invite=${ID.toUpperCase()} `, { base: 'https://band.example.org', kind: 'invite', id: ID }],
    ['plain HTTP on loopback', `http://127.0.0.1:54321/#invite=${ID}`, { base: 'http://127.0.0.1:54321', kind: 'invite', id: ID }],
  ])('reads %s', (_, text, link) => {
    expect(parseServiceLink(text)).toEqual(link);
  });

  it.each([
    ['a bare code', ID],
    ['another fragment name', `https://band.example.org/#band=${ID}`],
    ['a short token', `https://band.example.org/#invite=${ID.slice(1)}`],
    ['a second parameter', `https://band.example.org/#invite=${ID}&x=1`],
    ['another scheme', `ftp://band.example.org/#invite=${ID}`],
  ])('is no link: %s', (_, text) => {
    expect(parseServiceLink(text)).toBeNull();
  });

  it.each([
    ['plain HTTP to another host', `http://band.example.org/#invite=${ID}`],
    ['plain HTTP to a loopback-looking name', `http://127.0.0.1.example.org/#invite=${ID}`],
    ['a path', `https://band.example.org/app/#invite=${ID}`],
    ['a query', `https://band.example.org/?x=1#invite=${ID}`],
    ['a user name', `https://mia@band.example.org/#invite=${ID}`],
  ])('refuses the address of %s', (_, text) => {
    expect(() => parseServiceLink(text)).toThrow(BAND_LINK.insecure);
  });
});

describe('fetchBandConfig', () => {
  const BASE = 'https://band.example.org';
  const answer = (body: string, status = 200) => vi.fn(async () => new Response(body, { status }));
  const failing = (failure: unknown) => vi.fn(async () => Promise.reject(failure));

  it('gives the configuration the service names for itself', async () => {
    const fetchFn = answer(JSON.stringify({ url: BASE, key: ANON }));
    await expect(fetchBandConfig(BASE, fetchFn)).resolves.toEqual({ url: BASE, key: ANON });
    expect(fetchFn).toHaveBeenCalledWith(`${BASE}/app-config.json`, expect.objectContaining({ credentials: 'omit', redirect: 'error' }));
  });

  it.each([
    ['no connection', failing(new TypeError('Failed to fetch')), BAND_LINK.unreachable(BASE)],
    ['a timeout', failing(new DOMException('signal timed out', 'TimeoutError')), BAND_LINK.unreachable(BASE)],
    ['a gateway without its service', answer('Bad Gateway', 502), BAND_LINK.unreachable(BASE)],
    ['a page that is not there', answer('<!doctype html>', 404), BAND_LINK.notService(BASE)],
    ['a web page', answer('<!doctype html><title>Willkommen</title>'), BAND_LINK.notService(BASE)],
    ['a document for another address', answer(JSON.stringify({ url: 'https://other.example.org', key: ANON })), BAND_LINK.notService(BASE)],
    ['a document with a service key', answer(JSON.stringify({ url: BASE, key: token({ role: 'service_role' }) })), BAND_LINK.notService(BASE)],
  ])('refuses %s', async (_, fetchFn, text) => {
    await expect(fetchBandConfig(BASE, fetchFn)).rejects.toThrow(text);
  });
});
