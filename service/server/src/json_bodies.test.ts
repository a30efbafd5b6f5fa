// Bodies that fail a route's schema get one German sentence, in the error shape and with the
// code each area's clients read; a body that is no JSON keeps its old answer, and an empty body
// where one may be left out is no error.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { apiHeaders, eachBackend } from './testing/backends.js';
import { signedInUser } from './testing/services.js';

interface Case {
  name: string;
  method: string;
  path: string;
  /** The raw body; none when undefined. */
  body?: string;
  headers?: Record<string, string>;
  status: number;
  /** The fields of the answer that must be as given. */
  answer: Record<string, unknown>;
}

const VERSIONED = { 'x-supabase-api-version': '2024-01-01' };
const authRefusal = (message: string) => ({ code: 'validation_failed', message });
const restRefusal = (message: string) => ({ code: 'PGRST102', message, details: null, hint: null });
const storageRefusal = (message: string) => ({ statusCode: '400', code: 'InvalidRequest', error: 'Invalid Input', message });
const SIGN = '/storage/v1/object/sign/stems/band/song/instrumental.wav';

const CASES: Case[] = [
  // Auth, in the versioned shape and in the legacy one.
  { name: 'sign-up with a number as address', method: 'POST', path: '/auth/v1/signup', body: '{"email":5,"password":"geheim1"}', headers: VERSIONED, status: 400, answer: authRefusal('Das Feld „email“ muss ein Text sein.') },
  { name: 'sign-up, legacy shape', method: 'POST', path: '/auth/v1/signup', body: '{"email":"a@b.de","password":null}', status: 400, answer: { code: 400, error_code: 'validation_failed', msg: 'Das Feld „password“ muss ein Text sein.' } },
  { name: 'sign-up with a list', method: 'POST', path: '/auth/v1/signup', body: '[1]', headers: VERSIONED, status: 400, answer: authRefusal('Der Inhalt der Anfrage muss ein JSON-Objekt sein.') },
  { name: 'sign-up that is no JSON', method: 'POST', path: '/auth/v1/signup', body: '{', headers: VERSIONED, status: 400, answer: { code: 'bad_json', message: 'Could not parse request body as JSON' } },
  { name: 'sign-up without an address', method: 'POST', path: '/auth/v1/signup', body: '{"password":"geheim1"}', headers: VERSIONED, status: 400, answer: authRefusal('Unable to validate email address: invalid format') },
  { name: 'sign-in without a body', method: 'POST', path: '/auth/v1/token?grant_type=password', headers: VERSIONED, status: 400, answer: { code: 'invalid_credentials' } },
  { name: 'refresh token as a number', method: 'POST', path: '/auth/v1/token?grant_type=refresh_token', body: '{"refresh_token":1}', headers: VERSIONED, status: 400, answer: authRefusal('Das Feld „refresh_token“ muss ein Text sein.') },
  { name: 'confirmation as text', method: 'PUT', path: '/auth/v1/admin/users/x', body: '{"email_confirm":"ja"}', headers: VERSIONED, status: 400, answer: authRefusal('Das Feld „email_confirm“ muss true oder false sein.') },
  // Tables and procedures.
  { name: 'insert without a body', method: 'POST', path: '/rest/v1/groups', status: 400, answer: restRefusal('Der Inhalt der Anfrage muss ein JSON-Objekt oder eine Liste sein.') },
  { name: 'insert of a list with a number', method: 'POST', path: '/rest/v1/groups', body: '[{"name":"A"},1]', status: 400, answer: restRefusal('Eintrag 2 der Liste muss ein JSON-Objekt sein.') },
  { name: 'update with text', method: 'PATCH', path: '/rest/v1/groups?id=eq.00000000-0000-0000-0000-000000000000', body: '"x"', status: 400, answer: restRefusal('Der Inhalt der Anfrage muss ein JSON-Objekt sein.') },
  { name: 'procedure with a list', method: 'POST', path: '/rest/v1/rpc/server_clock', body: '[]', status: 400, answer: restRefusal('Der Inhalt der Anfrage muss ein JSON-Objekt sein.') },
  { name: 'procedure without a body', method: 'POST', path: '/rest/v1/rpc/server_clock', status: 200, answer: {} },
  { name: 'procedure with null', method: 'POST', path: '/rest/v1/rpc/server_clock', body: 'null', status: 200, answer: {} },
  // Storage: the status in the body, HTTP 400.
  { name: 'signing without a lifetime', method: 'POST', path: SIGN, body: '{}', status: 400, answer: storageRefusal('Das Feld „expiresIn“ fehlt.') },
  { name: 'signing with the lifetime as text', method: 'POST', path: SIGN, body: '{"expiresIn":"60"}', status: 400, answer: storageRefusal('Das Feld „expiresIn“ muss eine ganze Zahl sein.') },
  { name: 'signing for no time', method: 'POST', path: SIGN, body: '{"expiresIn":0}', status: 400, answer: storageRefusal('Das Feld „expiresIn“ muss mindestens 1 sein.') },
  { name: 'removal of nothing', method: 'DELETE', path: '/storage/v1/object/stems', body: '{"prefixes":[]}', status: 400, answer: storageRefusal('Das Feld „prefixes“ muss mindestens 1 Eintrag haben.') },
  { name: 'removal of too many', method: 'DELETE', path: '/storage/v1/object/stems', body: JSON.stringify({ prefixes: Array(1001).fill('a') }), status: 400, answer: storageRefusal('Das Feld „prefixes“ darf höchstens 1000 Einträge haben.') },
  { name: 'removal naming a number', method: 'DELETE', path: '/storage/v1/object/stems', body: '{"prefixes":["a",2]}', status: 400, answer: storageRefusal('Eintrag 2 von „prefixes“ muss ein Text sein.') },
  { name: 'removal without a body', method: 'DELETE', path: '/storage/v1/object/stems', status: 400, answer: storageRefusal('Der Inhalt der Anfrage muss ein JSON-Objekt sein.') },
];

eachBackend('request bodies', (service) => {
  let token: string;
  before(async () => {
    const { client } = await signedInUser(service(), 'bodies');
    token = (await client.auth.getSession()).data.session!.access_token;
  });

  test('bodies that fail their schema get the area\'s error shape with a German sentence', async () => {
    for (const c of CASES) {
      const headers: Record<string, string> = { ...apiHeaders(service(), token), ...c.headers };
      if (c.body === undefined) delete headers['content-type'];
      const response = await fetch(`${service().url}${c.path}`, { method: c.method, headers, body: c.body });
      const answer = (await response.json()) as Record<string, unknown>;
      assert.equal(response.status, c.status, `${c.name}: ${JSON.stringify(answer)}`);
      const shown = Object.fromEntries(Object.keys(c.answer).map((key) => [key, answer[key]]));
      assert.deepEqual(shown, c.answer, c.name);
    }
  });
});
