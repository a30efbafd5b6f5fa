// The local service's real refusals, as the page's own service client receives them, each
// turned into German by `errorMessage`; and the sign-in form that refuses an address the
// service would refuse before sending it. Port 55421 is the loopback port the window's
// content policy allows for tests.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { createClient, type WebSocketLikeConstructor } from '@supabase/supabase-js';
import type { ServiceClient } from '../service/client';
import { bucket, callProcedure, table } from '../service/contract';
import { launch, openPage, startHarness, type Harness } from '../tests/harness';
import { errorMessage } from './errors';

const PORT = 55421;
const PASSWORD = 'ein-langes-passwort';

interface RunningService {
  url: string;
  stop(): Promise<void>;
}

let service: RunningService;
let anonKey: string;
let serviceRoleKey: string;
let dataDir: string;
let harness: Harness;

beforeAll(async () => {
  // The service's own build (scripts/setup.sh makes it); accounts wait for confirmation, after
  // one failed sign-in an account's next attempt waits a minute, and sign-ups need an invite.
  const modulePath = new URL('../../service/server/dist/service.js', import.meta.url).href;
  const { startService } = (await import(/* @vite-ignore */ modulePath)) as {
    startService(options: object): Promise<RunningService & { ctx: { keys: { anonKey: string; serviceRoleKey: string } } }>;
  };
  dataDir = mkdtempSync(join(tmpdir(), 'lyrafold-errors-'));
  // The page of the sign-in form below calls the service from the harness's origin.
  harness = await startHarness();
  const started = await startService({
    dataDir: join(dataDir, 'data'),
    port: PORT,
    webOrigins: [harness.origin],
    auth: {
      confirmEmail: true,
      signup: 'invite',
      signupAllow: ['erlaubt@example.test', 'zweite@example.test'],
      signInThrottle: { windowMs: 60_000, freeFailures: 1, firstDelayMs: 60_000, maxDelayMs: 60_000, maxWaitMs: 0, freeAccountsPerAddress: 20 },
    },
  });
  service = started;
  ({ anonKey, serviceRoleKey } = started.ctx.keys);
}, 60_000);

afterAll(async () => {
  await harness?.close();
  await service?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

/** A class for the change feed's socket, which these calls never open (Node 20 has none of its own). */
class NoSocket {
  constructor() {
    throw new Error('no change feed in this test');
  }
}

/** A service client with the page's options (`createServiceClient`) but no timed refresh; with a token of its own if given. */
function client(token?: string): ServiceClient {
  return createClient(service.url, anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoSocket as unknown as WebSocketLikeConstructor },
    global: token ? { headers: { Authorization: `Bearer ${token}` } } : {},
  });
}

/** Confirms an account as the band's host does when confirmations are on. */
async function confirm(userId: string): Promise<void> {
  const response = await fetch(`${service.url}/auth/v1/admin/users/${userId}`, {
    method: 'PUT',
    headers: { apikey: serviceRoleKey, authorization: `Bearer ${serviceRoleKey}`, 'content-type': 'application/json' },
    body: JSON.stringify({ email_confirm: true }),
  });
  expect(response.status).toBe(200);
}

/** The text shown for a failed call: its error through `errorMessage`; the call must fail. */
async function shown(call: PromiseLike<{ error: unknown }>): Promise<string> {
  const { error } = await call;
  expect(error).toBeTruthy();
  return errorMessage(error);
}

const INVALID_EMAIL = 'Diese E-Mail-Adresse ist ungültig. Bitte prüfe die Schreibweise, etwa name@beispiel.de.';
const EXPIRED = 'Deine Anmeldung ist abgelaufen. Bitte melde dich erneut an.';

describe('the local service’s refusals in German', () => {
  it('refuses account creation and sign-in as the service answers them', async () => {
    const c = client();
    const cases: [string, () => PromiseLike<{ error: unknown }>, string][] = [
      ['an address without a dotted host', () => c.auth.signUp({ email: 'mia@exam', password: PASSWORD }), INVALID_EMAIL],
      ['a short password', () => c.auth.signUp({ email: 'erlaubt@example.test', password: 'kurz' }), 'Das Passwort ist zu kurz. Es braucht mindestens 6 Zeichen.'],
      ['an empty password', () => c.auth.signUp({ email: 'erlaubt@example.test', password: '' }), 'Bitte gib ein Passwort ein.'],
      ['a password over 72 bytes', () => c.auth.signUp({ email: 'erlaubt@example.test', password: 'ä'.repeat(40) }), 'Das Passwort ist zu lang. Bitte wähle ein kürzeres.'],
      // The band's own service says itself, in German, what a new account needs.
      [
        'a sign-up without an invite',
        () => c.auth.signUp({ email: 'fremd@example.test', password: PASSWORD }),
        'Auf diesem Server kann nur mit einer Einladung ein Konto angelegt werden. Bitte den Einladungslink der Band verwenden.',
      ],
      ['an unknown refresh token', () => c.auth.refreshSession({ refresh_token: 'gibt-es-nicht' }), EXPIRED],
    ];
    for (const [what, call, text] of cases) expect([what, await shown(call())]).toEqual([what, text]);

    // Waiting for confirmation, then a wrong password until the address is locked for a while.
    const created = await c.auth.signUp({ email: 'erlaubt@example.test', password: PASSWORD });
    expect(created.error).toBeNull();
    expect(created.data.session).toBeNull();
    expect(await shown(c.auth.signInWithPassword({ email: 'erlaubt@example.test', password: PASSWORD }))).toBe(
      'Deine E-Mail-Adresse ist noch nicht bestätigt. Bestätige sie oder wende dich an den Gruppenhost.',
    );
  });

  it('refuses a signed-out session, a missing object, an oversized upload and a bad token', async () => {
    const c = client();
    const created = await c.auth.signUp({ email: 'zweite@example.test', password: PASSWORD });
    await confirm(created.data.user!.id);
    const signedIn = await c.auth.signInWithPassword({ email: 'zweite@example.test', password: PASSWORD });
    expect(signedIn.error).toBeNull();
    const { access_token: accessToken, user } = signedIn.data.session!;

    // A band with a song registered at 10 bytes: 11 bytes are too large, another path is missing.
    const band = await table(c, 'groups').insert({ name: 'Fehlerband', owner_id: user.id }).select('id').single();
    expect(band.error).toBeNull();
    const song = await callProcedure(c, 'register_song', {
      p_group: (band.data as { id: string }).id, p_title: 'Lied', p_artist: 'Band', p_extension: 'mp3', p_size: 10,
      p_digest: '0'.repeat(64), p_language: 'de',
    });
    expect(song.error).toBeNull();
    const { original_path: path } = song.data!;
    expect(await shown(bucket(c, 'songs').upload(path, new Uint8Array(11), { contentType: 'audio/mpeg' }))).toBe(
      'Die Datei ist zu groß für diesen Server.',
    );
    expect(await shown(bucket(c, 'songs').download(path + '.fehlt'))).toBe('Die Datei wurde auf dem Server nicht gefunden.');

    // The session ended elsewhere (signed out everywhere): its token is refused by every part.
    const other = client();
    await other.auth.signInWithPassword({ email: 'zweite@example.test', password: PASSWORD });
    expect((await other.auth.signOut({ scope: 'global' })).error).toBeNull();
    expect(await shown(c.auth.getUser(accessToken))).toBe(EXPIRED);

    const forged = client('kein.gueltiges.token');
    expect(await shown(forged.from('songs').select('id'))).toBe(EXPIRED);
    expect(await shown(forged.storage.from('songs').download(path))).toBe(EXPIRED);
  });

  // Last: failed sign-ins make the account's next attempt wait.
  it('holds an account back after wrong passwords', async () => {
    const c = client();
    for (let i = 0; i < 2; i++) {
      expect(await shown(c.auth.signInWithPassword({ email: 'zweite@example.test', password: 'falsch' }))).toBe(
        'E-Mail oder Passwort stimmen nicht. Bitte prüfe beide Angaben.',
      );
    }
    expect(await shown(c.auth.signInWithPassword({ email: 'zweite@example.test', password: PASSWORD }))).toBe(
      'Zu viele Versuche. Bitte warte kurz und versuche es erneut.',
    );
  });
});

describe('the sign-in form', () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
  });

  it('refuses an address without a dotted host before sending, in German, and sends once it is fixed', async () => {
    const opened = await openPage(browser, harness, { desktop: true, defaultService: service.url });
    const { page, context } = opened;
    await context.route((url) => url.origin === service.url, (route) => route.continue());
    await page.goto(harness.origin + '/');
    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    const email = page.getByLabel('E-Mail');
    await email.fill('mia@exam');
    await page.getByLabel('Passwort').fill('kurz');
    await page.getByRole('button', { name: 'Konto erstellen', exact: true }).click();
    // The browser's own check of the password's length comes first, worded in German.
    expect(await page.getByLabel('Passwort').evaluate((input: HTMLInputElement) => input.validationMessage)).toBe(
      'Das Passwort ist zu kurz. Es braucht mindestens 12 Zeichen.',
    );
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen', exact: true }).click();
    await expect.poll(() => email.evaluate((input: HTMLInputElement) => input.validationMessage)).toBe(INVALID_EMAIL);
    expect(opened.requests.filter((url) => url.startsWith(service.url + '/auth/v1/signup'))).toEqual([]);

    // Corrected, the address goes to the service, whose German refusal (no invite) is shown.
    await email.fill('mia@example.test');
    await page.getByRole('button', { name: 'Konto erstellen', exact: true }).click();
    await page.getByRole('alert').getByText('Auf diesem Server kann nur mit einer Einladung ein Konto angelegt werden.', { exact: false }).waitFor();
    expect(opened.requests.filter((url) => url.startsWith(service.url + '/auth/v1/signup'))).toHaveLength(1);
    expect(await opened.violations()).toEqual([]);
    await context.close();
  }, 90_000);
});
