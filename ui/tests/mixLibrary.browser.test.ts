import { describe, expect, it } from 'vitest';
import { USER } from './harness';
import { chart, GROUP_ID, panelSuite, playerRow, SESSION_ID, sessionRow } from './sessionPanels';

const suite = panelSuite();

async function library(groupId: string, mixes: Record<string, unknown>[]) {
  const panel = await suite.open(
    { panel: 'library', groupId, session: sessionRow('done'), players: [playerRow(USER.id, 'P1')], chart: chart([]) },
    { before: (_e, service) => void (service.tables.mixes = mixes) },
  );
  await panel.opened.page.getByRole('heading', { name: 'Eure Mixe' }).waitFor();
  return panel;
}

const mix = (id: string, title: string, created_at: string, duration_ms: number, session_id = SESSION_ID) =>
  ({ id, group_id: GROUP_ID, session_id, title, artist: 'Die Band', duration_ms, created_at, wav_path: 'w', mp3_path: 'm', credits: null });

describe('mix library', () => {
  it('lists the band\'s mixes with artist, date and length, and opens a mix\'s session', async () => {
    const p = await library(GROUP_ID, [mix('m2', 'Zugabe', '2026-12-12T21:00:00Z', 61_000, 'a1b2c3d4-0000-4000-8000-000000000001'), mix('m1', 'Sommerlied', '2026-03-05T12:00:00Z', 185_400)]);
    await p.opened.page.getByText('Die Songs, die nur eure Band so singen kann.').waitFor();
    await p.opened.page.getByText('Die Band · 12.12.2026 · 1:01', { exact: true }).waitFor();
    await p.opened.page.getByText('Die Band · 5.3.2026 · 3:05', { exact: true }).waitFor();
    expect(await p.opened.page.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['Zugabe', 'Sommerlied']);
    expect(p.named('mixes')[0]?.args).toMatchObject({ group_id: `eq.${GROUP_ID}`, order: 'created_at.desc', limit: '100' });
    await p.opened.page.getByRole('button', { name: 'Anhören & herunterladen' }).nth(1).click();
    await expect.poll(() => p.store()).toMatchObject({ page: 'sessions', sessionId: SESSION_ID });
  });

  it.each([
    ['with a band', GROUP_ID, 'Startet eine Session, singt eure Parts und lasst eure Stimmen zusammenkommen.', 'Zu den Sessions', 'sessions'],
    ['without a band', '', 'Wähle zuerst eine Band in der Songbibliothek.', 'Band wählen', 'library'],
  ])('with no mixes, %s, leads on', async (_, groupId, hint, action, page) => {
    const p = await library(groupId, []);
    await p.opened.page.getByText('Euer erster Mix wartet auf euch.').waitFor();
    await p.opened.page.getByText(hint).waitFor();
    if (page === 'library') await p.opened.page.evaluate(() => (window as unknown as { store: { setState(s: object): void } }).store.setState({ page: 'mixes' }));
    await p.opened.page.getByRole('button', { name: action }).click();
    await expect.poll(async () => (await p.store()).page).toBe(page);
  });
});
