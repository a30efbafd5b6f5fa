import { describe, expect, it } from 'vitest';
import type { Take } from '../sessions/engine';
import type { Chart } from '../shared/chart/chart';
import { wav24 } from '../sessions/testing';
import { USER } from './harness';
import { chart, chartLine, OTHER_ID, panelSuite, playerRow, SESSION_ID, sessionRow, SONG_ID, type FakeEngine, type FakeService, type Panel } from './sessionPanels';

const suite = panelSuite();

const TEXT_PRE_ROLL = 'Vier Sekunden Vorlauf. Wiederholungen bleiben lokal; du entscheidest, welcher Take in den Mix kommt.';
const KEY = 'lyrafold.latency.Eingebaut.Lautsprecher';
const words = [
  { text: 'Hallo', startMs: 1000, endMs: 1500 },
  { text: 'schöne', startMs: 1500, endMs: 2200 },
  { text: 'Welt', startMs: 2200, endMs: 3000 },
];
const CHART = chart([
  chartLine('a', 1000, 3000, 'Hallo schöne Welt', ['P1'], words),
  chartLine('b', 4000, 5000, 'Nur für Ben', ['P2']),
  chartLine('c', 6000, 8000, 'Alle zusammen', ['P1', 'P2']),
]);
const stems = { id: SONG_ID, instrumental_path: 'g/inst.flac', vocals_path: 'g/vocals.flac' };

function take(id: string, lineId: string, songStartSample: number, durationSamples = 48_000): Take {
  return { createdAtMs: 1, id, userId: USER.id, sessionId: SESSION_ID, lineId, durationSamples, songStartSample, latencyOffsetSamples: 1200 };
}
const takeRow = (id: string, line_id: string, selected: boolean, upload_complete: boolean) =>
  ({ id, line_id, storage_path: `g/${SESSION_ID}/${id}.wav`, selected, upload_complete, attempt: 1, session_id: SESSION_ID, user_id: USER.id });
const loud = wav24(Array.from({ length: 4800 }, (_, i) => Math.sin(i / 7) * 0.5));
const silent = wav24(new Array(4800).fill(0));


async function studio(
  options: {
    desktop?: boolean; storage?: Record<string, string>; confirm?: boolean; finished?: boolean; holdUploads?: boolean; chart?: Chart;
    before?: (e: FakeEngine, s: FakeService) => void;
  } = {},
) {
  const panel = await suite.open(
    {
      panel: 'studio',
      session: sessionRow('recording'),
      players: [playerRow(USER.id, 'P1', { finished: options.finished ?? false }), playerRow(OTHER_ID, 'P2')],
      chart: options.chart ?? CHART,
      holdUploads: options.holdUploads,
    },
    {
      ...options,
      before: (engine, service) => {
        service.tables.songs = [stems];
        service.tables.takes = [];
        options.before?.(engine, service);
      },
    },
  );
  await panel.opened.page.getByRole('heading', { name: 'Dein kleines Studio' }).waitFor();
  return panel;
}

const button = (p: Panel, name: string) => p.opened.page.getByRole('button', { name, exact: true });
const text = (p: Panel, t: string) => p.opened.page.getByText(t, { exact: true });
const startRequests = (p: Panel) => p.named('audio_start').map((c) => (c.args as { request: Record<string, unknown> }).request);

async function loadStems(p: Panel) {
  await button(p, 'Instrumental laden').click();
  await text(p, 'Instrumental und Guide sind lokal bereit.').waitFor();
}

/** Plays the end of a run: the engine stops with the given report. */
function finishRun(p: Panel, change: Partial<FakeEngine['status']> = {}) {
  p.engine.status = { ...p.engine.status, running: false, phase: 'Fertig', ...change };
}

describe('recording studio outside the desktop app', () => {
  it('shows only its heading, the notice and the submit button, and sends no command', async () => {
    const p = await studio({ desktop: false });
    await text(p, 'P1 · 0 von 2 Zeilen ausgewählt').waitFor();
    await text(p, 'Aufnahmen funktionieren in der installierten Lyrafold-App für Mac und Windows.').waitFor();
    expect(await button(p, 'Meine Stimme abgeben').isDisabled()).toBe(true);
    for (const name of ['Instrumental laden', 'Pegel testen · 10 s', 'Diese Zeile aufnehmen']) expect(await button(p, name).count()).toBe(0);
    await expect.poll(() => p.named('read').length).toBeGreaterThan(0);
    expect(suite.harness.nativeCalls).toEqual([]);
  });
});

describe('recording studio', () => {
  it('opens with takes, devices and the saved offset of the default device pair', async () => {
    const p = await studio({ storage: { [KEY]: '25' } });
    await expect.poll(() => p.opened.page.getByLabel('Latenz-Offset (ms)').inputValue()).toBe('25');
    expect(p.named('audio_takes')[0]?.args).toEqual({ userId: USER.id, sessionId: SESSION_ID });
    expect(await p.opened.page.getByLabel('Mikrofon', { exact: true }).locator('option').allTextContents()).toEqual(['Systemstandard', 'USB-Mikrofon', 'Eingebaut']);
    expect(await p.opened.page.getByLabel('Kopfhörer / Ausgabe').locator('option').allTextContents()).toEqual(['Systemstandard', 'Kopfhörer', 'Lautsprecher']);
    expect(await p.opened.page.getByLabel('Zeile wählen').locator('option').allTextContents()).toEqual(['1. Hallo schöne Welt', '2. Alle zusammen']);
    await text(p, TEXT_PRE_ROLL).waitFor();
    await text(p, 'Deine nächste Zeile').waitFor();
    await text(p, 'Dein Solo').waitFor();
    expect(await button(p, 'Diese Zeile aufnehmen').isDisabled()).toBe(true);
  });

  it.each([
    ['instrumental and guide', stems, ['g/inst.flac', 'g/vocals.flac'], 'Instrumental und Guide sind lokal bereit.'],
    ['no guide', { ...stems, vocals_path: null }, ['g/inst.flac'], 'Instrumental ist lokal bereit. Kein Vocal-Guide verfügbar.'],
    ['no instrumental', { ...stems, instrumental_path: null }, [], 'Instrumental fehlt.'],
  ])('loads the stems: %s', async (_, song, paths, shown) => {
    const p = await studio({ before: (_e, service) => void (service.tables.songs = [song]) });
    await button(p, 'Instrumental laden').click();
    await text(p, shown).waitFor();
    const steps = p.calls.filter((c) => c.kind === 'sign' || c.name === 'audio_prepare');
    expect(steps.map((c) => c.name)).toEqual(paths.flatMap((path) => [`stems/${path}`, 'audio_prepare']));
    for (const [i, path] of paths.entries()) {
      expect(steps[i * 2]!.args).toEqual({ expiresIn: 300 });
      expect(steps[i * 2 + 1]!.args).toEqual({ url: expect.stringMatching(new RegExp(`^${suite.harness.origin}/storage/v1/object/sign/stems/${path}\\?token=`)), origin: suite.harness.origin });
    }
  });

  it('records the selected line, follows it word by word, and lists the new takes with their outline', async () => {
    const p = await studio({ storage: { [KEY]: '25' } });
    await expect.poll(() => p.opened.page.getByLabel('Latenz-Offset (ms)').inputValue()).toBe('25');
    await loadStems(p);
    await p.opened.page.getByLabel('Ich nutze Kopfhörer, damit kein Instrumental im Mikrofon landet.').check();
    await button(p, 'Diese Zeile aufnehmen').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(startRequests(p)[0]).toEqual({
      mode: 'record', source: '00000000-0000-4000-8000-000000000001', guide: '00000000-0000-4000-8000-000000000002', guideGain: 0,
      input: 'Eingebaut', output: 'Lautsprecher', startMs: -3000, endMs: 3325, latencyMs: 25, userId: USER.id, sessionId: SESSION_ID,
      lines: [{ id: 'a', startMs: 1000, endMs: 3000 }],
    });
    await expect.poll(async () => (await p.store()).audioBusy).toBe(true);
    await button(p, 'Abbrechen').waitFor();
    expect(await button(p, 'Alle meine Zeilen').isDisabled()).toBe(true);

    p.engine.status = { ...p.engine.status, positionMs: 500 };
    await p.opened.page.locator('.stage-countdown').getByText('1', { exact: true }).waitFor();
    await text(p, 'Aufnahme').waitFor();
    p.engine.status = { ...p.engine.status, positionMs: 1600 };
    await text(p, 'Du bist dran!').waitFor();
    expect(await p.opened.page.locator('.word.active').allTextContents()).toEqual(['schöne ']);

    p.engine.takes = [take('t-loud', 'a', 40_000), take('t-silent', 'a', 40_000)];
    p.engine.wav.set('t-loud', loud).set('t-silent', silent);
    finishRun(p);
    await text(p, 'Lokaler Versuch 2').waitFor();
    await expect.poll(async () => (await p.store()).audioBusy).toBe(false);
    expect(p.named('audio_takes').length).toBe(2);
    await p.opened.page.getByRole('img', { name: 'Wellenform von Lokaler Versuch 1' }).waitFor();
    expect(await p.opened.page.getByText('Kein Signal erkannt – Mikrofon prüfen.').count()).toBe(1);
    expect(await p.opened.page.locator('li', { hasText: 'Lokaler Versuch 2' }).getByText('Kein Signal erkannt – Mikrofon prüfen.').count()).toBe(1);
    expect(await text(p, '1,0 s · Lokal gespeichert').count()).toBe(2);

    await button(p, 'Alle meine Zeilen').click();
    await expect.poll(() => startRequests(p).length).toBe(2);
    expect(startRequests(p)[1]).toMatchObject({
      mode: 'record', startMs: -3000, endMs: 8325,
      lines: [{ id: 'a', startMs: 1000, endMs: 3000 }, { id: 'c', startMs: 6000, endMs: 8000 }],
    });
    await button(p, 'Abbrechen').click();
    await expect.poll(() => p.named('audio_stop').length).toBe(1);
  });

  it('shows the voice against the melody while recording, and each new take\'s scores', async () => {
    // 220 Hz under line a (1000–3000 ms), rests before and after.
    const f0Hz = Array.from({ length: 400 }, (_, i) => (i >= 100 && i < 300 ? 220 : 0));
    const p = await studio({ chart: { ...CHART, referencePitch: { hopMs: 10, f0Hz } } });
    await loadStems(p);
    await p.opened.page.getByLabel('Ich nutze Kopfhörer, damit kein Instrumental im Mikrofon landet.').check();
    await button(p, 'Diese Zeile aufnehmen').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    // The window -3000–3300 ms holds the values from the song's start to 3300 ms.
    expect(startRequests(p)[0]!.referencePitch).toEqual({ hopMs: 10, fromMs: 0, f0Hz: f0Hz.slice(0, 331) });

    const lane = p.opened.page.getByRole('img', { name: 'Tonhöhe', exact: true });
    const dots = (tone: string) => lane.locator(`.pitch-dot.${tone}`).count();
    // An octave down and 5 cents sharp are in tune, a minor third up is not, an unvoiced frame shows nothing.
    p.engine.pitch.push({ ms: 1500, hz: 110 }, { ms: 1510, hz: 220.6 }, { ms: 1520, hz: 262 }, { ms: 1530, hz: null });
    p.engine.status = { ...p.engine.status, positionMs: 1600 };
    await expect.poll(() => dots('in')).toBe(2);
    expect(await dots('off')).toBe(1);
    expect(await lane.locator('.pitch-word.active').allTextContents()).toEqual(['schöne']);
    // Frames add up over the reports; those more than 4 s behind go.
    p.engine.pitch.push({ ms: 1700, hz: 219 });
    p.engine.status = { ...p.engine.status, positionMs: 1800 };
    await expect.poll(() => dots('in')).toBe(3);
    p.engine.pitch.push({ ms: 5600, hz: 300 });
    p.engine.status = { ...p.engine.status, positionMs: 5600 };
    await expect.poll(() => lane.locator('.pitch-dot').count()).toBe(2);
    expect(await dots('free')).toBe(1);

    p.engine.takes = [{ ...take('t1', 'a', 40_000), pitchAccuracy: 0.823, timingMs: -12.4 }, take('t2', 'a', 40_000)];
    p.engine.wav.set('t1', loud).set('t2', loud);
    finishRun(p);
    await text(p, 'Lokaler Versuch 2').waitFor();
    await expect.poll(() => lane.count()).toBe(0);
    const scores = (title: string) => p.opened.page.locator('li', { hasText: title }).locator('.take-scores').allTextContents();
    expect(await scores('Lokaler Versuch 1')).toEqual(['Treffsicherheit 82 % · 12 ms zu früh']);
    expect(await scores('Lokaler Versuch 2')).toEqual([]);

    // Runs that do not record show no lane.
    await button(p, 'Pegel testen · 10 s').click();
    p.engine.pitch.push({ ms: 100, hz: 220 });
    await button(p, 'Abbrechen').waitFor();
    expect(await lane.count()).toBe(0);
  });

  it('plays a take back from its place in the song and tests the level', async () => {
    const p = await studio({ before: (engine) => void ((engine.takes = [take('t1', 'a', 96_000)]), engine.wav.set('t1', loud)) });
    await button(p, 'Anhören').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(startRequests(p)[0]).toMatchObject({ mode: 'preview', source: 't1', guide: null, startMs: 2000, endMs: 3000, lines: [{ id: 'a', startMs: 1000, endMs: 3000 }] });
    finishRun(p);
    await expect.poll(() => button(p, 'Pegel testen · 10 s').isDisabled()).toBe(false);
    await button(p, 'Pegel testen · 10 s').click();
    await expect.poll(() => startRequests(p).length).toBe(2);
    expect(startRequests(p)[1]).toMatchObject({ mode: 'meter', source: null, startMs: 0, endMs: 10_000 });
    await text(p, 'Beim Singen sollte der Pegel unter 90 % bleiben.').waitFor();
    p.engine.status = { ...p.engine.status, peak: 0.97 };
    await text(p, 'Zu laut – Mikrofon leiser stellen').waitFor();
    expect(await p.opened.page.getByRole('meter', { name: 'Mikrofonpegel' }).getAttribute('high')).toBe('0.9');
  });

  it('calibrates, keeps the offset only on "Offset speichern", and asks again for a device pair without one', async () => {
    const p = await studio();
    await text(p, 'Für diese Geräte ist noch kein Klick-Offset gespeichert. Bitte mit Klick kalibrieren.').waitFor();
    await button(p, 'Mit Klick kalibrieren').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(startRequests(p)[0]).toMatchObject({ mode: 'calibrate', source: null, guide: null, startMs: 0, endMs: 10_000, latencyMs: 0 });
    finishRun(p, { latencyMs: 12.345, clickLagsMs: [12.3, 12.345, 13] });
    await text(p, 'Klick-Offset: 12,3 ms. Mit „Offset speichern“ übernehmen.').waitFor();
    await text(p, 'Klicks bei 12,3 / 12,3 / 13,0 ms · Abweichung 0,7 ms · sehr gleichmäßig').waitFor();
    const field = p.opened.page.getByLabel('Latenz-Offset (ms)');
    expect(await field.inputValue()).toBe('12.345');
    expect(await p.opened.page.evaluate((k) => localStorage.getItem(k), KEY)).toBeNull();

    await button(p, 'Offset speichern').click();
    await text(p, 'Offset für diese Geräte gespeichert.').waitFor();
    expect(await p.opened.page.evaluate((k) => localStorage.getItem(k), KEY)).toBe('12.345');

    await p.opened.page.getByLabel('Mikrofon', { exact: true }).selectOption('USB-Mikrofon');
    await expect.poll(() => field.inputValue()).toBe('0');
    await text(p, 'Für diese Geräte ist noch kein Klick-Offset gespeichert. Bitte mit Klick kalibrieren.').waitFor();
    await p.opened.page.getByLabel('Mikrofon', { exact: true }).selectOption('');
    await expect.poll(() => field.inputValue()).toBe('12.345');

    await field.fill('2000.5');
    expect(await button(p, 'Offset speichern').isDisabled()).toBe(true);
    await field.fill('-2000');
    expect(await button(p, 'Offset speichern').isDisabled()).toBe(false);
  });

  it('shows a failed start and a failed run as errors and frees the app again', async () => {
    const p = await studio();
    p.engine.startFails = 'Lokaler Audiospeicher voll. Bitte alte Takes löschen.';
    await button(p, 'Pegel testen · 10 s').click();
    await p.opened.page.getByRole('alert').getByText('Lokaler Audiospeicher voll. Bitte alte Takes löschen.').waitFor();
    expect((await p.store()).audioBusy).toBe(false);
    p.engine.startFails = undefined;
    await button(p, 'Pegel testen · 10 s').click();
    await button(p, 'Abbrechen').waitFor();
    finishRun(p, { phase: 'Fehler', error: 'Audio-Gerät wurde getrennt. Bitte Gerät prüfen und erneut aufnehmen.' });
    await p.opened.page.getByRole('alert').getByText('Audio-Gerät wurde getrennt. Bitte Gerät prüfen und erneut aufnehmen.').waitFor();
  });
});

describe('recording studio takes', () => {
  const oneTake = (engine: FakeEngine) => {
    engine.takes = [take('t1', 'a', 40_000)];
    engine.wav.set('t1', loud);
  };

  it('uploads, completes and selects a take, sending the bytes it already read', async () => {
    const p = await studio({
      before: (engine, service) => {
        oneTake(engine);
        service.rpc.register_take = () => ({ upload_complete: false, storage_path: `g/${SESSION_ID}/t1.wav` });
        service.rpc.select_take = () => void (service.tables.takes = [takeRow('t1', 'a', true, true)]);
      },
    });
    await p.opened.page.getByRole('img', { name: 'Wellenform von Lokaler Versuch 1' }).waitFor();
    await button(p, 'Hochladen & auswählen').click();
    await text(p, 'Take hochgeladen und für den Mix ausgewählt.').waitFor();
    expect(p.named('rpc').map((c) => [c.name, c.args])).toEqual([
      ['register_take', { p_id: 't1', p_session: SESSION_ID, p_line: 'a', p_samples: 48_000, p_start: 40_000, p_latency: 1200, p_bytes: loud.byteLength }],
      ['complete_take_upload', { p_take: 't1' }],
      ['select_take', { p_take: 't1' }],
    ]);
    expect(await p.opened.page.evaluate(() => (window as unknown as { __uploads: unknown[] }).__uploads)).toEqual([
      { bucket: 'takes', path: `g/${SESSION_ID}/t1.wav`, name: 't1.wav', type: 'audio/wav', size: loud.byteLength, fingerprintId: 't1' },
    ]);
    expect(p.named('audio_read_take')).toHaveLength(1);
    await text(p, '1,0 s · Für den Mix ausgewählt').waitFor();
    await text(p, 'P1 · 1 von 2 Zeilen ausgewählt').waitFor();
    expect(await button(p, 'Auswählen').isDisabled()).toBe(true);
    expect(await button(p, 'Löschen').isDisabled()).toBe(true);
    expect((await p.store()).audioBusy).toBe(false);
  });

  it('lets go of a take\'s bytes once its upload completed: choosing it again reads them anew', async () => {
    let stored = false;
    let selects = 0;
    const p = await studio({
      before: (engine, service) => {
        oneTake(engine);
        service.rpc.register_take = () => ({ upload_complete: stored, storage_path: `g/${SESSION_ID}/t1.wav` });
        service.rpc.complete_take_upload = () => void (stored = true);
        service.rpc.select_take = () => {
          if (++selects === 1) throw 'Auswahl fehlgeschlagen';
          service.tables.takes = [takeRow('t1', 'a', true, true)];
        };
      },
    });
    await p.opened.page.getByRole('img', { name: 'Wellenform von Lokaler Versuch 1' }).waitFor();
    await button(p, 'Hochladen & auswählen').click();
    await p.opened.page.getByRole('alert').getByText('Auswahl fehlgeschlagen').waitFor();
    expect(p.named('audio_read_take')).toHaveLength(1);
    await button(p, 'Hochladen & auswählen').click();
    await text(p, 'Take hochgeladen und für den Mix ausgewählt.').waitFor();
    expect(p.named('audio_read_take')).toHaveLength(2);
    expect(p.named('rpc').map((c) => c.name)).toEqual(['register_take', 'complete_take_upload', 'select_take', 'register_take', 'select_take']);
    expect(await p.opened.page.evaluate(() => (window as unknown as { __uploads: unknown[] }).__uploads)).toHaveLength(1);
  });

  it('only registers and selects a take that was uploaded before', async () => {
    const p = await studio({
      before: (engine, service) => {
        oneTake(engine);
        service.tables.takes = [takeRow('t1', 'a', false, true)];
        service.rpc.register_take = () => ({ upload_complete: true, storage_path: `g/${SESSION_ID}/t1.wav` });
      },
    });
    await text(p, '1,0 s · Hochgeladen').waitFor();
    await button(p, 'Auswählen').click();
    await text(p, 'Take hochgeladen und für den Mix ausgewählt.').waitFor();
    expect(p.named('rpc').map((c) => c.name)).toEqual(['register_take', 'select_take']);
    expect(await p.opened.page.evaluate(() => (window as unknown as { __uploads: unknown[] }).__uploads)).toEqual([]);
  });

  it('pauses an upload: the pause text, no completion, the app free again', async () => {
    const p = await studio({
      holdUploads: true,
      before: (engine, service) => {
        oneTake(engine);
        service.rpc.register_take = () => ({ upload_complete: false, storage_path: `g/${SESSION_ID}/t1.wav` });
      },
    });
    await button(p, 'Hochladen & auswählen').click();
    await button(p, 'Upload pausieren').click();
    await p.opened.page.getByRole('alert').getByText('Upload pausiert. Dieselbe Datei später erneut auswählen.').waitFor();
    expect(p.named('rpc').map((c) => c.name)).toEqual(['register_take']);
    await expect.poll(async () => (await p.store()).audioBusy).toBe(false);
    await text(p, '1,0 s · Lokal gespeichert').waitFor();
    // The unfinished take's bytes are still held: resuming reads nothing again.
    await button(p, 'Hochladen & auswählen').click();
    await button(p, 'Upload pausieren').waitFor();
    expect(p.named('audio_read_take')).toHaveLength(1);
    expect(await p.opened.page.evaluate(() => (window as unknown as { __uploads: { size: number }[] }).__uploads.map((u) => u.size)))
      .toEqual([loud.byteLength, loud.byteLength]);
  });

  it('deletes a take after asking: the stored object, its row, then the local files', async () => {
    const p = await studio({
      before: (engine, service) => {
        oneTake(engine);
        service.tables.takes = [takeRow('t1', 'a', false, true)];
      },
    });
    await button(p, 'Löschen').click();
    await expect.poll(() => p.named('audio_delete_take').length).toBe(1);
    expect(p.calls.filter((c) => ['remove', 'rpc'].includes(c.kind) || c.name === 'audio_delete_take').map((c) => [c.name, c.args])).toEqual([
      ['takes', { prefixes: [`g/${SESSION_ID}/t1.wav`] }],
      ['remove_take', { p_take: 't1' }],
      ['audio_delete_take', { id: 't1', userId: USER.id }],
    ]);
    await expect.poll(() => text(p, 'Lokaler Versuch 1').count()).toBe(0);
  });

  it('keeps the take when the question is declined', async () => {
    const p = await studio({ confirm: false, before: oneTake });
    await button(p, 'Löschen').click();
    await text(p, 'Lokaler Versuch 1').waitFor();
    expect(p.calls.filter((c) => c.kind === 'remove' || c.kind === 'rpc' || c.name === 'audio_delete_take')).toEqual([]);
  });

  it('submits once every line is chosen, with the offset', async () => {
    const p = await studio({
      storage: { [KEY]: '-12.5' },
      before: (_engine, service) => void (service.tables.takes = [takeRow('x1', 'a', true, true), takeRow('x2', 'c', true, true)]),
    });
    await text(p, 'P1 · 2 von 2 Zeilen ausgewählt').waitFor();
    await expect.poll(() => p.opened.page.getByLabel('Latenz-Offset (ms)').inputValue()).toBe('-12.5');
    await button(p, 'Meine Stimme abgeben').click();
    await text(p, 'Deine Stimme ist abgegeben. Der Host kann den Mix starten.').waitFor();
    expect(p.named('finish_recording').map((c) => c.args)).toEqual([{ p_session: SESSION_ID, p_latency: -12.5 }]);
    // Rows of takes from another computer count, but only local takes are listed.
    expect(await text(p, 'Lokaler Versuch 1').count()).toBe(0);
  });

  it('a submitted voice says so and cannot submit again', async () => {
    const p = await studio({ finished: true, before: (_e, service) => void (service.tables.takes = [takeRow('x1', 'a', true, true), takeRow('x2', 'c', true, true)]) });
    await text(p, 'P1 · 2 von 2 Zeilen ausgewählt · Abgegeben').waitFor();
    expect(await button(p, 'Meine Stimme abgeben').isDisabled()).toBe(true);
  });

  it('closes when the session leaves recording: stops the engine, releases every prepared stem, frees the app', async () => {
    const p = await studio();
    await loadStems(p);
    await p.opened.page.evaluate(() => (window as unknown as { store: { setState(s: object): void } }).store.setState({ audioBusy: true }));
    await p.update({ session: { status: 'mixing' } });
    await p.opened.page.getByRole('heading', { name: 'Dein kleines Studio' }).waitFor({ state: 'detached' });
    await expect.poll(() => p.named('audio_release').length).toBe(2);
    expect(p.named('audio_release').map((c) => c.args)).toEqual([
      { id: '00000000-0000-4000-8000-000000000001' },
      { id: '00000000-0000-4000-8000-000000000002' },
    ]);
    expect(p.named('audio_stop')).toHaveLength(1);
    expect((await p.store()).audioBusy).toBe(false);
  });
});
