// The library page against the real local service, in Chromium, with two users.
import { closeSync, openSync, ftruncateSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, startHarness, type Harness, type OpenedPage } from '../tests/harness';
import { startLocalService, type LocalService } from '../tests/localService';

let browser: Browser;
let harness: Harness;
let service: LocalService;
let files: string;
let opened: OpenedPage[] = [];
let accounts = 0;

beforeAll(async () => {
  [harness, service, browser] = await Promise.all([startHarness(), startLocalService(), launch()]);
  files = mkdtempSync(join(tmpdir(), 'lyrafold-ui-files-'));
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  await service?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

afterEach(async () => {
  for (const o of opened) {
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  }
  opened = [];
});

interface Member {
  o: OpenedPage;
  page: Page;
  email: string;
  password: string;
}

/** A new account made through the sign-in panel; the page ends on the library. */
async function newMember(name: string): Promise<Member> {
  const o = await openPage(browser, harness, { stored: { url: service.url, key: service.anonKey }, allow: [service.url] });
  opened.push(o);
  const { page } = o;
  await page.goto(harness.origin + '/');
  const email = `${name}-${++accounts}@example.test`;
  const password = 'ein-langes-passwort';
  await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
  await page.getByLabel('E-Mail').fill(email);
  await page.getByLabel('Passwort').fill(password);
  await page.getByRole('button', { name: 'Konto erstellen' }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
  await page.getByRole('region', { name: 'Songbibliothek' }).waitFor();
  return { o, page, email, password };
}

async function foundBand(page: Page, name: string): Promise<void> {
  // The fold-out opens by itself once the band list has loaded empty.
  await page.getByText('Deine Bands werden geladen …').waitFor({ state: 'detached' });
  const fold = page.locator('details.fold-out');
  if ((await fold.getAttribute('open')) === null) await page.getByText('Gruppe erstellen oder beitreten').click();
  await page.getByLabel('Neue Band').fill(name);
  await page.getByRole('button', { name: 'Gruppe erstellen' }).click();
  await expect.poll(() => page.getByLabel('Deine Band').locator('option:checked').textContent()).toBe(name);
}


const rpcCalls = (o: OpenedPage, name: string) => o.requests.filter((r) => r.includes(`/rest/v1/rpc/${name}`));

describe('bands and invites', () => {
  it('founds a band, invites a second member by link; only the owner may invite', async () => {
    const owner = await newMember('mia');
    await owner.page.getByText('Zusammen klingt’s besser.').waitFor();
    await owner.page.getByText('Erstelle eine Band oder tritt mit einer Einladung bei.').waitFor();
    await foundBand(owner.page, 'Die Küchen-Chöre');
    await owner.page.getByText('Eure Setlist 0').waitFor();
    await owner.page.getByText('Der erste Song gehört euch.').waitFor();

    await owner.page.getByRole('button', { name: 'Freunde einladen' }).click();
    const linkField = owner.page.getByLabel('Einladungslink – 7 Tage gültig, ersetzt den vorherigen');
    await linkField.waitFor();
    const link = await linkField.inputValue();
    expect(link).toMatch(new RegExp(`^${service.url}/#invite=[0-9a-f-]{36}$`));

    const guest = await newMember('ben');
    // A pasted text that is no invitation is refused before any call.
    await guest.page.getByLabel('Einladung').fill(`${service.url}/#session=${link.slice(-36)}`);
    await guest.page.getByRole('button', { name: 'Gruppe beitreten' }).click();
    await guest.page.getByRole('alert').getByText('Bitte einen gültigen Einladungslink oder Code eingeben.', { exact: true }).waitFor();
    expect(rpcCalls(guest.o, 'join_group')).toEqual([]);

    await guest.page.getByLabel('Einladung').fill(link);
    await guest.page.getByRole('button', { name: 'Gruppe beitreten' }).click();
    await expect.poll(() => guest.page.getByLabel('Deine Band').locator('option:checked').textContent()).toBe('Die Küchen-Chöre');
    await guest.page.getByText('Eure Setlist 0').waitFor();
    expect(await guest.page.getByRole('button', { name: 'Freunde einladen' }).count()).toBe(0);
    expect(await owner.page.getByRole('button', { name: 'Freunde einladen' }).count()).toBe(1);
  });
});

describe('song files', () => {
  it('refuses a wrong type, an empty file, a file over 250 MiB and overlong lyrics before any request', async () => {
    const member = await newMember('lea');
    await foundBand(member.page, 'Probe');
    const { page } = member;
    const sparse = join(files, 'gross.wav');
    const fd = openSync(sparse, 'w');
    ftruncateSync(fd, 262_144_001);
    closeSync(fd);
    writeFileSync(join(files, 'notizen.txt'), 'la la la');
    writeFileSync(join(files, 'leer.mp3'), '');
    writeFileSync(join(files, 'ok.mp3'), 'ID3');

    const attempt = async (file: string, text: string, lyrics = '') => {
      await page.getByLabel('Audiodatei').setInputFiles(join(files, file));
      await page.getByLabel('Songtext').fill(lyrics);
      await page.getByRole('button', { name: 'Song hochladen' }).click();
      await page.getByRole('alert').getByText(text, { exact: true }).waitFor();
    };
    await attempt('notizen.txt', 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.');
    await attempt('leer.mp3', 'Bitte eine Audiodatei auswählen.');
    await attempt('gross.wav', 'Bitte MP3, FLAC, M4A oder WAV bis 250 MB auswählen.');
    await attempt('ok.mp3', 'Der Songtext darf höchstens 20.000 Zeichen lang sein.', 'a'.repeat(20_001));
    expect(member.o.requests.filter((r) => r.includes('/rpc/') || r.includes('/storage/'))).toEqual([]);
  });
});

describe('loading', () => {
  it('never shows the songs of a band that is no longer selected', { timeout: 60_000 }, async () => {
    const member = await newMember('ida');
    const { page, o } = member;
    await foundBand(page, 'Erste');
    await foundBand(page, 'Zweite');
    const token = await service.signIn(member.email, member.password);
    const bands = await service.rest<{ id: string; name: string }[]>(token, '/groups?select=id,name');
    const idOf = (name: string) => bands.find((b) => b.name === name)!.id;
    for (const [band, title, digit] of [['Erste', 'Nur in Erste', 'a'], ['Zweite', 'Nur in Zweite', 'b']] as const) {
      await service.rest(token, '/rpc/register_song', {
        p_group: idOf(band), p_title: title, p_artist: '', p_extension: 'mp3', p_size: 10, p_digest: digit.repeat(64), p_language: 'de',
      });
    }
    // The first band's song list is held back until the second band is shown.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await o.context.route(
      (url) => url.pathname === '/rest/v1/songs' && url.search.includes(idOf('Erste')),
      async (route) => {
        await held;
        await route.continue();
      },
    );
    await page.getByLabel('Deine Band').selectOption({ label: 'Erste' });
    await page.getByLabel('Deine Band').selectOption({ label: 'Zweite' });
    await page.getByText('Nur in Zweite').waitFor();
    release();
    await page.getByRole('button', { name: 'Bibliothek aktualisieren' }).click();
    await page.getByText('Eure Setlist 1').waitFor();
    await page.waitForTimeout(300);
    expect(await page.getByText('Nur in Erste').count()).toBe(0);
    // A song registered without its upload shows as open, with the uploader's discard button.
    const row = page.getByRole('listitem', { name: 'Nur in Zweite' });
    await row.getByText('Upload noch offen').waitFor();
    await row.getByRole('button', { name: 'Upload verwerfen' }).waitFor();
    expect(await row.getByRole('button', { name: 'Zusammen singen' }).count()).toBe(0);
  });
});
