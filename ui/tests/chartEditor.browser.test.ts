import { readFileSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin';
import type { Chart, ChartLine } from '../shared/chart/chart';
import { DEFAULT_SERVICE } from '../vite.config';
import { bandService, song, type BandService } from './bandService';
import { ANON_KEY, USER, buildFixture, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';

let browser: Browser;
let harness: Harness;
let outDir: string;
let service: BandService;
let opened: OpenedPage[] = [];
/** What the fake engine reports while a line plays. */
let engine = { running: false, positionMs: 0, error: '' };


/** Words spread evenly over the line, as the service's starter chart has them. */
function spread(text: string, startMs: number, endMs: number) {
  const words = text.split(' ');
  const at = (i: number) => startMs + Math.floor((i * (endMs - startMs)) / words.length);
  return words.map((word, i) => ({ text: word, startMs: at(i), endMs: at(i + 1) }));
}

function line(id: string, startMs: number, endMs: number, text: string, singers: ChartLine['singers'] = ['P1']): ChartLine {
  return { id, startMs, endMs, text, words: spread(text, startMs, endMs), singers, type: singers.length === 1 ? 'solo' : 'duet' };
}

function chart(lines: ChartLine[], durationMs = 20_000): Chart {
  return {
    schemaVersion: 1,
    song: { title: 'Lied', artist: 'Band', durationMs, key: 'C', bpm: 100, audioFingerprint: 'fp-1' },
    parts: ['P1', 'P2'],
    lines,
    referencePitch: { hopMs: 10, f0Hz: [0, 220, 221] },
  };
}

const GENERATED = chart([
  line('l1', 1000, 3000, 'Hallo schöne Welt'),
  line('l2', 4000, 6000, 'wir singen heute', ['P2']),
  line('l3', 7000, 9000, 'Hallo schöne Welt'),
]);

function addSong(id: string, generated: Chart | null, patch: Parameters<typeof song>[1] = {}, waveformDuration = 20) {
  const row = song(id, patch);
  service.songs.set(id, row);
  if (generated && row.chart_path) service.objects.set(`charts/${row.chart_path}`, JSON.stringify(generated));
  const peaks = Array.from({ length: 800 }, (_, i) => Math.sin(i / 7) * 0.8);
  service.objects.set(`stems/g/${id}/waveform.json`, JSON.stringify({ duration: waveformDuration, peaks: [peaks] }));
  return row;
}

beforeAll(async () => {
  outDir = await buildFixture('shell', {
    plugins: [chartValidator()],
    resolve: { alias: [{ find: /^\.\.\/library\/LibraryPage$/, replacement: fileURLToPath(new URL('./fixtures/shell/LibraryProbe.tsx', import.meta.url)) }] },
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(DEFAULT_SERVICE) },
  });
  service = bandService();
  harness = await startHarness(outDir, {
    service: (request, response, url) => service.extension(request, response, url),
    native: {
      audio_prepare: (args) => `prepared-${String(args.url).includes('vocals') ? 'guide' : 'source'}`,
      audio_start: () => {
        engine = { running: true, positionMs: 3000, error: '' };
        return null;
      },
      audio_status: () => ({ ...engine, peak: 0, takes: [], latencyMs: null }),
      audio_stop: () => {
        engine = { ...engine, running: false };
        return null;
      },
      audio_release: () => null,
    },
  });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
  rmSync(outDir, { recursive: true, force: true });
});

beforeEach(() => {
  service.songs.clear();
  service.edits.clear();
  service.objects.clear();
  service.saves.length = 0;
  harness.nativeCalls.length = 0;
});

afterEach(async () => {
  for (const o of opened) {
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  }
  opened = [];
});

/** A signed-in page on the private test service; the shell's store is `window.store`. */
async function signedIn(account = USER, desktop = false) {
  const o = await openPage(browser, harness, { stored: { url: harness.origin, key: ANON_KEY }, desktop });
  opened.push(o);
  o.page.setDefaultTimeout(8000);
  const questions: string[] = [];
  o.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void dialog.accept();
  });
  await o.page.goto(harness.origin + '/');
  await signIn(o.page, account);
  return { ...o, questions };
}

async function signIn(page: Page, account: { email: string; password: string }) {
  await page.getByLabel('E-Mail').fill(account.email);
  await page.getByLabel('Passwort').fill(account.password);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
}

async function openChart(page: Page, songId: string) {
  await page.evaluate((id) => (window as unknown as { store: { getState(): { openChart(id: string): void } } }).store.getState().openChart(id), songId);
  await page.getByRole('heading', { name: 'Euer Song. Eure Parts.' }).waitFor();
}

const storeState = (page: Page) =>
  page.evaluate(() => {
    const { editorDirty, editorDraft, audioBusy } = (window as unknown as { store: { getState(): Record<string, unknown> } }).store.getState();
    return { editorDirty, editorDraft, audioBusy };
  });

const rows = (page: Page) => page.getByRole('list', { name: 'Songzeilen' }).getByRole('button');
const field = (page: Page, name: string) => page.getByLabel(name, { exact: true });

describe('chart editor', () => {
  // What the real service cannot produce on demand: a finished song always has its instrumental.
  it('opens a song without instrumental for editing, without waveform', async () => {
    addSong('s1', GENERATED, { instrumental_path: null });
    const { page } = await signedIn();
    await openChart(page, 's1');
    await page.getByText('Die Wellenform ist noch nicht bereit.', { exact: true }).waitFor();
    await page.getByText('Version 1').waitFor();
    await page.getByRole('button', { name: 'Zeile teilen' }).click();
    await expect.poll(() => rows(page).count()).toBe(4);
  });

  it('shows refused edits beside the chart and keeps it; keys move the selection and undo', async () => {
    addSong('s1', chart([line('a', 1000, 1005, 'a b c d e'), line('b', 2000, 3000, 'zwei'), line('c', 4000, 5000, 'drei')]));
    const { page } = await signedIn();
    await openChart(page, 's1');
    await page.getByRole('heading', { name: 'Zeile 1 bearbeiten' }).waitFor();
    await page.getByLabel('Text', { exact: true }).fill('a b c d e f');
    await page.getByRole('alert').getByText('Die Zeile ist zu kurz für diesen Text.').waitFor();
    expect(await page.getByLabel('Text', { exact: true }).inputValue()).toBe('a b c d e');
    expect(await storeState(page)).toMatchObject({ editorDirty: false });

    // An empty number field commits a value the chart check refuses.
    await field(page, 'Ende (ms)').fill('');
    await field(page, 'Ende (ms)').press('Enter');
    await page.getByRole('alert').getByText(/^Ungültiges Chart: /).waitFor();
    expect(await field(page, 'Ende (ms)').inputValue()).toBe('1005');

    await page.locator('body').click({ position: { x: 2, y: 2 } });
    await page.keyboard.press('ArrowDown');
    await page.getByRole('heading', { name: 'Zeile 2 bearbeiten' }).waitFor();
    await page.getByRole('button', { name: 'Zeile entfernen' }).click();
    await expect.poll(() => rows(page).count()).toBe(2);
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.locator('body').click({ position: { x: 2, y: 2 } });
    await page.keyboard.press('Control+z');
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.keyboard.press('ArrowUp');
    await page.getByRole('heading', { name: 'Zeile 1 bearbeiten' }).waitFor();

    // In a browser there is nothing to hear and no native command at all.
    expect(await page.getByRole('button', { name: 'Zeile anhören' }).count()).toBe(0);
    await page.keyboard.press('Space');
    expect(harness.nativeCalls).toEqual([]);
  });

  it('imports a duet karaoke file as undoable lines and exports the chart as text', async () => {
    addSong('s1', GENERATED);
    const { page } = await signedIn();
    await openChart(page, 's1');
    await page.getByText('Version 1').waitFor();
    const file = '#TITLE:Lied\n#BPM:15000\n#GAP:0\nP1\n: 1000 500 0 Hallo\n- 2000\n: 3000 1000 0 Beide\nP2\n: 3000 1000 0 Beide\nE\n';
    await page.getByLabel('Karaoke-Text importieren').setInputFiles({ name: 'duett.txt', mimeType: 'text/plain', buffer: Buffer.from(file) });
    await expect.poll(() => rows(page).allInnerTexts()).toEqual(['01\nHallo\n1,00–1,50 s · P1', '02\nBeide\n3,00–4,00 s · P1 + P2']);

    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Karaoke-Text exportieren' }).click();
    const saved = await download;
    expect(saved.suggestedFilename()).toBe('Band - Lied.txt');
    const exported = readFileSync((await saved.path())!);
    const text = exported.toString('utf8');
    expect(text).toMatch(/^#TITLE:Lied\n#ARTIST:Band\n#MP3:Band - Lied\.mp3\n#AUDIO:Band - Lied\.mp3\n#BPM:\d+\n#GAP:1000\n#P1:Stimme 1\n#P2:Stimme 2\nP1\n/);
    expect(text).toContain('\nP2\n');

    // The exported file reads back into the same lines.
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.getByLabel('Karaoke-Text importieren').setInputFiles({ name: 'zurück.txt', mimeType: 'text/plain', buffer: exported });
    await expect.poll(() => rows(page).allInnerTexts()).toEqual(['01\nHallo\n1,00–1,50 s · P1', '02\nBeide\n3,00–4,00 s · P1 + P2']);
    await page.getByRole('status').getByText('Karaoke-Text importiert.', { exact: true }).waitFor();

    // A row that is not UTF-8 beside UTF-8 umlauts is read on its own and named.
    const mixed = Buffer.concat([Buffer.from('#BPM:300\n: 0 2 0 Grüße\n: 2 2 0  Caf'), Buffer.from([0xe9]), Buffer.from('\n')]);
    await page.getByLabel('Karaoke-Text importieren').setInputFiles({ name: 'gemischt.txt', mimeType: 'text/plain', buffer: mixed });
    await expect.poll(() => rows(page).allInnerTexts()).toEqual(['01\nGrüße Café\n0,00–0,20 s · P1']);
    await page
      .getByRole('status')
      .getByText('Karaoke-Text importiert. Zeile 3 ist kein gültiges UTF-8 und wurde als Windows-1252 gelesen; bitte Umlaute dort prüfen.')
      .waitFor();
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    await expect.poll(() => rows(page).count()).toBe(3);

    await page.getByLabel('Karaoke-Text importieren').setInputFiles({ name: 'kaputt.txt', mimeType: 'text/plain', buffer: Buffer.from('#BPM:300\n: 0 1 0 a\nquatsch\n') });
    await page.getByRole('alert').getByText('Die Datei lässt sich nicht lesen: Zeile 3: unbekannter Eintrag.').waitFor();
    expect(await rows(page).count()).toBe(3);
  });

  it('in the desktop app plays the selected line with lead-in and guide, follows the engine and releases on leaving', async () => {
    addSong('s1', GENERATED);
    const { page } = await signedIn(USER, true);
    await openChart(page, 's1');
    await rows(page).nth(1).click();
    await page.getByRole('button', { name: 'Zeile anhören' }).click();
    await page.getByRole('button', { name: 'Wiedergabe stoppen' }).waitFor();
    expect(await storeState(page)).toMatchObject({ audioBusy: true });
    const start = harness.nativeCalls.find((c) => c.name === 'audio_start')!;
    expect(start.args).toEqual({
      request: {
        mode: 'listen', source: 'prepared-source', guide: 'prepared-guide', guideGain: 0.5, startMs: 3000, endMs: 6000,
        latencyMs: 0, userId: USER.id, sessionId: 's1', lines: [],
      },
    });
    const prepares = harness.nativeCalls.filter((c) => c.name === 'audio_prepare').map((c) => c.args as { url: string; origin: string });
    expect(prepares.map((p) => [new URL(p.url).pathname, p.origin]).sort()).toEqual([
      ['/storage/v1/object/sign/stems/g/s1/instrumental.wav', harness.origin],
      ['/storage/v1/object/sign/stems/g/s1/vocals.wav', harness.origin],
    ]);
    await expect.poll(() => harness.nativeCalls.filter((c) => c.name === 'audio_status').length).toBeGreaterThan(1);

    // The run ends: the button returns and the app is free again.
    engine = { running: false, positionMs: 6000, error: '' };
    await page.getByRole('button', { name: 'Zeile anhören' }).waitFor();
    expect(await storeState(page)).toMatchObject({ audioBusy: false });

    // Space plays again without a second preparation; leaving releases both sources.
    await page.locator('body').click({ position: { x: 2, y: 2 } });
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Wiedergabe stoppen' }).waitFor();
    engine = { running: false, positionMs: 6000, error: '' };
    await page.getByRole('button', { name: 'Zeile anhören' }).waitFor();
    expect(harness.nativeCalls.filter((c) => c.name === 'audio_prepare')).toHaveLength(2);
    await page.getByRole('button', { name: 'Zur Setlist' }).click();
    await expect.poll(() => harness.nativeCalls.filter((c) => c.name === 'audio_release').map((c) => (c.args as { id: string }).id).sort()).toEqual(['prepared-guide', 'prepared-source']);
  });
});
