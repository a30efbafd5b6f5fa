// Joining a band on its own service by the invite link alone: two real local services on the
// two loopback ports the content policy allows, the page connected to the one ("current"),
// the band living on the other (which makes accounts only with an invitation).
import { createServer } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';
import { OTHER_SERVICE_PORT, startLocalService, type LocalService } from './localService';
import { PASSWORD, ServiceApi } from './serviceApi';
import { foundBand, WAIT } from './liveBand';

const BAND = 'Die Küchen-Chöre';
/** Accounts the band's service lets in without an invitation (the founder, and one old member). */
const FOUNDER = 'gruenderin';
const REGULAR = 'stammgast';

let browser: Browser;
let harness: Harness;
let current: LocalService;
let band: LocalService;
let bandApi: ServiceApi;
let founderToken: string;
let bandId: string;
/** A loopback port nothing listens on. */
let closedPort: number;
let pages: OpenedPage[] = [];

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

beforeAll(async () => {
  closedPort = await freePort();
  // The services answer the page only at the harness's origin.
  harness = await startHarness();
  [current, band, browser] = await Promise.all([
    startLocalService({ webOrigins: [harness.origin] }),
    startLocalService({
      port: OTHER_SERVICE_PORT,
      webOrigins: [harness.origin],
      args: ['--signup', 'invite', '--signup-allow', `${FOUNDER}@example.test,${REGULAR}@example.test`],
    }),
    launch(),
  ]);
  bandApi = new ServiceApi(band);
  const founder = await bandApi.signUp(FOUNDER);
  await bandApi.signUp(REGULAR);
  founderToken = founder.token;
  const [row] = await bandApi.insert<{ id: string }>(founderToken, 'groups', { name: BAND, owner_id: founder.id });
  bandId = row!.id;
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  await Promise.all([current?.stop(), band?.stop()]);
});

afterEach(async () => {
  for (const o of pages) {
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  }
  pages = [];
});

/** A fresh invite link of the band's service (it replaces the previous one). */
async function invite(): Promise<string> {
  const token = await bandApi.rpc<string>(founderToken, 'create_group_invite', { p_group: bandId });
  return `${band.url}/#invite=${token}`;
}

/** A newcomer's page, connected to the current service, signed out. */
async function newcomer(allow: string[] = []): Promise<OpenedPage> {
  const o = await openPage(browser, harness, { stored: { url: current.url, key: current.anonKey }, allow: [current.url, band.url, ...allow] });
  pages.push(o);
  await o.page.goto(harness.origin + '/');
  await o.page.getByLabel('E-Mail').waitFor();
  return o;
}

const stored = (page: Page) => page.evaluate(() => localStorage.getItem('lyrafold.server'));

async function pasteOnPanel(page: Page, link: string): Promise<void> {
  await page.getByLabel('Einladungslink').fill(link);
  await page.getByRole('button', { name: 'Link öffnen' }).click();
}

const dialog = (page: Page) => page.getByRole('dialog', { name: 'Mit dem Dienst der Band verbinden?' });

const selectedBand = (page: Page) => page.getByLabel('Deine Band').locator('option:checked').textContent();

describe('joining by an invite link of another service', () => {
  it('asks first, keeps everything on cancel, then connects, signs up with the invitation and joins', async () => {
    const link = await invite();
    const { page, requests } = await newcomer();
    const before = await stored(page);

    await pasteOnPanel(page, link);
    await dialog(page).getByText(band.url, { exact: true }).waitFor();
    expect(requests.filter((r) => r.startsWith(band.url))).toEqual([`${band.url}/app-config.json`]);
    await dialog(page).getByRole('button', { name: 'Abbrechen' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    expect(await stored(page)).toBe(before);
    await page.getByRole('heading', { name: 'Schön, dass du mitsingst.' }).waitFor();

    await pasteOnPanel(page, link);
    await dialog(page).getByRole('button', { name: 'Verbinden' }).click();
    await page.getByText('Mit dem Server der Band verbunden. Erstelle jetzt dein Konto oder melde dich an.').waitFor();
    // Stored as a service the user chose: it is used again at the next start.
    expect(JSON.parse((await stored(page))!)).toEqual({ url: band.url, key: band.anonKey });
    await page.getByRole('status').getByText(`Einladung in eine Band auf ${new URL(band.url).host}. Nach der Anmeldung bist du dabei.`).waitFor();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();

    const email = `neu-${Date.now()}@example.test`;
    await page.getByLabel('E-Mail').fill(email);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await page.getByText('Willkommen in der Band!').waitFor(WAIT);
    await expect.poll(() => selectedBand(page), WAIT).toBe(BAND);
    const token = await bandApi.signIn(email, PASSWORD);
    expect(await bandApi.rows<{ id: string }>(token, 'groups', 'select=id')).toEqual([{ id: bandId }]);
    // The account lives on the band's service only.
    await expect(current.signIn(email, PASSWORD)).rejects.toThrow(/400/);
  });

  it('takes a link pasted in the library of a signed-in member: signs out, signs in at the band, joins', async () => {
    const link = await invite();
    const { page } = await newcomer();
    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByLabel('E-Mail').fill(`ben-${Date.now()}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await page.getByText('Deine Bands werden geladen …').waitFor({ state: 'detached' });
    await page.getByLabel('Einladung', { exact: true }).fill(link);
    await page.getByRole('button', { name: 'Gruppe beitreten' }).click();
    await dialog(page).getByRole('button', { name: 'Verbinden' }).click();

    await page.getByRole('button', { name: 'Schon dabei? Anmelden' }).click();
    await page.getByLabel('E-Mail').fill(`${REGULAR}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
    await expect.poll(() => selectedBand(page), WAIT).toBe(BAND);
    await page.getByText(`${REGULAR}@example.test`).waitFor();
  });

  it('offers the band\'s service for a session link pasted on the sessions page; cancelling keeps the member signed in', async () => {
    const { page } = await newcomer();
    await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
    await page.getByLabel('E-Mail').fill(`lea-${Date.now()}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await foundBand(page, 'Hausprobe');
    await page.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('button', { name: 'Sessions' }).click();
    await page.getByLabel('Session-Link').fill(`${band.url}/#session=3f2b8c1a-9d4e-4f6a-8b7c-1e2d3f4a5b6c`);
    await page.getByRole('button', { name: 'Session öffnen' }).click();
    await dialog(page).getByText('Die Session gehört zu einem anderen Server.', { exact: false }).waitFor();
    await dialog(page).getByRole('button', { name: 'Abbrechen' }).click();
    await dialog(page).waitFor({ state: 'detached' });
    expect(JSON.parse((await stored(page))!)).toEqual({ url: current.url, key: current.anonKey });
    await page.getByRole('heading', { name: 'Die Bühne gehört euch.' }).waitFor();
  });

  it('joins by a link of the current service without asking', async () => {
    const api = new ServiceApi(current);
    const owner = await api.signUp(`chor-${Date.now()}`);
    const [row] = await api.insert<{ id: string }>(owner.token, 'groups', { name: 'Hausband', owner_id: owner.id });
    const token = await api.rpc<string>(owner.token, 'create_group_invite', { p_group: row!.id });
    const { page } = await newcomer();
    await pasteOnPanel(page, `${current.url}/#invite=${token}`);
    await page.getByRole('status').getByText(/^Einladung in eine Band auf 127\.0\.0\.1:55421\./).waitFor();
    expect(await dialog(page).count()).toBe(0);
    await page.getByLabel('E-Mail').fill(`haus-${Date.now()}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await expect.poll(() => selectedBand(page), WAIT).toBe('Hausband');
  });
});

describe('refusals', () => {
  it('refuses an address that is not allowed, does not answer or is no Lyrafold service, and changes nothing', async () => {
    const unreachable = `https://127.0.0.1:${closedPort}`;
    const o = await newcomer([unreachable, 'http://localhost:54321']);
    const { page } = o;
    const before = await stored(page);
    const token = (await invite()).slice(-36);
    const cases: [string, string][] = [
      [`http://band.example.org/#invite=${token}`, 'Dieser Link taugt nicht als Serveradresse. Erlaubt sind nur HTTPS-Adressen ohne Pfad (auf diesem Rechner auch HTTP).'],
      [`${unreachable}/#invite=${token}`, `Der Server ${unreachable} ist nicht erreichbar. Bitte den Link prüfen und später erneut versuchen.`],
      // The page's own host answers, but with no configuration document.
      [`${harness.origin}/#invite=${token}`, `Unter ${harness.origin} läuft kein Lyrafold-Dienst. Bitte den Link prüfen.`],
      // The band's service under another name: its document names 127.0.0.1, not this address.
      [`http://localhost:54321/#invite=${token}`, 'Unter http://localhost:54321 läuft kein Lyrafold-Dienst. Bitte den Link prüfen.'],
      [`${band.url}/#band=${token}`, 'Bitte einen vollständigen Einladungs- oder Session-Link einfügen.'],
    ];
    for (const [link, text] of cases) {
      await pasteOnPanel(page, link);
      await page.getByRole('alert').getByText(text, { exact: true }).waitFor();
      expect(await dialog(page).count()).toBe(0);
      expect(await stored(page)).toBe(before);
    }
    expect(o.requests.filter((r) => r.includes('band.example.org'))).toEqual([]);
  });

  it('refuses a replaced invitation at sign-up and at joining, with the service\'s words', async () => {
    const old = await invite();
    await invite();
    const { page } = await newcomer();
    await pasteOnPanel(page, old);
    await dialog(page).getByRole('button', { name: 'Verbinden' }).click();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();

    // A new account: the band's service refuses it, the page stays signed out.
    await page.getByLabel('E-Mail').fill(`spaet-${Date.now()}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await page.getByRole('alert').getByText(/Einladung/).waitFor();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();

    // An existing account signs in, and the join is refused.
    await page.getByRole('button', { name: 'Schon dabei? Anmelden' }).click();
    await page.getByLabel('E-Mail').fill(`${REGULAR}@example.test`);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
    await page.getByRole('alert').getByText('Diese Einladung ist ungültig oder abgelaufen.', { exact: true }).waitFor(WAIT);
  });
});
