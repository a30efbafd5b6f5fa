// The sessions page against the real local service, in Chromium: three band members in their
// own browser contexts take a three-voice session from the lobby to recording.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bandId, foundBand, inviteLink, joinBand, liveSuite, readySong, WAIT, type Member } from '../tests/liveBand';

const suite = liveSuite();

const seat = (page: Page, part: string) => page.getByRole('list', { name: 'Besetzung' }).getByRole('listitem').filter({ has: page.locator('.part', { hasText: part }) });
const seatOf = (page: Page, name: string) => page.getByRole('list', { name: 'Besetzung' }).getByRole('listitem').filter({ hasText: name });
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

/** Opens the sessions page and the session of the link. */
async function openByLink(member: Member, link: string): Promise<void> {
  await button(member.page, 'Sessions').click();
  await member.page.getByLabel('Session-Link').fill(link);
  await member.page.getByLabel('Session-Link').press('Enter');
  await member.page.getByRole('heading', { name: 'Eure Besetzung' }).waitFor();
}

async function join(member: Member, name: string): Promise<void> {
  await member.page.getByLabel('Dein Anzeigename').fill(name);
  await button(member.page, 'Mitsingen').click();
  await seatOf(member.page, `${name} (du)`).waitFor();
}

async function ready(member: Member): Promise<void> {
  await button(member.page, 'Ich bin bereit').click();
  await button(member.page, 'Doch noch nicht bereit').waitFor();
}

describe('a session from lobby to recording', () => {
  it('is created, opened by link, cast, shuffled, left, started and cancelled; a spectator only watches', { timeout: 180_000 }, async () => {
    const { service, harness } = suite;
    const [mia, ben, ida] = [await suite.member('mia'), await suite.member('ben'), await suite.member('ida')];
    await foundBand(mia.page, 'Dreierchor');
    const invite = await inviteLink(mia.page);
    await joinBand(ben.page, invite, 'Dreierchor');
    await joinBand(ida.page, invite, 'Dreierchor');
    await readySong(service, mia, await bandId(service, mia, 'Dreierchor'), 'Dreiklang', 3);

    // The host starts from the song's row; the song is preselected.
    const song = mia.page.getByRole('listitem', { name: 'Dreiklang' });
    await song.getByText('Bereit zum Singen').waitFor();
    await song.getByRole('button', { name: 'Zusammen singen' }).click();
    await expect.poll(() => mia.page.getByLabel('Song').locator('option:checked').textContent(), WAIT).toBe('Dreiklang');
    await mia.page.getByLabel('Stimmen').selectOption('3');
    await mia.page.getByLabel('Dein Anzeigename').fill('Mia');
    await button(mia.page, 'Session erstellen').click();
    await mia.page.getByRole('heading', { name: 'Eure Besetzung' }).waitFor();
    await mia.page.getByText('Band · 3 Stimmen · Chart-Version 1').waitFor();
    await seatOf(mia.page, 'Mia (du)').getByText('Noch nicht bereit · Host').waitFor();
    await mia.o.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
    await button(mia.page, 'Session-Link kopieren').click();
    await mia.page.getByText('Link kopiert. In Lyrafold unter Sessions in das Feld „Session-Link“ einfügen. Nur eure Band hat Zugriff.').waitFor();
    const link = await mia.page.evaluate(() => navigator.clipboard.readText());
    expect(link).toMatch(new RegExp(`^${service.url}/#session=[0-9a-f-]{36}$`));

    await openByLink(ben, link);
    await join(ben, 'Ben');
    await seatOf(mia.page, 'Ben').getByText('Noch nicht bereit').waitFor();

    // A member who has not joined sees the cast, and of the lobby only the join form.
    await openByLink(ida, link);
    for (const name of ['Mia', 'Ben']) await seatOf(ida.page, name).waitFor();
    await seat(ida.page, 'P3').getByText('Dein Platz auf der Bühne?').waitFor();
    for (const name of ['Ich bin bereit', 'Parts auslosen', 'Aufnahme freigeben', 'Lobby verlassen', 'Session absagen']) {
      expect(await button(ida.page, name).count(), name).toBe(0);
    }
    expect(await ida.page.getByRole('combobox', { name: /^Part für / }).count()).toBe(0);
    expect(await button(ida.page, 'Mitsingen').isEnabled()).toBe(true);

    // The host moves Ben to the third part; everyone sees it.
    await mia.page.getByRole('combobox', { name: 'Part für Ben' }).selectOption('P3');
    for (const [page, name] of [[mia.page, 'Ben'], [ben.page, 'Ben (du)'], [ida.page, 'Ben']] as const) {
      await seat(page, 'P3').getByText(name, { exact: true }).waitFor();
    }
    await ready(mia);
    await seatOf(ben.page, 'Mia').getByText('Bereit · Host').waitFor();
    expect(await button(mia.page, 'Aufnahme freigeben').isDisabled()).toBe(true);

    // Shuffling resets every ready flag. Ben's page has not learnt of it yet (its reads are
    // held), so his ready carries the old assignment and the service refuses it.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const reads = (url: URL) => url.pathname === '/rest/v1/sessions' || url.pathname === '/rest/v1/session_players';
    await ben.o.context.route(reads, async (route) => {
      await held;
      await route.continue().catch(() => undefined);
    });
    await button(mia.page, 'Parts auslosen').click();
    await seatOf(mia.page, 'Mia (du)').getByText(/^Noch nicht bereit · Host$/).waitFor();
    const refused = ben.page.waitForResponse((r) => r.url().includes('/rpc/set_session_ready'));
    await button(ben.page, 'Ich bin bereit').click();
    expect((await refused).status()).toBeGreaterThanOrEqual(400);
    release();
    await ben.o.context.unroute(reads);
    await ben.page.getByRole('alert').getByText('Die Besetzung hat sich geändert. Bitte prüfe deinen Part und bestätige erneut.', { exact: true }).waitFor();
    await ready(ben);

    // Ida joins and leaves again; her seat is free for everyone.
    await join(ida, 'Ida');
    await button(ida.page, 'Lobby verlassen').click();
    await ida.page.getByRole('heading', { name: 'Eure nächsten Auftritte' }).waitFor();
    await expect.poll(() => mia.page.getByText('Noch frei').count(), WAIT).toBe(1);
    await ida.page.getByRole('listitem', { name: 'Dreiklang' }).getByRole('button', { name: 'Session öffnen' }).click();
    await join(ida, 'Ida');
    expect(await button(ida.page, 'Mitsingen').count()).toBe(0);

    // Joining reset every ready flag. Start only with every seat filled and every voice ready.
    for (const member of [mia, ben, ida]) {
      await button(member.page, 'Ich bin bereit').waitFor();
      expect(await button(mia.page, 'Aufnahme freigeben').isDisabled()).toBe(true);
      await ready(member);
    }
    await expect.poll(() => button(mia.page, 'Aufnahme freigeben').isEnabled(), WAIT).toBe(true);
    await button(mia.page, 'Aufnahme freigeben').click();
    for (const member of [mia, ben, ida]) await member.page.locator('.status-chip').getByText('Aufnahme läuft').waitFor();
    expect(await button(ben.page, 'Session absagen').count()).toBe(0);

    // Cancelling asks first; declining sends nothing.
    let accept = false;
    mia.page.on('dialog', (dialog) => {
      expect(dialog.message()).toBe('Diese Session für alle absagen? Neue Aufnahmen sind danach nicht mehr möglich.');
      void (accept ? dialog.accept() : dialog.dismiss());
    });
    await button(mia.page, 'Session absagen').click();
    expect(mia.o.requests.filter((r) => r.includes('/rpc/cancel_session'))).toEqual([]);
    accept = true;
    await button(mia.page, 'Session absagen').click();
    for (const member of [mia, ben, ida]) await member.page.locator('.status-chip').getByText('Abgesagt').waitFor();
    await button(mia.page, 'Alle Sessions').click();
    await mia.page.getByText('Eure erste gemeinsame Runde wartet noch auf euch.').waitFor();
  });
});
