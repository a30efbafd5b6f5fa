// Accounts and tokens against the running service: an ended sign-in session's tokens are refused
// by every area and its change-feed channels close (also after a restart), guessing is slowed
// per account without blocking other members at the same address, and sign-ups are throttled
// per address and take lookalike addresses as one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { hash } from '@node-rs/argon2';
import type { SupabaseClient } from '@supabase/supabase-js';
import type { RunningService } from '../service.js';
import { apiHeaders, BACKENDS } from '../testing/backends.js';
import { closeClients, track } from '../testing/band.js';
import { watch } from '../testing/channels.js';
import { pageClient, startPostgres, startTestService, type PgServer } from '../testing/services.js';

const PASSWORD = 'correct horse battery';

let counter = 0;
async function newAccount(service: RunningService, name: string): Promise<string> {
  const email = `${name}-${process.pid}-${++counter}@example.test`;
  const { error } = await pageClient(service.url, service.ctx.keys.anonKey).auth.signUp({ email, password: PASSWORD });
  assert.equal(error, null);
  return email;
}

async function signIn(service: RunningService, email: string): Promise<{ client: SupabaseClient; token: string; refresh: string }> {
  const client = track(pageClient(service.url, service.ctx.keys.anonKey));
  const { data, error } = await client.auth.signInWithPassword({ email, password: PASSWORD });
  assert.equal(error, null);
  return { client, token: data.session!.access_token, refresh: data.session!.refresh_token };
}

/** What a read and a write through the REST area, a download and the user read answer: statuses, the download's error code. */
async function answers(service: RunningService, token: string): Promise<unknown[]> {
  const headers = apiHeaders(service, token);
  const status = async (call: Promise<Response>) => (await call).status;
  return Promise.all([
    status(fetch(`${service.url}/rest/v1/groups?select=id`, { headers })),
    status(fetch(`${service.url}/rest/v1/groups`, { method: 'POST', headers, body: JSON.stringify({ name: 'Nachher' }) })),
    fetch(`${service.url}/storage/v1/object/songs/fehlt/fehlt.wav`, { headers }).then(async (response) => (await response.json()).code),
    status(fetch(`${service.url}/auth/v1/user`, { headers })),
  ]);
}

const ALIVE = [200, 201, 'NoSuchKey', 200];
const REFUSED = [401, 401, 'InvalidJWT', 403];

for (const backend of BACKENDS) {
  describe(`ended sign-in sessions (${backend})`, () => {
    let service: RunningService & { dataDir: string };
    let pg: PgServer | undefined;
    before(async () => {
      if (backend === 'pg') pg = await startPostgres();
      service = await startTestService({ databaseUrl: pg?.url });
    });
    after(async () => {
      await closeClients();
      await service.stop();
      await pg?.stop();
    });

    test('sign-out and a copied refresh token end the session everywhere at once, also after a restart', async () => {
      // How the session ends (answering the victim's token then, if it changed); whether the
      // victim's second session (`kept`) lives on.
      type Ending = (victim: { client: SupabaseClient; refresh: string }, kept: { client: SupabaseClient }) => Promise<unknown>;
      const endings: [string, Ending, boolean][] = [
        ['sign-out here', (victim) => victim.client.auth.signOut({ scope: 'local' }), true],
        ['sign-out everywhere from elsewhere', (_victim, kept) => kept.client.auth.signOut({ scope: 'global' }), false],
        ['sign-out of the others', (_victim, kept) => kept.client.auth.signOut({ scope: 'others' }), true],
        ['a used refresh token replayed', async (victim) => {
          const first = victim.refresh;
          assert.equal((await victim.client.auth.refreshSession()).error, null);
          const replay = await pageClient(service.url, service.ctx.keys.anonKey).auth.refreshSession({ refresh_token: first });
          assert.equal(replay.error?.code, 'refresh_token_already_used');
          return (await victim.client.auth.getSession()).data.session!.access_token;
        }, true],
      ];
      const ended: string[] = [];
      const alive: string[] = [];
      for (const [name, end, keeps] of endings) {
        const email = await newAccount(service, 'ende');
        const victim = await signIn(service, email);
        const kept = await signIn(service, email);
        const group = (await victim.client.from('groups').insert({ name: 'Band' }).select('id').single<{ id: string }>()).data!.id;
        const feed = watch(victim.client, `library-${group}`, [{ table: 'songs', filter: `group_id=eq.${group}` }]);
        await feed.status('SUBSCRIBED');
        assert.deepEqual(await answers(service, victim.token), ALIVE, name);
        const changed = await end(victim, kept);
        const token = typeof changed === 'string' ? changed : victim.token;
        assert.deepEqual(await answers(service, token), REFUSED, name);
        await feed.status('CLOSED');
        assert.deepEqual(feed.system, ['ok', 'error'], `${name}: the channel is told and closed`);
        const keptToken = (await kept.client.auth.getSession()).data.session?.access_token;
        if (keeps) {
          assert.deepEqual(await answers(service, keptToken!), ALIVE, `${name}: the other session lives on`);
          alive.push(keptToken!);
        }
        ended.push(token);
      }

      // The database decides: after a restart the ended sessions stay ended.
      await service.stop();
      service = await startTestService({ databaseUrl: pg?.url, dataDir: service.dataDir });
      for (const token of ended) assert.deepEqual(await answers(service, token), REFUSED);
      for (const token of alive) assert.deepEqual(await answers(service, token), ALIVE);
    });

    test('the keys and tokens that name no session keep working', async () => {
      const worker = await fetch(`${service.url}/rest/v1/groups?select=id`, { headers: apiHeaders(service, service.ctx.keys.serviceRoleKey) });
      assert.equal(worker.status, 200);
      const page = track(pageClient(service.url, service.ctx.keys.anonKey));
      const email = await newAccount(service, 'seite');
      assert.equal((await page.auth.signInWithPassword({ email, password: PASSWORD })).error, null);
      // The page refreshes its session and goes on with the new token.
      assert.equal((await page.auth.refreshSession()).error, null);
      assert.equal((await page.from('groups').select('id')).error, null);
    });
  });
}

describe('sign-in throttle', () => {
  let service: RunningService;
  before(async () => {
    // Two free failures per account, then one attempt a minute; nothing is held for its turn.
    service = await startTestService({
      auth: { signInThrottle: { windowMs: 600_000, freeFailures: 2, firstDelayMs: 60_000, maxDelayMs: 60_000, maxWaitMs: 0, freeAccountsPerAddress: 3 } },
    });
  });
  after(() => service.stop());

  const attempt = (email: string, password: string, from = '198.51.100.7') =>
    fetch(`${service.url}/auth/v1/token?grant_type=password`, {
      method: 'POST',
      headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json', 'x-forwarded-for': from },
      body: JSON.stringify({ email, password }),
    });

  test('parallel guesses are counted one by one; another account at the same address still signs in', async () => {
    const target = await newAccount(service, 'ziel');
    const bystander = await newAccount(service, 'nachbar');
    const guesses = await Promise.all(Array.from({ length: 20 }, (_, i) => attempt(target, `guess ${i}`)));
    const statuses = guesses.map((response) => response.status).sort();
    // Two free failures and the third that earns the first wait; the other 17 are told to wait.
    assert.deepEqual([statuses.filter((s) => s === 400).length, statuses.filter((s) => s === 429).length], [3, 17]);
    const refused = guesses.find((response) => response.status === 429)!;
    assert.ok(Number(refused.headers.get('retry-after')) > 50, 'the wait is named');
    assert.equal((await refused.json()).error_code, 'over_request_rate_limit');

    // Same address, another account, right password: answered at once.
    assert.equal((await attempt(bystander, PASSWORD)).status, 200);
    // The attacked account itself backs off (its owner too), from any address.
    assert.equal((await attempt(target, PASSWORD, '203.0.113.9')).status, 429);
  });

  test('an address trying many accounts is slowed for new ones, not for those it already tried', async () => {
    const accounts = await Promise.all([1, 2, 3, 4, 5].map(() => newAccount(service, 'streu')));
    const from = '192.0.2.44';
    // Three accounts free; the fourth different account earns the wait, the fifth waits.
    const statuses: number[] = [];
    for (const email of accounts) statuses.push((await attempt(email, 'wrong', from)).status);
    assert.deepEqual(statuses, [400, 400, 400, 400, 429]);
    assert.equal((await attempt(accounts[0]!, PASSWORD, from)).status, 200);
  });
});

describe('sign-up', () => {
  let service: RunningService;
  before(async () => {
    service = await startTestService({ auth: { signupsPerHour: 3 } });
  });
  after(() => service.stop());

  const signUp = (email: string, from: string, password = PASSWORD) =>
    fetch(`${service.url}/auth/v1/signup`, {
      method: 'POST',
      headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json', 'x-forwarded-for': from },
      body: JSON.stringify({ email, password }),
    });

  test('one address makes a few accounts an hour; other addresses are not affected', async () => {
    const made = await Promise.all([1, 2, 3, 4, 5].map((i) => signUp(`flut-${i}@example.test`, '198.51.100.20')));
    const statuses = made.map((response) => response.status).sort();
    assert.deepEqual(statuses, [200, 200, 200, 429, 429]);
    const refused = made.find((response) => response.status === 429)!;
    assert.equal((await refused.json()).error_code, 'over_request_rate_limit');
    assert.ok(Number(refused.headers.get('retry-after')) > 600, 'the next account in 20 minutes');
    assert.equal((await signUp('anders@example.test', '198.51.100.21')).status, 200);
  });

  test('lookalike spellings of an address are one account', async () => {
    const from = '198.51.100.30';
    const first = await signUp('Zoë@Example.org', from);
    assert.equal(first.status, 200);
    const { user } = (await first.json()) as { user: { id: string; email: string } };
    assert.equal(user.email, 'zoë@example.org');
    const lookalikes = [
      'zoe\u0308@example.org', // decomposed ë
      'zoë@example.org.', // trailing dot
      'zo\u200bë@exa\u200dmple.org', // zero-width space and joiner
      'ｚｏë@example.org', // full-width letters
    ];
    for (const email of lookalikes) {
      const again = await signUp(email, `198.51.100.${31 + lookalikes.indexOf(email)}`, 'another password');
      assert.equal(again.status, 422, email);
      assert.equal((await again.json()).error_code, 'user_already_exists', email);
      const signedIn = await fetch(`${service.url}/auth/v1/token?grant_type=password`, {
        method: 'POST', headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json' },
        body: JSON.stringify({ email, password: PASSWORD }),
      });
      assert.equal(signedIn.status, 200, email);
      assert.equal((await signedIn.json()).user.id, user.id, email);
    }
    const { rows } = await service.ctx.db.transaction(null, (tx) => tx.query("select email from auth.users where email like 'z%'"));
    assert.deepEqual(rows, [{ email: 'zoë@example.org' }]);
  });

  test('an account stored before in another spelling still signs in as typed then', async () => {
    const typed = 'rene\u0301@example.org';
    const id = crypto.randomUUID();
    const passwordHash = await hash(PASSWORD);
    await service.ctx.db.transaction(null, async (tx) => {
      await tx.query('insert into auth.users (id, email) values ($1, $2)', [id, typed]);
      await tx.query('insert into local_auth.accounts (user_id, email, password_hash, email_confirmed_at) values ($1, $2, $3, now())', [id, typed, passwordHash]);
    });
    const signedIn = await fetch(`${service.url}/auth/v1/token?grant_type=password`, {
      method: 'POST', headers: { apikey: service.ctx.keys.anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email: ' Rene\u0301@example.org ', password: PASSWORD }),
    });
    assert.equal(signedIn.status, 200);
    assert.equal((await signedIn.json()).user.id, id);
  });
});
