// The library page against the real local service, in Chromium, with two users.
import { closeSync, openSync, ftruncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page, Route } from 'playwright-core';
import type { OpenedPage } from '../tests/harness';
import { lyricsPath } from './library';
import {
  bandId, claimSongJob, foundBand, inviteLink, joinBand, liveSuite, sha256, WAIT, signInAgain, uploadedSong, wav,
} from '../tests/liveBand';

const suite = liveSuite();

/** Waits until the connection text beside the band matches. */
const liveText = (page: Page, text: RegExp | string) =>
  expect.poll(() => page.locator('.group-bar .live-state').textContent(), WAIT).toMatch(text);

/** Stops the page's timers (the clock must be installed); requests, sockets and rendering go on.
 * The pause lies a little ahead of the page's clock, which keeps running while the call travels
 * (a pause in its past is refused). */
async function pauseClock(page: Page): Promise<void> {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
}

/** How often the page itself was loaded. */
const documentLoads = (o: OpenedPage) => o.requests.filter((r) => new URL(r).pathname === '/').length;

/** Addresses of unfinished uploads the page remembers for resuming. */
const rememberedUploads = (page: Page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::')).length);

const rpcCalls = (o: OpenedPage, name: string) => o.requests.filter((r) => r.includes(`/rest/v1/rpc/${name}`));

describe('bands and invites', () => {
  it('founds a band, invites a second member by link; only the owner may invite', async () => {
    const { service } = suite;
    const owner = await suite.member('mia');
    await owner.page.getByText('Zusammen klingt’s besser.').waitFor();
    await owner.page.getByText('Erstelle eine Band oder tritt mit einer Einladung bei.').waitFor();
    await foundBand(owner.page, 'Die Küchen-Chöre');
    await owner.page.getByText('Eure Setlist 0').waitFor();
    await owner.page.getByText('Der erste Song gehört euch.').waitFor();

    const link = await inviteLink(owner.page);
    expect(link).toMatch(new RegExp(`^${service.url}/#invite=[0-9a-f-]{36}$`));

    const guest = await suite.member('ben');
    // A pasted text that is no invitation is refused before any call.
    await guest.page.getByLabel('Einladung').fill(`${service.url}/#session=${link.slice(-36)}`);
    await guest.page.getByRole('button', { name: 'Gruppe beitreten' }).click();
    await guest.page.getByRole('alert').getByText('Bitte einen gültigen Einladungslink oder Code eingeben.', { exact: true }).waitFor();
    expect(rpcCalls(guest.o, 'join_group')).toEqual([]);

    await joinBand(guest.page, link, 'Die Küchen-Chöre');
    await guest.page.getByText('Eure Setlist 0').waitFor();
    expect(await guest.page.getByRole('button', { name: 'Freunde einladen' }).count()).toBe(0);
    expect(await owner.page.getByRole('button', { name: 'Freunde einladen' }).count()).toBe(1);
  });
});

describe('song files', () => {
  it('refuses a wrong type, an empty file, a file over 250 MiB and overlong lyrics before any request', async () => {
    const { files } = suite;
    const member = await suite.member('lea');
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

  it('uploads a song and shows every step of its processing as the change feed reports it', async () => {
    const { service, files } = suite;
    const member = await suite.member('mia', { clock: true });
    const { page, o } = member;
    await foundBand(page, 'Sommerband');
    await liveText(page, /^(Verbunden – Live-Daten werden geladen|Live verbunden)$/);
    const bytes = wav(0.5);
    writeFileSync(join(files, 'sommerlied.wav'), bytes);
    // The transfer waits until the registered song has shown as open.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await o.context.route(
      (url) => url.pathname.startsWith('/storage/v1/upload/resumable'),
      async (route) => {
        await held;
        await route.continue();
      },
    );
    // From here the page's 15-second timer stands still: every change shown came through the feed.
    await pauseClock(page);
    await page.getByLabel('Audiodatei').setInputFiles(join(files, 'sommerlied.wav'));
    await page.getByLabel('Songtitel').fill('Sommerlied');
    await page.getByLabel('Songtext').fill('Die Sonne scheint\nWir singen laut – ä ö ü');
    await page.getByRole('button', { name: 'Song hochladen' }).click();
    const row = page.getByRole('listitem', { name: 'Sommerlied' });
    await row.getByText('Upload noch offen').waitFor();
    release();
    await page.getByText('Song hochgeladen. Die Verarbeitung startet automatisch.').waitFor();
    await row.getByText('Wartet auf Verarbeitung').waitFor();

    const [song] = await service.rest<{ id: string; original_path: string }[]>(await member.token(), '/songs?select=id,original_path');
    expect(sha256((await service.object('songs', song!.original_path))!)).toBe(sha256(bytes));
    const lyrics = await service.object('songs', lyricsPath(song!.original_path));
    expect(new TextDecoder().decode(lyrics!)).toBe('Die Sonne scheint\nWir singen laut – ä ö ü');
    const job = await claimSongJob(service, song!.id);
    await row.getByText('Song wird vorbereitet').waitFor();
    const bar = row.getByRole('progressbar', { name: 'Verarbeitung Sommerlied' });
    await expect.poll(() => bar.getAttribute('value'), WAIT).toBe('0');
    await job.progress(40);
    await expect.poll(() => bar.getAttribute('value'), WAIT).toBe('40');
    await job.finish();
    await row.getByText('Bereit zum Singen').waitFor();
    await row.getByRole('button', { name: 'Zusammen singen' }).waitFor();
    expect(await bar.count()).toBe(0);
    expect(documentLoads(o)).toBe(1);
    await page.clock.resume();
  });

  it('resumes a paused upload after a page reload from the stored offset', { timeout: 90_000 }, async () => {
    const { service, files } = suite;
    const member = await suite.member('ben');
    const { page, o } = member;
    await foundBand(page, 'Pausenband');
    // 90 s of mono audio: 8.6 MB, more than the first 6 MiB chunk that travels with the creation.
    const bytes = wav(90);
    const file = join(files, 'lang.wav');
    writeFileSync(file, bytes);
    const tus: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/storage/v1/upload/resumable')) tus.push(`${r.method()} ${r.headers()['upload-offset'] ?? ''}`.trim());
    });
    // The second chunk is held until the upload is paused.
    let patching!: (route: Route) => void;
    const patched = new Promise<Route>((resolve) => (patching = resolve));
    const hold = (url: URL) => url.pathname.startsWith('/storage/v1/upload/resumable/');
    await o.context.route(hold, (route) => (route.request().method() === 'PATCH' ? patching(route) : route.continue()));
    await page.getByLabel('Audiodatei').setInputFiles(file);
    await page.getByRole('button', { name: 'Song hochladen' }).click();
    const heldPatch = await patched;
    await page.getByText(`${Math.round((6_291_456 / bytes.length) * 100)}%`, { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Pausieren' }).click();
    await page.getByRole('alert').getByText('Upload pausiert. Dieselbe Datei später erneut auswählen.', { exact: true }).waitFor();
    await heldPatch.abort().catch(() => undefined);
    await o.context.unroute(hold);
    const row = page.getByRole('listitem', { name: 'lang' });
    await row.getByText('Upload noch offen').waitFor();
    expect(await rememberedUploads(page)).toBe(1);

    const before = tus.length;
    await page.reload();
    await signInAgain(member);
    await page.getByLabel('Audiodatei').setInputFiles(file);
    await page.getByRole('button', { name: 'Song hochladen' }).click();
    await page.getByText('Song hochgeladen. Die Verarbeitung startet automatisch.').waitFor();
    await row.getByText('Wartet auf Verarbeitung').waitFor();
    // No new upload was created: the remembered address was asked for its offset and continued.
    expect(tus.slice(before)).toEqual(['HEAD', 'PATCH 6291456']);
    expect(await rememberedUploads(page)).toBe(0);
    const songs = await service.rest<{ original_path: string; upload_complete: boolean }[]>(await member.token(), '/songs?select=original_path,upload_complete');
    expect(songs).toHaveLength(1);
    expect(sha256((await service.object('songs', songs[0]!.original_path))!)).toBe(sha256(bytes));
  });

  it('discards an unfinished upload: its row and files are gone for every member', async () => {
    const { service } = suite;
    const owner = await suite.member('ida');
    await foundBand(owner.page, 'Verwerfband');
    const guest = await suite.member('tom');
    await joinBand(guest.page, await inviteLink(owner.page), 'Verwerfband');
    const group = await bandId(service, owner, 'Verwerfband');
    const song = await uploadedSong(service, owner, group, 'Halbfertig', { complete: false });
    const lyrics = lyricsPath(song.original_path);
    await service.putObject('songs', lyrics, new TextEncoder().encode('La la la'), 'text/plain');
    const rows = [owner, guest].map((m) => m.page.getByRole('listitem', { name: 'Halbfertig' }));
    for (const row of rows) await row.getByText('Upload noch offen').waitFor();
    expect(await rows[1]!.getByRole('button', { name: 'Upload verwerfen' }).count()).toBe(0);

    await rows[0]!.getByRole('button', { name: 'Upload verwerfen' }).click();
    for (const m of [owner, guest]) await m.page.getByText('Eure Setlist 0').waitFor();
    expect(await service.rest(await owner.token(), '/songs?select=id')).toEqual([]);
    expect(await service.object('songs', song.original_path)).toBeNull();
    expect(await service.object('songs', lyrics)).toBeNull();
  });
});

describe('loading', () => {
  it('never shows the songs of a band that is no longer selected', { timeout: 60_000 }, async () => {
    const { service } = suite;
    const member = await suite.member('ida');
    const { page, o } = member;
    await foundBand(page, 'Erste');
    await foundBand(page, 'Zweite');
    const token = await member.token();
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

  it('keeps library and session list right by the 15-second reload while the change feed is cut', { timeout: 60_000 }, async () => {
    const { service } = suite;
    const member = await suite.member('eva', { clock: true, cuttableFeed: true });
    const { page } = member;
    await foundBand(page, 'Funkloch');
    await liveText(page, /^(Verbunden – Live-Daten werden geladen|Live verbunden)$/);
    const group = await bandId(service, member, 'Funkloch');
    await member.cutFeed();
    await liveText(page, 'Verbindung wird wiederhergestellt');
    await pauseClock(page);

    const song = await uploadedSong(service, member, group, 'Nachzügler');
    await page.waitForTimeout(500);
    expect(await page.getByRole('listitem', { name: 'Nachzügler' }).count()).toBe(0);
    await page.clock.runFor(15_000);
    await page.getByRole('listitem', { name: 'Nachzügler' }).getByText('Wartet auf Verarbeitung').waitFor();

    await (await claimSongJob(service, song.id)).finish(2);
    // React reveals a page loaded on demand by a timer of its own.
    await page.clock.resume();
    await page.getByRole('button', { name: 'Sessions', exact: true }).click();
    await page.getByText('Eure erste gemeinsame Runde wartet noch auf euch.').waitFor();
    await pauseClock(page);
    await service.rest(await member.token(), '/rpc/create_session', { p_song: song.id, p_version: 1, p_count: 2, p_name: 'Eva' });
    await page.waitForTimeout(500);
    expect(await page.getByRole('listitem', { name: 'Nachzügler' }).count()).toBe(0);
    await page.clock.runFor(15_000);
    await page.getByRole('listitem', { name: 'Nachzügler' }).getByText('2 Stimmen · Besetzung offen').waitFor();
    await page.clock.resume();
  });
});
