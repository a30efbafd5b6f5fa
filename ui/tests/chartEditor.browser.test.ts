import { readFileSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin';
import type { Chart, ChartLine } from '../shared/chart/chart';
import { DEFAULT_SERVICE } from '../vite.config';
import { bandService, song, STALE_VERSION, type BandService } from './bandService';
import { ANON_KEY, OTHER_USER, USER, buildFixture, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';

let browser: Browser;
let harness: Harness;
let outDir: string;
let service: BandService;
let opened: OpenedPage[] = [];
/** What the fake engine reports while a line plays. */
let engine = { running: false, positionMs: 0, error: '' };

const EDITOR_CHUNK = /\/assets\/ChartEditor-[^/]+\.js$/;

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
  it('opens the generated chart, retimes by the region, edits, splits, merges, undoes and saves a new version', async () => {
    addSong('s1', GENERATED);
    const { page, requests } = await signedIn();
    expect(requests.filter((r) => EDITOR_CHUNK.test(r))).toEqual([]);
    await openChart(page, 's1');
    expect(requests.filter((r) => EDITOR_CHUNK.test(r))).toHaveLength(1);

    await page.getByText('Version 1').waitFor();
    expect(await rows(page).allInnerTexts()).toEqual([
      '01\nHallo schöne Welt\n1.00–3.00 s · P1',
      '02\nwir singen heute\n4.00–6.00 s · P2',
      '03\nHallo schöne Welt\n7.00–9.00 s · P1',
    ]);
    await page.getByText('Ziehe die Grenzen der ausgewählten Zeile oder ändere die Zeiten rechts.').waitFor();
    await page.locator('[aria-label="Wellenform mit verschiebbaren Zeilengrenzen"][data-drawn="true"]').waitFor();

    // Select the second line, then drag its region's end to the right.
    await rows(page).nth(1).click();
    await page.getByRole('heading', { name: 'Zeile 2 bearbeiten' }).waitFor();
    const handle = page.locator('[part~="region-handle-right"]');
    const box = (await handle.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + box.height / 2, { steps: 6 });
    await page.mouse.up();
    await expect.poll(async () => Number(await field(page, 'Ende (ms)').inputValue())).toBeGreaterThan(6500);
    const end = Number(await field(page, 'Ende (ms)').inputValue());
    expect(await field(page, 'Start (ms)').inputValue()).toBe('4000');
    expect(await rows(page).nth(1).innerText()).toContain(`4.00–${(end / 1000).toFixed(2)} s · P2`);
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
    await page.getByRole('status').getByText('Ungespeicherte Änderungen').waitFor();

    // New text: the words are spread over the line again.
    await page.getByLabel('Text', { exact: true }).fill('eins zwei drei vier');
    await page.getByText('Wortzeiten verfeinern (4)').click();
    expect(await field(page, 'Start von drei').inputValue()).toBe(String(4000 + Math.floor((2 * (end - 4000)) / 4)));

    await page.getByRole('button', { name: 'Zeile teilen' }).click();
    await expect.poll(() => rows(page).count()).toBe(4);
    expect(await page.getByLabel('Text', { exact: true }).inputValue()).toBe('eins zwei');
    await page.getByRole('button', { name: 'Mit nächster verbinden' }).click();
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await page.getByLabel('Text', { exact: true }).inputValue()).toBe('eins zwei drei vier');
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    await page.getByRole('status').getByText('Änderung rückgängig gemacht.').waitFor();
    await expect.poll(() => rows(page).count()).toBe(4);

    await page.getByRole('button', { name: 'Chart speichern' }).click();
    await page.getByRole('status').getByText('Chart gespeichert. Neue Sessions verwenden diese Version.').waitFor();
    await page.getByText('Version 2').waitFor();
    expect(service.saves).toEqual([{ song: 's1', version: 1, user: USER.id }]);
    const saved = service.edits.get('s1')!.chart as Chart;
    expect(saved.lines.map((l) => l.text)).toEqual(['Hallo schöne Welt', 'eins zwei', 'drei vier', 'Hallo schöne Welt']);
    expect(saved.referencePitch).toEqual(GENERATED.referencePitch);
    expect(saved.song.audioFingerprint).toBe('fp-1');
    expect(await storeState(page)).toMatchObject({ editorDirty: false, editorDraft: null });

    // Undo after saving makes the page dirty again: the undone chart differs from the saved one.
    await page.getByRole('button', { name: 'Rückgängig' }).click();
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
  });

  it('refuses a save based on a version another user saved meanwhile, and shows theirs after reloading', async () => {
    addSong('s1', GENERATED);
    const mia = await signedIn(USER);
    await openChart(mia.page, 's1');
    await mia.page.getByText('Version 1').waitFor();
    const ben = await signedIn(OTHER_USER);
    await openChart(ben.page, 's1');
    await ben.page.getByText('Version 1').waitFor();

    await ben.page.getByLabel('Text', { exact: true }).fill('Bens Zeile');
    await ben.page.getByRole('button', { name: 'Chart speichern' }).click();
    await ben.page.getByText('Version 2').waitFor();

    await mia.page.getByLabel('Text', { exact: true }).fill('Mias Zeile');
    await mia.page.getByRole('button', { name: 'Chart speichern' }).click();
    await mia.page.getByRole('alert').getByText(STALE_VERSION).waitFor();
    expect(await mia.page.getByText('Version 1').count()).toBe(1);
    expect(await storeState(mia.page)).toMatchObject({ editorDirty: true });
    expect(service.saves.map((s) => [s.user, s.version])).toEqual([[OTHER_USER.id, 1], [USER.id, 1]]);

    await mia.page.getByRole('button', { name: 'Neu laden' }).click();
    expect(mia.questions).toEqual(['Ungespeicherte Änderungen verwerfen und neu laden?']);
    await mia.page.getByText('Version 2').waitFor();
    expect(await mia.page.getByLabel('Text', { exact: true }).inputValue()).toBe('Bens Zeile');
    expect(await storeState(mia.page)).toMatchObject({ editorDirty: false, editorDraft: null });
  });

  it('keeps unsaved work as a draft that survives reloading the page', async () => {
    addSong('s1', GENERATED);
    const { page, questions } = await signedIn();
    await openChart(page, 's1');
    await page.getByLabel('Text', { exact: true }).fill('noch nicht gespeichert');
    // The dirty page asks before it unloads; the test's dialog handler consents.
    await page.reload();
    expect(questions).toEqual(['']);
    await signIn(page, USER);
    await openChart(page, 's1');
    await page.getByRole('status').getByText('Ungespeicherter Entwurf wiederhergestellt.').waitFor();
    expect(await page.getByLabel('Text', { exact: true }).inputValue()).toBe('noch nicht gespeichert');
    expect(await storeState(page)).toMatchObject({ editorDirty: true });
    // Nothing was saved; the draft is still based on version 1.
    await page.getByText('Version 1').waitFor();
    expect(service.saves).toEqual([]);
  });

  it.each([
    ['an edited chart opens before the generated one', () => {
      addSong('s1', GENERATED, { chart_version: 4 });
      service.edits.set('s1', { chart: chart([line('e1', 500, 1500, 'bearbeitet')]), version: 4 });
    }, ['Version 4', 'bearbeitet'], 'Wellenform mit verschiebbaren Zeilengrenzen'],
    ['a waveform 0.06 s off is refused while editing still works', () => addSong('s1', GENERATED, {}, 20.06), ['Version 1', 'Ungültige Wellenform.'], null],
    ['a missing waveform file', () => {
      addSong('s1', GENERATED);
      service.objects.delete('stems/g/s1/waveform.json');
    }, ['Wellenform noch nicht verfügbar. Text und Zeiten können bereits bearbeitet werden.'], null],
    ['a song without instrumental', () => addSong('s1', GENERATED, { instrumental_path: null }), ['Die Wellenform ist noch nicht bereit.'], null],
    ['a song without chart', () => addSong('s1', null, { chart_path: null }), ['Das Chart ist noch nicht bereit.', 'Chart konnte nicht geladen werden.'], null],
    ['a generated chart failing the check', () => addSong('s1', chart([line('x', 0, 30_000, 'zu lang')])), ['Ungültiges Timing: x', 'Chart konnte nicht geladen werden.'], null],
  ])('%s', async (_, arrange, texts, waveform) => {
    arrange();
    const { page } = await signedIn();
    await openChart(page, 's1');
    for (const text of texts) await page.getByText(text, { exact: true }).first().waitFor();
    if (waveform) await page.getByRole('img', { name: waveform }).waitFor();
    if (texts.includes('Version 1')) {
      // The editor stays usable without a waveform.
      await page.getByRole('button', { name: 'Zeile teilen' }).click();
      await expect.poll(() => rows(page).count()).toBe(4);
    }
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
    await expect.poll(() => rows(page).allInnerTexts()).toEqual(['01\nHallo\n1.00–1.50 s · P1', '02\nBeide\n3.00–4.00 s · P1 + P2']);

    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Karaoke-Text exportieren' }).click();
    const saved = await download;
    expect(saved.suggestedFilename()).toBe('Band - Lied.txt');
    const text = readFileSync((await saved.path())!, 'utf8');
    expect(text).toContain('#ARTIST:Band\n#BPM:15000\n#GAP:0\nP1\n: 1000 500 ');
    expect(text).toContain('\nP2\n: 3000 1000 ');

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
