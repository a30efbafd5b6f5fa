// Who may make an account: by invite (with the allow-list beside it) on both databases, and by
// allow-list only. Refusals answer as a hosted project with sign-ups off does.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { RunningService } from '../service.js';
import { BACKENDS } from '../testing/backends.js';
import { closeClients, must, track } from '../testing/band.js';
import { pageClient, startPostgres, startTestService, type PgServer } from '../testing/services.js';

const PASSWORD = 'correct horse battery';

function signUp(service: RunningService, email: string, invite?: unknown) {
  const client = track(pageClient(service.url, service.ctx.keys.anonKey));
  return client.auth.signUp({ email, password: PASSWORD, options: invite === undefined ? {} : { data: { invite } } }).then((result) => ({ ...result, client }));
}

/** A band founded by `email` (who must be allowed), with its invite token. */
async function bandWithInvite(service: RunningService, email: string): Promise<{ group: string; token: string }> {
  const { client, error } = await signUp(service, email);
  assert.equal(error, null);
  const group = (await must(client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>())).id;
  return { group, token: await must(client.rpc('create_group_invite', { p_group: group })) as string };
}

for (const backend of BACKENDS) {
  describe(`sign-up by invite (${backend})`, () => {
    let service: RunningService;
    let pg: PgServer | undefined;
    let band: { group: string; token: string };
    before(async () => {
      if (backend === 'pg') pg = await startPostgres();
      service = await startTestService({ databaseUrl: pg?.url, auth: { signup: 'invite', signupAllow: ['erste@example.org'] } });
      // The allow-listed first member needs no invite (any case of the address).
      band = await bandWithInvite(service, 'Erste@Example.org');
    });
    after(async () => {
      await closeClients();
      await service.stop();
      await pg?.stop();
    });

    test('a valid invite makes the account, which then joins the band', async () => {
      const { data, error, client } = await signUp(service, 'freundin@example.org', band.token.toUpperCase());
      assert.equal(error, null);
      assert.ok(data.session, 'signed in at once');
      assert.equal(await must(client.rpc('join_group', { p_token: band.token })), band.group);
    });

    test('without a valid invite the account is refused, as a hosted project with sign-ups off', async () => {
      // A second band's invite, run out.
      const { client } = await signUp(service, 'dritte@example.org', band.token);
      const other = await must(client.from('groups').insert({ name: 'Zweite' }).select('id').single<{ id: string }>());
      const old = await must(client.rpc('create_group_invite', { p_group: other.id })) as string;
      await service.ctx.db.transaction(null, (tx) => tx.query("update public.group_invites set expires_at = now() - interval '1 second' where token = $1", [old]));

      const cases: [string, unknown, RegExp][] = [
        ['no invite', undefined, /nur mit einer Einladung/],
        ['an empty invite', '', /nur mit einer Einladung/],
        ['an expired invite', old, /ungültig oder abgelaufen/],
        ['an unknown token', crypto.randomUUID(), /ungültig oder abgelaufen/],
        ['a token that is no UUID', "x' or 1=1 --", /ungültig oder abgelaufen/],
        ['a token of the wrong type', { token: band.token }, /ungültig oder abgelaufen/],
      ];
      for (const [name, invite, message] of cases) {
        const { data, error } = await signUp(service, `abgelehnt-${name.replaceAll(' ', '-')}@example.org`, invite);
        assert.equal(data.user, null, name);
        assert.equal(error?.status, 422, name);
        assert.equal(error?.code, 'signup_disabled', name);
        assert.match(error?.message ?? '', message, name);
      }
      // Clients that name no API version get the legacy shape.
      const raw = await fetch(`${service.url}/auth/v1/signup`, {
        method: 'POST', headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json' },
        body: JSON.stringify({ email: 'roh@example.org', password: PASSWORD }),
      });
      assert.equal(raw.status, 422);
      assert.deepEqual(Object.keys(await raw.json()).sort(), ['code', 'error_code', 'msg']);
      const { rows } = await service.ctx.db.transaction(null, (tx) => tx.query("select 1 from auth.users where email like 'abgelehnt-%' or email = 'roh@example.org'"));
      assert.equal(rows.length, 0, 'no refused account exists');
    });
  });
}

describe('sign-up by allow-list only', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ auth: { signup: 'allowlist', signupAllow: ['erste@example.org', 'zweite@example.org'] } });
  });
  after(async () => {
    await closeClients();
    await service.stop();
  });

  test('listed addresses make accounts; others are refused even with a valid invite', async () => {
    const band = await bandWithInvite(service, 'erste@example.org');
    assert.equal((await signUp(service, ' ZWEITE@example.org ')).error, null);
    const refused = await signUp(service, 'gast@example.org', band.token);
    assert.equal(refused.error?.code, 'signup_disabled');
    assert.match(refused.error?.message ?? '', /nicht für neue Konten freigegeben/);
  });
});
