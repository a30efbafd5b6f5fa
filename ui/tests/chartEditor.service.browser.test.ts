// The chart editor against the real local service (its own process, a fresh data folder): a
// band of two with songs the worker finished through the service-role interface, the editor's
// whole round of editing and saving, two members saving the same version, drafts across a
// page reload, and the waveform's failures as the service's storage produces them.
import { rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin';
import type { Chart, ChartLine } from '../shared/chart/chart';
import { DEFAULT_SERVICE } from '../vite.config';
import { buildFixture, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';
import { startLocalService, type LocalService } from './localService';

const STALE = 'Das Chart wurde inzwischen von jemand anderem gespeichert. Bitte neu laden.';
const MIA = { email: 'mia@example.org', password: 'richtig-und-lang-genug' };
const BEN = { email: 'ben@example.org', password: 'auch-richtig-und-lang' };
const EDITOR_CHUNK = /\/assets\/ChartEditor-[^/]+\.js$/;
const WAVEFORM = '[aria-label="Wellenform mit verschiebbaren Zeilengrenzen"][data-drawn="true"]';

let service: LocalService;
let outDir: string;
let harness: Harness;
let browser: Browser;
let opened: OpenedPage[] = [];
let groupId = '';
const tokens = { mia: '', ben: '' };
let songCount = 0;

/** Words spread evenly over the line, as the service's starter chart has them. */
function line(id: string, startMs: number, endMs: number, text: string, singers: ChartLine['singers'] = ['P1']): ChartLine {
  const words = text.split(' ');
  const at = (i: number) => startMs + Math.floor((i * (endMs - startMs)) / words.length);
  return { id, startMs, endMs, text, words: words.map((word, i) => ({ text: word, startMs: at(i), endMs: at(i + 1) })), singers, type: singers.length === 1 ? 'solo' : 'duet' };
}

const GENERATED: Chart = {
  schemaVersion: 1,
  song: { title: 'Lied', artist: 'Band', durationMs: 20_000, key: 'C', bpm: 100, audioFingerprint: 'fp-1' },
  parts: ['P1', 'P2'],
  lines: [line('l1', 1000, 3000, 'Hallo schöne Welt'), line('l2', 4000, 6000, 'wir singen heute', ['P2']), line('l3', 7000, 9000, 'Hallo schöne Welt')],
  referencePitch: { hopMs: 10, f0Hz: [0, 220, 221] },
};

/** One call of the service's HTTP interface with a user's token or the service role. */
async function call(path: string, who: string | 'service', body?: unknown, type = 'application/json'): Promise<unknown> {
  const key = who === 'service' ? service.serviceRoleKey : service.anonKey;
  const response = await fetch(service.url + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { apikey: key, authorization: `Bearer ${who === 'service' ? key : who}`, 'content-type': type, prefer: 'return=representation' },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${path}: ${response.status} ${text}`);
  return text === '' ? null : (JSON.parse(text) as unknown);
}

async function account(who: { email: string; password: string }): Promise<string> {
  await call('/auth/v1/signup', service.anonKey, who);
  return service.signIn(who.email, who.password);
}

interface SongSetup {
  /** The waveform document's duration; null: no waveform file. */
  waveform?: { duration: number } | null;
  /** The generated chart file's content. */
  chartFile?: string;
  /** False: the worker claimed the song's job but has not finished it. */
  finish?: boolean;
}

/**
 * A song of the band that the worker finished: registered and uploaded by Mia, claimed and
 * finished with the service role, its chart and (unless left out) waveform in storage.
 */
async function finishedSong({ waveform = { duration: 20 }, chartFile = JSON.stringify(GENERATED), finish = true }: SongSetup = {}): Promise<string> {
  songCount += 1;
  const registered = (await service.rest(tokens.mia, '/rpc/register_song', {
    p_group: groupId, p_title: `Lied ${songCount}`, p_artist: 'Band', p_extension: 'wav', p_size: 4, p_digest: String(songCount).padStart(64, '0'), p_language: 'de',
  })) as { id: string; original_path: string } | { id: string; original_path: string }[];
  const song = Array.isArray(registered) ? registered[0]! : registered;
  await call(`/storage/v1/object/songs/${song.original_path}`, 'service', 'RIFF', 'audio/wav');
  await service.rest(tokens.mia, '/rpc/complete_song_upload', { p_song: song.id });
  const [job] = await service.rest<{ id: string }[]>('service', '/rpc/claim_job', {});
  if (!finish) return song.id;
  const folder = `${groupId}/${song.id}`;
  await service.rest('service', '/rpc/finish_song_job', {
    p_job: job!.id, p_duration_ms: 20_000, p_instrumental_path: `${folder}/instrumental.wav`, p_vocals_path: `${folder}/vocals.wav`, p_chart_path: `${folder}/chart.json`, p_chart: GENERATED,
  });
  await call(`/storage/v1/object/charts/${folder}/chart.json`, 'service', chartFile);
  if (waveform) {
    const peaks = Array.from({ length: 800 }, (_, i) => Math.sin(i / 7) * 0.8);
    await call(`/storage/v1/object/stems/${folder}/waveform.json`, 'service', JSON.stringify({ duration: waveform.duration, peaks: [peaks] }));
  }
  return song.id;
}

/** The edited version the service holds for a song, if any. */
async function savedEdit(songId: string): Promise<{ version: number; chart: Chart } | undefined> {
  const rows = await service.rest<{ version: number; chart: Chart }[]>('service', `/chart_edits?song_id=eq.${songId}&select=version,chart`);
  return rows[0];
}

beforeAll(async () => {
  outDir = await buildFixture('shell', {
    plugins: [chartValidator()],
    resolve: { alias: [{ find: /^\.\.\/library\/LibraryPage$/, replacement: fileURLToPath(new URL('./fixtures/shell/LibraryProbe.tsx', import.meta.url)) }] },
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(DEFAULT_SERVICE) },
  });
  harness = await startHarness(outDir);
  service = await startLocalService({ webOrigins: [harness.origin] });
  tokens.mia = await account(MIA);
  tokens.ben = await account(BEN);
  const [group] = (await call('/rest/v1/groups', tokens.mia, { name: 'Band' })) as { id: string }[];
  groupId = group!.id;
  const invite = await service.rest(tokens.mia, '/rpc/create_group_invite', { p_group: groupId });
  await service.rest(tokens.ben, '/rpc/join_group', { p_token: invite });

  browser = await launch();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  await service?.stop();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

afterEach(async () => {
  for (const o of opened) {
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  }
  opened = [];
});

/** A page signed in to the real service; the shell's store is `window.store`. */
async function signedIn(who: { email: string; password: string }) {
  const o = await openPage(browser, harness, { stored: { url: service.url, key: service.anonKey }, allow: [service.url] });
  opened.push(o);
  o.page.setDefaultTimeout(10_000);
  const questions: string[] = [];
  o.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void dialog.accept();
  });
  await o.page.goto(harness.origin + '/');
  await signIn(o.page, who);
  return { ...o, questions };
}

async function signIn(page: Page, who: { email: string; password: string }) {
  await page.getByLabel('E-Mail').fill(who.email);
  await page.getByLabel('Passwort').fill(who.password);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
}

async function openChart(page: Page, songId: string) {
  await page.evaluate((id) => (window as unknown as { store: { getState(): { openChart(id: string): void } } }).store.getState().openChart(id), songId);
  await page.getByRole('heading', { name: 'Euer Song. Eure Parts.' }).waitFor();
}

const storeState = (page: Page) =>
  page.evaluate(() => {
    const { editorDirty, editorDraft } = (window as unknown as { store: { getState(): Record<string, unknown> } }).store.getState();
    return { editorDirty, editorDraft };
  });

const rows = (page: Page) => page.getByRole('list', { name: 'Songzeilen' }).getByRole('button');
const field = (page: Page, name: string) => page.getByLabel(name, { exact: true });

describe('chart editor on the local service', () => {
  it('opens the generated chart, retimes by the region, edits, splits, merges, undoes and saves a new version', async () => {
    const songId = await finishedSong();
    const { page, requests } = await signedIn(MIA);
    expect(requests.filter((r) => EDITOR_CHUNK.test(r))).toEqual([]);
    await openChart(page, songId);
    // The shell shows the page's heading before the editor's chunk has been asked for.
    await expect.poll(() => requests.filter((r) => EDITOR_CHUNK.test(r)).length).toBe(1);

    await page.getByText('Version 1').waitFor();
    expect(await rows(page).allInnerTexts()).toEqual([
      '01\nHallo schöne Welt\n1,00–3,00 s · P1',
      '02\nwir singen heute\n4,00–6,00 s · P2',
      '03\nHallo schöne Welt\n7,00–9,00 s · P1',
    ]);
    await page.locator(WAVEFORM).waitFor();

    // Select the second line, then drag its region's end to the right.
    await rows(page).nth(1).click();
    await page.getByRole('heading', { name: 'Zeile 2 bearbeiten' }).waitFor();
    const box = (await page.locator('[part~="region-handle-right"]').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + box.height / 2, { steps: 6 });
    await page.mouse.up();
    await expect.poll(async () => Number(await field(page, 'Ende (ms)').inputValue())).toBeGreaterThan(6500);
    const end = Number(await field(page, 'Ende (ms)').inputValue());
    expect(await field(page, 'Start (ms)').inputValue()).toBe('4000');
    expect(await rows(page).nth(1).innerText()).toContain(`4,00–${(end / 1000).toFixed(2).replace('.', ',')} s · P2`);
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
    await page.getByRole('status').getByText('Ungespeicherte Änderungen').waitFor();

    // The region follows edits of the line in place: moving the start narrows it.
    const region = page.locator('[part~="region"]');
    const before = (await region.boundingBox())!.width;
    await field(page, 'Start (ms)').fill('4500');
    await field(page, 'Start (ms)').press('Enter');
    await expect.poll(() => rows(page).nth(1).innerText()).toContain(`4,50–${(end / 1000).toFixed(2).replace('.', ',')} s · P2`);
    expect((await region.boundingBox())!.width / before).toBeCloseTo((end - 4500) / (end - 4000), 1);

    // New text: the words are spread over the line again.
    await field(page, 'Text').fill('eins zwei drei vier');
    await page.getByText('Wortzeiten verfeinern (4)').click();
    expect(await field(page, 'Start von drei').inputValue()).toBe(String(4500 + Math.floor((2 * (end - 4500)) / 4)));

    await page.getByRole('button', { name: 'Zeile teilen' }).click();
    await expect.poll(() => rows(page).count()).toBe(4);
    expect(await field(page, 'Text').inputValue()).toBe('eins zwei');
    await page.getByRole('button', { name: 'Mit nächster verbinden' }).click();
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await field(page, 'Text').inputValue()).toBe('eins zwei drei vier');
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    await page.getByRole('status').getByText('Änderung rückgängig gemacht.').waitFor();
    await expect.poll(() => rows(page).count()).toBe(4);

    await page.getByRole('button', { name: 'Chart speichern' }).click();
    await page.getByRole('status').getByText('Chart gespeichert. Neue Sessions verwenden diese Version.').waitFor();
    await page.getByText('Version 2').waitFor();
    const saved = (await savedEdit(songId))!;
    expect(saved.version).toBe(2);
    expect(saved.chart.lines.map((l) => l.text)).toEqual(['Hallo schöne Welt', 'eins zwei', 'drei vier', 'Hallo schöne Welt']);
    expect(saved.chart.lines[1]!.startMs).toBe(4500);
    expect(saved.chart.lines[2]!.endMs).toBe(end);
    expect(saved.chart.referencePitch).toEqual(GENERATED.referencePitch);
    expect(saved.chart.song.audioFingerprint).toBe('fp-1');
    expect(await storeState(page)).toMatchObject({ editorDirty: false, editorDraft: null });

    // Undo after saving makes the page dirty again: the undone chart differs from the saved
    // one. Reloading (after the question) opens the saved version.
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
    await page.getByRole('button', { name: 'Neu laden' }).click();
    await page.getByText('Version 2').waitFor();
    await expect.poll(() => rows(page).count()).toBe(4);
    await page.locator(WAVEFORM).waitFor();
    expect(await storeState(page)).toMatchObject({ editorDirty: false, editorDraft: null });
  });

  it('refuses a save based on a version another member saved meanwhile, with the service’s text, and shows theirs after reloading', async () => {
    const songId = await finishedSong();
    const mia = await signedIn(MIA);
    await openChart(mia.page, songId);
    await mia.page.getByText('Version 1').waitFor();
    const ben = await signedIn(BEN);
    await openChart(ben.page, songId);
    await ben.page.getByText('Version 1').waitFor();

    await field(ben.page, 'Text').fill('Bens Zeile');
    await ben.page.getByRole('button', { name: 'Chart speichern' }).click();
    await ben.page.getByText('Version 2').waitFor();

    await field(mia.page, 'Text').fill('Mias Zeile');
    await mia.page.getByRole('button', { name: 'Chart speichern' }).click();
    await mia.page.getByRole('alert').getByText(STALE).waitFor();
    expect(await mia.page.getByText('Version 1').count()).toBe(1);
    expect(await storeState(mia.page)).toMatchObject({ editorDirty: true });
    expect((await savedEdit(songId))!.version).toBe(2);

    await mia.page.getByRole('button', { name: 'Neu laden' }).click();
    expect(mia.questions).toEqual(['Ungespeicherte Änderungen verwerfen und neu laden?']);
    await mia.page.getByText('Version 2').waitFor();
    expect(await field(mia.page, 'Text').inputValue()).toBe('Bens Zeile');
    expect(await storeState(mia.page)).toMatchObject({ editorDirty: false, editorDraft: null });

    // Based on the version now current, her save goes through.
    await field(mia.page, 'Text').fill('Mias Zeile');
    await mia.page.getByRole('button', { name: 'Chart speichern' }).click();
    await mia.page.getByText('Version 3').waitFor();
    const saved = (await savedEdit(songId))!;
    expect([saved.version, saved.chart.lines[0]!.text]).toEqual([3, 'Mias Zeile']);
  });

  it('keeps unsaved work as a draft that survives reloading the page', async () => {
    const songId = await finishedSong();
    const { page, questions } = await signedIn(MIA);
    await openChart(page, songId);
    await page.getByText('Version 1').waitFor();
    await field(page, 'Text').fill('noch nicht gespeichert');
    // The dirty page asks before it unloads; the test's dialog handler consents.
    await page.reload();
    expect(questions).toEqual(['']);
    await signIn(page, MIA);
    await openChart(page, songId);
    await page.getByRole('status').getByText('Ungespeicherter Entwurf wiederhergestellt.').waitFor();
    expect(await field(page, 'Text').inputValue()).toBe('noch nicht gespeichert');
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
    // Nothing was saved; the draft is still based on version 1.
    await page.getByText('Version 1').waitFor();
    expect(await savedEdit(songId)).toBeUndefined();
  });

  it.each([
    ['a waveform 0.06 s off the song', { waveform: { duration: 20.06 } }, ['Version 1', 'Ungültige Wellenform.']],
    ['no waveform file', { waveform: null }, ['Version 1', 'Wellenform noch nicht verfügbar. Text und Zeiten können bereits bearbeitet werden.']],
    ['a song still being processed', { finish: false }, ['Das Chart ist noch nicht bereit.', 'Chart konnte nicht geladen werden.']],
    [
      'a generated chart failing the check',
      { chartFile: JSON.stringify({ ...GENERATED, lines: [line('x', 0, 30_000, 'zu lang')] }) },
      ['Ungültiges Timing: x', 'Chart konnte nicht geladen werden.'],
    ],
  ] as [string, SongSetup, string[]][])('%s', async (_, setup, texts) => {
    const songId = await finishedSong(setup);
    const { page } = await signedIn(MIA);
    await openChart(page, songId);
    for (const text of texts) await page.getByText(text, { exact: true }).first().waitFor();
    if (texts.includes('Version 1')) {
      // The editor stays usable without a waveform.
      await page.getByRole('button', { name: 'Zeile teilen' }).click();
      await expect.poll(() => rows(page).count()).toBe(4);
    }
  });
});
