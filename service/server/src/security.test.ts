// Who may not do what: callers that are not members, anonymous or with forged tokens, and
// requests whose filters, column lists or names carry SQL. Each gets the error a hosted project
// gives; nothing of the band leaks and nothing changes.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { SignJWT } from 'jose';
import type { RunningService } from './service.js';
import { eachBackend } from './testing/backends.js';
import { signedInUser } from './testing/services.js';

interface Case {
  name: string;
  method?: string;
  path: string;
  /** 'member', 'outsider', 'anon' (the public key), or a token made by the case. */
  as: 'member' | 'outsider' | 'anon' | ((s: Setup) => Promise<string>);
  headers?: Record<string, string>;
  body?: unknown;
  status: number;
  code?: string;
  /** When the answer is 200: the rows it must hold. */
  rows?: number;
}

interface Setup {
  service: RunningService;
  member: string;
  outsider: string;
  band: string;
  bandName: string;
  song: string;
  memberId: string;
}

const sign = (secret: Uint8Array, claims: Record<string, unknown>, exp: number) =>
  new SignJWT(claims).setProtectedHeader({ alg: 'HS256', typ: 'JWT' }).setIssuedAt().setExpirationTime(exp).sign(secret);

function memberClaims(s: Setup, role = 'authenticated') {
  return { sub: s.memberId, role, aud: 'authenticated', email: 'x@example.test' };
}

const CASES: Case[] = [
  // Another band's user.
  { name: 'outsider reads the band', path: '/rest/v1/groups?select=id,name', as: 'outsider', status: 200, rows: 0 },
  { name: 'outsider reads its songs by id', path: '/rest/v1/songs?select=*&group_id=eq.{band}', as: 'outsider', status: 200, rows: 0 },
  { name: 'outsider invites', method: 'POST', path: '/rest/v1/rpc/create_group_invite', body: { p_group: '{band}' }, as: 'outsider', status: 400, code: 'P0001' },
  { name: 'outsider cancels the upload', method: 'POST', path: '/rest/v1/rpc/cancel_song_upload', body: { p_song: '{song}' }, as: 'outsider', status: 400, code: 'P0001' },
  { name: 'outsider changes a song directly', method: 'PATCH', path: '/rest/v1/songs?id=eq.{song}', body: { title: 'x' }, as: 'outsider', status: 403, code: '42501' },
  { name: 'member changes a song directly', method: 'PATCH', path: '/rest/v1/songs?id=eq.{song}', body: { title: 'x' }, as: 'member', status: 403, code: '42501' },
  { name: 'outsider deletes the band', method: 'DELETE', path: '/rest/v1/groups?id=eq.{band}', as: 'outsider', status: 403, code: '42501' },
  { name: 'outsider founds a band for the member', method: 'POST', path: '/rest/v1/groups', body: { name: 'Fake', owner_id: '{member}' }, as: 'outsider', status: 403, code: '42501' },
  // Anonymous callers.
  { name: 'anonymous read', path: '/rest/v1/groups?select=id', as: 'anon', status: 401, code: '42501' },
  { name: 'anonymous procedure', method: 'POST', path: '/rest/v1/rpc/server_clock', body: {}, as: 'anon', status: 401, code: '42501' },
  { name: 'anonymous insert', method: 'POST', path: '/rest/v1/groups', body: { name: 'Anon' }, as: 'anon', status: 401, code: '42501' },
  { name: 'anonymous user read', path: '/auth/v1/user', as: 'anon', status: 403, code: 'bad_jwt' },
  // Forged or stale tokens.
  { name: 'expired token', path: '/rest/v1/groups?select=id', as: (s) => sign(s.service.ctx.jwtSecret, memberClaims(s), Math.floor(Date.now() / 1000) - 10), status: 401, code: 'PGRST303' },
  { name: 'expired token, user read', path: '/auth/v1/user', as: (s) => sign(s.service.ctx.jwtSecret, memberClaims(s), Math.floor(Date.now() / 1000) - 10), status: 403, code: 'bad_jwt' },
  { name: 'token of another secret', path: '/rest/v1/groups?select=id', as: (s) => sign(new TextEncoder().encode('another secret of enough length!!'), memberClaims(s), Math.floor(Date.now() / 1000) + 600), status: 401, code: 'PGRST301' },
  {
    name: 'role claim edited to service_role',
    path: '/rest/v1/groups?select=id',
    as: async (s) => {
      const [header, payload, signature] = (await sign(s.service.ctx.jwtSecret, memberClaims(s), Math.floor(Date.now() / 1000) + 600)).split('.');
      const claims = { ...JSON.parse(Buffer.from(payload!, 'base64url').toString()), role: 'service_role' };
      return `${header}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.${signature}`;
    },
    status: 401,
    code: 'PGRST301',
  },
  {
    name: 'unsigned token (alg none)',
    path: '/rest/v1/groups?select=id',
    as: async (s) => `${Buffer.from('{"alg":"none","typ":"JWT"}').toString('base64url')}.${Buffer.from(JSON.stringify({ ...memberClaims(s, 'service_role'), exp: 9999999999 })).toString('base64url')}.`,
    status: 401,
    code: 'PGRST301',
  },
  { name: 'a role that is no API role', path: '/rest/v1/groups?select=id', as: (s) => sign(s.service.ctx.jwtSecret, memberClaims(s, 'postgres'), Math.floor(Date.now() / 1000) + 600), status: 401, code: 'PGRST301' },
  // SQL in filters, column lists and orderings.
  { name: 'quote in a uuid filter', path: "/rest/v1/groups?select=id&id=eq.1'%20or%20'1'='1", as: 'outsider', status: 400, code: '22P02' },
  { name: 'statement in a text filter', path: "/rest/v1/groups?select=id&name=eq.x';%20delete%20from%20groups;--", as: 'member', status: 200, rows: 0 },
  { name: 'always-true text filter', path: "/rest/v1/groups?select=id&name=neq.x'%20or%20true%20or%20'", as: 'outsider', status: 200, rows: 0 },
  { name: 'subquery in the column list', path: '/rest/v1/groups?select=id,(select%20name%20from%20groups)', as: 'outsider', status: 400, code: 'PGRST100' },
  { name: 'function call in the column list', path: '/rest/v1/groups?select=pg_sleep(1)', as: 'member', status: 400, code: 'PGRST100' },
  { name: 'quoted column name', path: '/rest/v1/groups?select=%22name%22', as: 'member', status: 400, code: 'PGRST100' },
  { name: 'unknown column', path: '/rest/v1/groups?select=id,password', as: 'member', status: 400, code: '42703' },
  { name: 'statement in the ordering', path: '/rest/v1/groups?select=id&order=id;delete%20from%20groups', as: 'member', status: 400, code: 'PGRST100' },
  { name: 'statement in a filter name', path: '/rest/v1/groups?select=id&id%3Bdelete=eq.1', as: 'member', status: 400, code: 'PGRST100' },
  { name: 'statement in an in-list', path: "/rest/v1/groups?select=id&name=in.(a,b);delete%20from%20groups", as: 'member', status: 400, code: 'PGRST100' },
  { name: 'limit with SQL', path: '/rest/v1/groups?select=id&limit=1;delete', as: 'member', status: 400, code: 'PGRST100' },
  { name: 'insert naming an unknown column', method: 'POST', path: '/rest/v1/groups', body: { name: 'x', 'name"); delete from groups; --': 1 }, as: 'member', status: 400, code: 'PGRST204' },
  { name: 'procedure argument carrying SQL', method: 'POST', path: '/rest/v1/rpc/join_group', body: { p_token: "x'); delete from groups; --" }, as: 'member', status: 400, code: '22P02' },
  // Names outside public, internal functions.
  { name: 'auth table by dotted name', path: '/rest/v1/auth.users', as: 'member', status: 404, code: 'PGRST205' },
  { name: 'auth table by profile', path: '/rest/v1/users', headers: { 'accept-profile': 'auth' }, as: 'member', status: 406, code: 'PGRST106' },
  { name: 'local account table', path: '/rest/v1/accounts', as: 'member', status: 404, code: 'PGRST205' },
  { name: 'catalogue table', path: '/rest/v1/pg_authid', as: 'member', status: 404, code: 'PGRST205' },
  { name: 'internal helper function', method: 'POST', path: '/rest/v1/rpc/is_member', body: { p_group: '{band}' }, as: 'member', status: 404, code: 'PGRST202' },
  { name: 'schema-qualified function', method: 'POST', path: '/rest/v1/rpc/private.is_member', body: { p_group: '{band}' }, as: 'member', status: 404, code: 'PGRST202' },
  { name: 'catalogue function', method: 'POST', path: '/rest/v1/rpc/pg_sleep', body: { seconds: 1 }, as: 'member', status: 404, code: 'PGRST202' },
  { name: 'procedure with an unknown argument', method: 'POST', path: '/rest/v1/rpc/server_clock', body: { x: 1 }, as: 'member', status: 404, code: 'PGRST202' },
  { name: 'worker procedure as a member', method: 'POST', path: '/rest/v1/rpc/claim_job', body: {}, as: 'member', status: 403, code: '42501' },
  // API keys.
  { name: 'no API key', path: '/rest/v1/groups', headers: { apikey: '' }, as: 'member', status: 401 },
  { name: 'API key of another secret', path: '/rest/v1/groups', headers: { apikey: 'eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.x' }, as: 'member', status: 401 },
];

eachBackend('security', (service) => {
  let setup: Setup;

  before(async () => {
    const member = await signedInUser(service(), 'member');
    const outsider = await signedInUser(service(), 'outsider');
    const token = async (user: typeof member) => (await user.client.auth.getSession()).data.session!.access_token;
    const bandName = `Geheim-${crypto.randomUUID()}`;
    const band = (await member.client.from('groups').insert({ name: bandName }).select('id').single()).data!.id as string;
    const song = (await member.client.rpc('register_song', {
      p_group: band, p_title: 'Geheimer Song', p_artist: 'X', p_extension: 'mp3', p_size: 5, p_digest: 'a'.repeat(64), p_language: 'de',
    })).data!.id as string;
    setup = { service: service(), member: await token(member), outsider: await token(outsider), band, bandName, song, memberId: member.id };
  });

  async function snapshot() {
    return service().ctx.db.transaction(null, async (tx) => {
      const rows = await tx.query<{ groups: string; songs: string; title: string; members: string }>(
        `select (select count(*) from public.groups)::text as groups, (select count(*) from public.songs)::text as songs,
                (select string_agg(title, ',' order by title) from public.songs) as title,
                (select count(*) from public.group_members)::text as members`,
      );
      return rows.rows[0];
    });
  }

  test('every forbidden request gets its error, leaks nothing and changes nothing', async () => {
    const before = await snapshot();
    const failures: string[] = [];
    for (const c of CASES) {
      const fill = (text: string) => text.replace(/\{band\}/g, setup.band).replace(/\{song\}/g, setup.song).replace(/\{member\}/g, setup.memberId);
      // An anonymous caller sends the public key as its token, as the client library does.
      const token = c.as === 'anon' ? service().ctx.keys.anonKey : typeof c.as === 'function' ? await c.as(setup) : setup[c.as];
      const headers: Record<string, string> = { apikey: service().ctx.keys.anonKey, 'content-type': 'application/json', 'x-supabase-api-version': '2024-01-01' };
      headers.authorization = `Bearer ${token}`;
      Object.assign(headers, c.headers);
      if (headers.apikey === '') delete headers.apikey;
      const response = await fetch(service().url + fill(c.path), {
        method: c.method ?? 'GET',
        headers,
        body: c.body === undefined ? undefined : fill(JSON.stringify(c.body)),
      });
      const text = await response.text();
      const body = text ? JSON.parse(text) : null;
      const problems: string[] = [];
      if (response.status !== c.status) problems.push(`status ${response.status}, expected ${c.status}`);
      if (c.code && body?.code !== c.code) problems.push(`code ${body?.code}, expected ${c.code}`);
      if (c.rows !== undefined && (!Array.isArray(body) || body.length !== c.rows)) problems.push(`rows ${text}`);
      if (c.as !== 'member' && (text.includes(setup.bandName) || text.includes('Geheimer Song'))) problems.push('leaked the band');
      if (problems.length) failures.push(`${c.name}: ${problems.join('; ')} (${text.slice(0, 200)})`);
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(await snapshot(), before);
  });
});
