import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine, PartName } from '../shared/chart/chart';
import type { Devices, Take } from './engine';
import { followWords } from './lyrics';
import {
  canSubmit, chosenCount, HeldTakeBytes, latencyKey, melodySlice, myLines, recordWindow, savedLatency, selectedLine, singersNote, studioRequest,
  studioStage, takeScores, takeSummary, type RunSetup, type TakeRow,
} from './studio';

function line(id: string, startMs: number, endMs: number, singers: PartName[] = ['P1'], text = 'la la', words: ChartLine['words'] = []): ChartLine {
  return { id, startMs, endMs, text, words, singers, type: singers.length === 1 ? 'solo' : 'group' };
}
const chart = (lines: ChartLine[]) => ({ lines }) as unknown as Chart;
const row = (line_id: string, selected: boolean, upload_complete: boolean, id = 'r-' + line_id): TakeRow =>
  ({ id, line_id, storage_path: 'p', selected, upload_complete, attempt: 1 });
const devices: Devices = { inputs: ['Mic'], outputs: ['Phones'], defaultInput: 'Mic', defaultOutput: 'Phones' };
const setup: RunSetup = {
  userId: 'u', sessionId: 's', devices, input: '', output: '', guideGain: 0.25, latencyMs: 25, instrumentalId: 'inst', guideId: '',
};

describe('my lines', () => {
  const lines = [line('a', 0, 1000, ['P1']), line('b', 1000, 2000, ['P2']), line('c', 2000, 3000, ['P1', 'P2'])];
  it('are the lines whose singers include my part, in chart order; a spectator has none', () => {
    expect(myLines(chart(lines), 'P1').map((l) => l.id)).toEqual(['a', 'c']);
    expect(myLines(chart(lines), 'P2').map((l) => l.id)).toEqual(['b', 'c']);
    expect(myLines(chart(lines), null)).toEqual([]);
  });
  it('the selected line falls back to the first when its id is unknown', () => {
    expect(selectedLine(lines, 'b')?.id).toBe('b');
    expect(selectedLine(lines, 'gone')?.id).toBe('a');
    expect(selectedLine([], 'a')).toBeUndefined();
  });
});

describe('record window', () => {
  it.each([
    ['one line, offset +25', [[1000, 3000]], 25, -3000, 3325],
    ['one line, offset -25', [[1000, 3000]], -25, -3000, 3300],
    ['a line past 360 s starts its pre-roll at 356 s', [[400_000, 402_000]], 0, 356_000, 402_300],
    ['all my lines: first start to last end', [[5000, 7000], [9000, 12_000], [20_000, 21_000]], 10, 1000, 21_310],
    ['no line: the start lies after the end', [], 0, 356_000, 300],
  ])('%s', (_, spans, latency, start, end) => {
    const lines = (spans as number[][]).map(([s, e], i) => ({ id: String(i), startMs: s!, endMs: e! }));
    expect(recordWindow(lines, latency as number)).toEqual({ startMs: start, endMs: end });
  });
});

describe('studio requests', () => {
  const a = line('a', 1000, 3000);
  const b = line('b', 5000, 6000);
  const take: Take = {
    createdAtMs: 1, id: 'take-1', userId: 'u', sessionId: 's', lineId: 'a', durationSamples: 48_000, songStartSample: 96_000, latencyOffsetSamples: 1200,
  };

  it('record sends the prepared stems, devices, window and the run lines, with no delay or schedule', () => {
    const request = studioRequest('record', { ...setup, guideId: 'guide' }, [a, b], a);
    expect(request).toEqual({
      mode: 'record', source: 'inst', guide: 'guide', guideGain: 0.25, input: 'Mic', output: 'Phones',
      startMs: -3000, endMs: 6325, latencyMs: 25, userId: 'u', sessionId: 's',
      lines: [{ id: 'a', startMs: 1000, endMs: 3000 }, { id: 'b', startMs: 5000, endMs: 6000 }],
    });
    expect(request).not.toHaveProperty('delayMs');
    expect(request).not.toHaveProperty('scheduled');
  });

  it('without guide, chosen devices or defaults the fields are null', () => {
    const request = studioRequest('record', { ...setup, devices: { ...devices, defaultInput: null, defaultOutput: null } }, [a], a);
    expect(request).toMatchObject({ guide: null, input: null, output: null });
    expect(studioRequest('meter', { ...setup, input: 'USB', output: 'HDMI' }, [], a)).toMatchObject({ input: 'USB', output: 'HDMI' });
  });

  it('preview plays the take from its song position (96000 + 48000 samples = 2000–3000 ms)', () => {
    expect(studioRequest('preview', setup, [], a, take)).toMatchObject({
      mode: 'preview', source: 'take-1', guide: null, startMs: 2000, endMs: 3000, lines: [{ id: 'a', startMs: 1000, endMs: 3000 }],
    });
  });

  it.each(['meter', 'calibrate'] as const)('%s plays 10 s with no source and the selected line', (mode) => {
    expect(studioRequest(mode, { ...setup, guideId: 'guide' }, [a, b], b)).toMatchObject({
      mode, source: null, guide: null, startMs: 0, endMs: 10_000, guideGain: 0.25, latencyMs: 25, lines: [{ id: 'b', startMs: 5000, endMs: 6000 }],
    });
    expect(studioRequest(mode, setup, [], undefined).lines).toEqual([]);
  });
});

describe('the melody a record run sings against', () => {
  // Value i is i + 1 Hz, so a slice shows which positions it took.
  const contour = (count: number, hopMs = 10) => ({ hopMs, f0Hz: Array.from({ length: count }, (_, i) => i + 1) });
  const values = (from: number, to: number, step = 1) => Array.from({ length: Math.floor((to - from) / step) + 1 }, (_, i) => from + i * step);

  it.each([
    ['a window inside the contour, both ends included', contour(1000), 1000, 1050, { hopMs: 10, fromMs: 1000, f0Hz: values(101, 106) }],
    ['ends between two values take those inside', contour(1000), 1005, 1031, { hopMs: 10, fromMs: 1010, f0Hz: values(102, 104) }],
    ['the pre-roll before the song starts at the first value', contour(1000), -3000, 20, { hopMs: 10, fromMs: 0, f0Hz: [1, 2, 3] }],
    ['a window past the contour ends at its last value', contour(100), 970, 5000, { hopMs: 10, fromMs: 970, f0Hz: [98, 99, 100] }],
    ['a hop of 12.5 ms', contour(100, 12.5), 30, 80, { hopMs: 12.5, fromMs: 37.5, f0Hz: [4, 5, 6, 7] }],
    ['a window wholly after the contour has none', contour(100), 2000, 3000, undefined],
    ['no contour has none', { hopMs: 10, f0Hz: [] }, -3000, 3325, undefined],
    ['a window where the melody rests has none', { hopMs: 10, f0Hz: [220, 0, 0, 0, 330] }, 10, 30, undefined],
  ])('%s', (_, melody, startMs, endMs, expected) => {
    expect(melodySlice(melody, startMs, endMs)).toEqual(expected);
  });

  it('keeps rests inside the window as 0', () => {
    expect(melodySlice({ hopMs: 10, f0Hz: [0, 220, 0, 0, 330, 0] }, 0, 50)?.f0Hz).toEqual([0, 220, 0, 0, 330, 0]);
  });

  it('thins a window longer than the engine takes to every n-th value over the whole run', () => {
    // An hour at 1 ms: 3,600,001 values in the window, thinned by 6 to 600,001.
    const slice = melodySlice(contour(3_600_001, 1), 0, 3_600_000)!;
    expect(slice.hopMs).toBe(6);
    expect(slice.f0Hz.length).toBe(600_001);
    expect(slice.f0Hz.length).toBeLessThanOrEqual(720_000);
    expect([slice.f0Hz[0], slice.f0Hz[1], slice.f0Hz.at(-1)]).toEqual([1, 7, 3_600_001]);
    // Exactly at the cap nothing is thinned.
    expect(melodySlice(contour(720_000, 1), 0, 719_999)).toMatchObject({ hopMs: 1, fromMs: 0 });
    expect(melodySlice(contour(720_000, 1), 0, 719_999)!.f0Hz.length).toBe(720_000);
  });

  it('rides along with record runs only, sliced to the record window', () => {
    const melody = contour(1000);
    const request = studioRequest('record', { ...setup, melody }, [line('a', 5000, 5500)], undefined);
    expect(request.startMs).toBe(1000);
    expect(request.endMs).toBe(5825);
    expect(request.referencePitch).toEqual({ hopMs: 10, fromMs: 1000, f0Hz: values(101, 583) });
    expect(studioRequest('meter', { ...setup, melody }, [], line('a', 5000, 5500))).not.toHaveProperty('referencePitch');
    expect(studioRequest('record', setup, [line('a', 5000, 5500)], undefined)).not.toHaveProperty('referencePitch');
  });
});

describe('saved click offset', () => {
  it('is keyed by the device pair, falling back to the defaults, then "default"', () => {
    expect(latencyKey('USB', 'HDMI', devices)).toBe('lyrafold.latency.USB.HDMI');
    expect(latencyKey('', '', devices)).toBe('lyrafold.latency.Mic.Phones');
    expect(latencyKey('', '', { ...devices, defaultInput: null, defaultOutput: null })).toBe('lyrafold.latency.default.default');
    expect(latencyKey('', 'HDMI', null)).toBe('lyrafold.latency.default.HDMI');
  });
  it.each([
    ['12.5', 12.5], ['-2000', -2000], ['0', 0],
    [null, null], ['', null], ['abc', null], ['12ms', null], ['2500', null], ['-2000.1', null], ['Infinity', null],
  ])('%j loads as %j', (text, value) => {
    expect(savedLatency(text)).toBe(value);
  });
});

describe('chosen lines and submitting', () => {
  const lines = [line('a', 0, 1), line('b', 1, 2)];
  it('count lines with a selected and uploaded row, also from another computer, once per line', () => {
    expect(chosenCount(lines, [row('a', true, true), row('a', true, true, 'r2'), row('b', true, false), row('x', true, true)])).toBe(1);
  });
  it.each([
    ['all chosen', [row('a', true, true), row('b', true, true)], false, true],
    ['one line only uploaded', [row('a', true, true), row('b', false, true)], false, false],
    ['already submitted', [row('a', true, true), row('b', true, true)], true, false],
  ])('%s → %s', (_, rows, finished, allowed) => {
    expect(canSubmit(lines, rows, finished)).toBe(allowed);
  });
  it('a part without lines cannot submit', () => {
    expect(canSubmit([], [], false)).toBe(false);
  });
  it('a take shows its length and state', () => {
    const take = { durationSamples: 120_000 } as Take;
    expect(takeSummary(take, undefined)).toBe('2,5 s · Lokal gespeichert');
    expect(takeSummary(take, row('a', false, true))).toBe('2,5 s · Hochgeladen');
    expect(takeSummary(take, row('a', true, true))).toBe('2,5 s · Für den Mix ausgewählt');
  });
});

describe('take scores', () => {
  it.each([
    ['both', 0.82, -12, ['Treffsicherheit 82 %', '12 ms zu früh']],
    ['rounded to whole percent and ms', 0.8249, 12.5, ['Treffsicherheit 82 %', '13 ms zu spät']],
    ['late by half a millisecond', 1, 0.5, ['Treffsicherheit 100 %', '1 ms zu spät']],
    ['on time just under half a millisecond either way', 0, -0.49, ['Treffsicherheit 0 %', 'pünktlich']],
    ['exactly on time', 0.5, 0, ['Treffsicherheit 50 %', 'pünktlich']],
    ['a long way early, without a thousands dot', 0.999, -1234.4, ['Treffsicherheit 100 %', '1234 ms zu früh']],
    ['a share outside 0–1 is held inside', 1.3, null, ['Treffsicherheit 100 %']],
    ['timing only', null, 250, ['250 ms zu spät']],
    ['neither scored', null, null, []],
    ['not scored by an older engine', undefined, undefined, []],
    ['not a number shows nothing', NaN, Infinity, []],
  ])('%s', (_, pitchAccuracy, timingMs, shown) => {
    expect(takeScores({ pitchAccuracy, timingMs })).toEqual(shown);
  });
});

describe('studio stage', () => {
  const lines = [line('a', 10_000, 12_000), line('b', 20_000, 22_000)];
  const status = (running: boolean, positionMs: number) => ({ running, positionMs, phase: 'Aufnahme', peak: 0, error: '', latencyMs: null });
  it.each([
    ['idle shows the selected line', false, 15_000, 'b', '♫'],
    ['4 s before the first line', true, 6_000, 'a', '4'],
    ['0.5 s before the line', true, 9_500, 'a', '1'],
    ['inside the line', true, 11_000, 'a', 'Du bist dran!'],
    ['exactly at its end it is still the line', true, 12_000, 'a', 'Du bist dran!'],
    ['more than 4 s ahead', true, 12_001, 'b', '♫'],
    ['after the last line', true, 30_000, undefined, '♫'],
  ])('%s', (_, running, position, id, countdown) => {
    const stage = studioStage(status(running, position), lines, lines[1]);
    expect(stage.line?.id).toBe(id);
    expect(stage.countdown).toBe(countdown);
  });
  it('names the other singers of a shared line', () => {
    expect(singersNote(line('x', 0, 1, ['P1', 'P2', 'P3']), 'P2')).toBe('Gemeinsam mit P1 + P3');
    expect(singersNote(line('x', 0, 1, ['P2']), 'P2')).toBe('Dein Solo');
  });
});

describe('word by word', () => {
  const words = [{ text: 'Hallo', startMs: 100, endMs: 200 }, { text: 'Welt', startMs: 200, endMs: 400 }];
  it('marks the word under the position, start inclusive and end exclusive', () => {
    const l = line('a', 100, 500, ['P1'], ' Hallo Welt ', words);
    expect(followWords(l, 200)).toEqual([{ text: 'Hallo', active: false }, { text: 'Welt', active: true }]);
    expect(followWords(l, 400)?.some((w) => w.active)).toBe(false);
    expect(followWords(l, null)?.some((w) => w.active)).toBe(false);
  });
  it('shows the plain text when the words do not spell it or there are none', () => {
    expect(followWords(line('a', 100, 500, ['P1'], 'Hallo, Welt', words), 150)).toBeNull();
    expect(followWords(line('a', 100, 500, ['P1'], 'Hallo Welt'), 150)).toBeNull();
  });
});

describe('held take bytes', () => {
  const reads: string[] = [];
  const reader = (id: string) => () => {
    reads.push(id);
    return Promise.resolve(new ArrayBuffer(1));
  };
  const bytes = new ArrayBuffer(8);

  it('gives held bytes without reading, and reads again once the upload completed or the take was deleted', async () => {
    const held = new HeldTakeBytes();
    held.hold('t1', bytes);
    held.hold('t2', bytes);
    reads.length = 0;
    expect(await held.get('t1', reader('t1'))).toBe(bytes);
    expect(await held.get('t1', reader('t1'))).toBe(bytes);
    held.uploaded(['t1']);
    held.drop('t2');
    expect(await held.get('t1', reader('t1'))).not.toBe(bytes);
    expect(await held.get('t2', reader('t2'))).not.toBe(bytes);
    expect(reads).toEqual(['t1', 't2']);
  });

  it('does not hold bytes the service already has', async () => {
    const held = new HeldTakeBytes();
    held.uploaded(['t1']);
    held.hold('t1', bytes);
    held.hold('t2', bytes);
    reads.length = 0;
    expect(await held.get('t1', reader('t1'))).not.toBe(bytes);
    expect(await held.get('t2', reader('t2'))).toBe(bytes);
    expect(reads).toEqual(['t1']);
  });
});
