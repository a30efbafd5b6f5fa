// Members of a band in the library page, against the real local service: the owner revokes the
// invite and removes a member, a member leaves, and the owner may not leave before the others.
import { describe, expect, it } from 'vitest';
import type { Dialog, Page } from 'playwright-core';
import { foundBand, inviteLink, joinBand, liveSuite, WAIT } from '../tests/liveBand';

const suite = liveSuite();

/** Answers the page's next confirmation and gives its question. */
function confirmNext(page: Page, accept: boolean): Promise<string> {
  return new Promise((resolve) => {
    page.once('dialog', (dialog: Dialog) => {
      resolve(dialog.message());
      void (accept ? dialog.accept() : dialog.dismiss());
    });
  });
}

const openMembers = async (page: Page) => {
  await page.locator('details.members > summary').click();
  return page.getByRole('list', { name: 'Mitglieder' });
};

describe('band members', () => {
  it('the owner revokes the invite and removes a member; a member leaves; the owner goes last', async () => {
    const { service } = suite;
    const owner = await suite.member('olga');
    await foundBand(owner.page, 'Probenraum');
    const link = await inviteLink(owner.page);
    const [ben, cleo] = [await suite.member('ben'), await suite.member('cleo')];
    await joinBand(ben.page, link, 'Probenraum');
    await joinBand(cleo.page, link, 'Probenraum');

    // The owner's view: everyone, the current invite, removal buttons for the others only.
    await owner.page.getByRole('button', { name: 'Freunde einladen' }).click(); // loads the list anew
    const list = await openMembers(owner.page);
    await expect.poll(() => list.getByRole('listitem').count(), WAIT).toBe(3);
    await list.getByRole('listitem').first().getByText('(du) · hat die Band gegründet', { exact: false }).waitFor();
    expect(await list.getByRole('button', { name: /^Mitglied entfernen/ }).count()).toBe(2);
    await owner.page.getByText(/^Aktuelle Einladung gültig bis/).waitFor();
    expect(await (await openMembers(ben.page)).getByRole('button', { name: /^Mitglied entfernen/ }).count()).toBe(0);

    const asked: string[] = [];
    const noteQuestion = (dialog: Dialog) => void asked.push(dialog.message());
    owner.page.on('dialog', noteQuestion);
    await owner.page.getByRole('button', { name: 'Band verlassen' }).click();
    await owner.page.getByRole('alert')
      .getByText('Wer die Band gegründet hat, verlässt sie als Letztes. Entferne zuerst die anderen Mitglieder, dann kannst du gehen.')
      .waitFor();
    owner.page.off('dialog', noteQuestion);
    expect(asked, 'nothing to confirm while the owner may not leave').toEqual([]);

    // Revoking: the link the page shows goes, and the old token no longer joins anyone.
    let question = confirmNext(owner.page, true);
    await owner.page.getByRole('button', { name: 'Einladung widerrufen' }).click();
    expect(await question).toBe('Die aktuelle Einladung widerrufen? Der Link funktioniert danach sofort nicht mehr.');
    await owner.page.getByRole('status').getByText('Einladung widerrufen. Der alte Link funktioniert nicht mehr.').waitFor();
    expect(await owner.page.getByLabel('Einladungslink – 7 Tage gültig, ersetzt den vorherigen').count()).toBe(0);
    const late = await suite.member('dora');
    await late.page.getByText('Deine Bands werden geladen …').waitFor({ state: 'detached' });
    await late.page.getByLabel('Einladung').fill(link);
    await late.page.getByRole('button', { name: 'Gruppe beitreten' }).click();
    await late.page.getByRole('alert').getByText('Diese Einladung ist ungültig oder abgelaufen.').waitFor();

    // Removing Ben (the first to join after the owner); declining first changes nothing.
    const benButton = list.getByRole('listitem').nth(1).getByRole('button', { name: /^Mitglied entfernen/ });
    question = confirmNext(owner.page, false);
    await benButton.click();
    expect(await question).toMatch(/ aus der Band entfernen\? Die Person sieht danach nichts mehr von eurer Band\./);
    expect(await list.getByRole('listitem').count()).toBe(3);
    question = confirmNext(owner.page, true);
    await benButton.click();
    await question;
    await owner.page.getByRole('status').getByText('Mitglied entfernt.', { exact: true }).waitFor();
    await expect.poll(() => list.getByRole('listitem').count(), WAIT).toBe(2);
    expect(await service.rest(await ben.token(), '/groups?select=id')).toEqual([]);

    // Cleo leaves: her page drops the band.
    question = confirmNext(cleo.page, true);
    await (await openMembers(cleo.page)).waitFor();
    await cleo.page.getByRole('button', { name: 'Band verlassen' }).click();
    expect(await question).toContain('Deine Plätze in offenen Lobbys werden frei');
    await cleo.page.getByRole('status').getByText('Du hast die Band verlassen.').waitFor();
    await cleo.page.getByText('Zusammen klingt’s besser.').waitFor();

    // The owner, now alone, is told what leaving means, and the band goes with them.
    await owner.page.getByRole('button', { name: 'Freunde einladen' }).click();
    await expect.poll(() => list.getByRole('listitem').count(), WAIT).toBe(1);
    question = confirmNext(owner.page, true);
    await owner.page.getByRole('button', { name: 'Band verlassen' }).click();
    expect(await question).toBe('Du bist das letzte Mitglied. Wenn du gehst, wird die Band mit allen Songs, Sessions und Mixen gelöscht. Trotzdem verlassen?');
    await owner.page.getByText('Zusammen klingt’s besser.').waitFor();
    expect(await service.rest(await owner.token(), '/groups?select=id')).toEqual([]);
  });
});
