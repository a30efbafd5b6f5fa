import { describe, expect, it } from 'vitest';
import type { ChartLine } from '../shared/chart/chart';
import type { PitchFrame } from './engine';
import { cents, foldOctave, judgeFrame, keepRecentFrames, laneDrawing, laneRange, laneWindow, semitone, type Melody } from './pitch';

const up = (hz: number, c: number) => hz * 2 ** (c / 1200);
// 220 Hz from 0 to 990 ms, a rest from 1000 to 1490 ms, 330 Hz from 1500 ms on, to 2990 ms.
const melody: Melody = { hopMs: 10, f0Hz: [...new Array(100).fill(220), ...new Array(50).fill(0), ...new Array(150).fill(330)] };

describe('judging a sung frame against the melody', () => {
  it.each([
    ['on the note', 220, 220, 'in'],
    ['an octave down shows in the melody octave', 110, 220, 'in'],
    ['two octaves up, 40 cents sharp', up(880, 40), up(220, 40), 'in'],
    ['an octave down, 49 cents flat', up(110, -49), up(220, -49), 'in'],
    ['51 cents flat', up(220, -51), up(220, -51), 'off'],
    ['a semitone sharp an octave down', up(110, 100), up(220, 100), 'off'],
    ['a tritone and a bit below folds up, not down', up(220, -601), up(440, -601), 'off'],
  ])('%s', (_, hz, shownHz, tone) => {
    const judged = judgeFrame({ ms: 500, hz }, melody)!;
    expect(judged.tone).toBe(tone);
    expect(judged.hz).toBeCloseTo(shownHz, 6);
    expect(Math.abs(cents(judged.hz, 220))).toBeLessThanOrEqual(600);
  });

  it('a frame over a rest or past the melody is free and keeps its pitch; an unvoiced frame is not drawn', () => {
    expect(judgeFrame({ ms: 1200, hz: 97 }, melody)).toEqual({ ms: 1200, hz: 97, tone: 'free' });
    expect(judgeFrame({ ms: 9000, hz: 97 }, melody)).toEqual({ ms: 9000, hz: 97, tone: 'free' });
    expect(judgeFrame({ ms: 500, hz: null }, melody)).toBeNull();
  });

  it('reads the melody at the nearest hop', () => {
    expect(judgeFrame({ ms: 994, hz: 220 }, melody)?.tone).toBe('in'); // hop 99: 220 Hz
    expect(judgeFrame({ ms: 996, hz: 220 }, melody)?.tone).toBe('free'); // hop 100: rest
    expect(judgeFrame({ ms: 1496, hz: 330 }, melody)?.tone).toBe('in'); // hop 150: 330 Hz
  });

  it('cents and folding agree with the octave', () => {
    expect(cents(440, 220)).toBeCloseTo(1200, 9);
    expect(foldOctave(55, 440)).toBeCloseTo(440, 9);
    expect(foldOctave(1760, 440)).toBeCloseTo(440, 9);
  });
});

describe('frames kept between reports', () => {
  const frames = (...ms: number[]): PitchFrame[] => ms.map((m) => ({ ms: m, hz: 200 }));

  it('appends each report and drops what lies more than 4 s behind the newest moment', () => {
    let kept = keepRecentFrames([], frames(0, 10, 20), 30);
    kept = keepRecentFrames(kept, frames(30, 40), 50);
    expect(kept.map((f) => f.ms)).toEqual([0, 10, 20, 30, 40]);
    kept = keepRecentFrames(kept, frames(4015, 4020), 4020);
    expect(kept.map((f) => f.ms)).toEqual([20, 30, 40, 4015, 4020]);
    // The position alone moves the window on, even with nothing new.
    expect(keepRecentFrames(kept, [], 8015).map((f) => f.ms)).toEqual([4015, 4020]);
    // A frame reported ahead of the position counts as the newest moment.
    expect(keepRecentFrames(kept, frames(8020), 0).map((f) => f.ms)).toEqual([4020, 8020]);
  });

  it('gives back the same frames when a report brings nothing (absent from older engines) and nothing ages out', () => {
    const kept = keepRecentFrames([], frames(100, 200), 200);
    expect(keepRecentFrames(kept, undefined, 300)).toBe(kept);
    expect(keepRecentFrames(kept, [], 4100)).toBe(kept);
  });

  it('takes a pitch that is not a positive number as unvoiced and skips frames without a position', () => {
    const kept = keepRecentFrames([], [{ ms: 0, hz: 0 }, { ms: 10, hz: -5 }, { ms: 20, hz: NaN }, { ms: NaN, hz: 200 }, { ms: 30, hz: 210 }], 30);
    expect(kept).toEqual([{ ms: 0, hz: null }, { ms: 10, hz: null }, { ms: 20, hz: null }, { ms: 30, hz: 210 }]);
  });
});

describe('the pitch span in view', () => {
  const flat: Melody = { hopMs: 10, f0Hz: new Array(300).fill(330) };
  const wide: Melody = { hopMs: 10, f0Hz: [...new Array(100).fill(220), ...new Array(50).fill(0), ...new Array(150).fill(880)] };
  it.each([
    ['an octave at least, about a flat melody', flat, 2000, [], [semitone(330) - 6, semitone(330) + 6]],
    ['a wide melody with two semitones of room', wide, 2000, [], [semitone(220) - 2, semitone(880) + 2]],
    ['only the melody in view counts', wide, 5400, [], [semitone(880) - 6, semitone(880) + 6]],
    ['the voice when the melody rests throughout', wide, 20_000, [110, 440], [semitone(110) - 2, semitone(440) + 2]],
    ['A2 to A4 with neither', wide, 20_000, [], [45, 69]],
  ])('%s', (_, m, positionMs, sung, [low, high]) => {
    const range = laneRange(m, laneWindow(positionMs), sung);
    expect(range.low).toBeCloseTo(low!, 6);
    expect(range.high).toBeCloseTo(high!, 6);
  });
});

describe('the lane drawing', () => {
  const size = { width: 600, height: 120 };
  const words = [{ text: 'Hal', startMs: 1500, endMs: 2000 }, { text: 'lo', startMs: 2000, endMs: 2500 }];
  const line: ChartLine = { id: 'a', startMs: 1500, endMs: 2500, text: 'Hal lo', singers: ['P1'], type: 'solo', words };

  it('runs time left to right over the past 4 s and the next 2 s, the melody in one stroke per voiced stretch', () => {
    // At 4000 ms the view is 0–6000 ms: 10 ms per unit.
    const frames = [{ ms: 500, hz: 110 }, { ms: 1200, hz: 97 }, { ms: 3000, hz: null }, { ms: 4000, hz: up(330, 70) }, { ms: 6500, hz: 330 }];
    const drawing = laneDrawing(melody, frames, line, 4000, size);
    expect(drawing.nowX).toBe(400);
    expect(drawing.dots.map((d) => [d.x, d.tone])).toEqual([[50, 'in'], [120, 'free'], [400, 'free']]);
    expect(drawing.melodyPath.match(/M/g)).toHaveLength(2);
    expect(drawing.melodyPath.match(/L/g)).toHaveLength(248);
    expect(drawing.melodyPath.startsWith(`M0 ${drawing.dots[0]!.y}L1 ${drawing.dots[0]!.y}`)).toBe(true);
    // Higher pitches are drawn higher up, and a free frame still lands inside the lane.
    const y330 = Number(/M150 ([\d.]+)/.exec(drawing.melodyPath)?.[1]);
    expect(y330).toBeLessThan(drawing.dots[0]!.y);
    for (const dot of drawing.dots) expect(dot.y >= 0 && dot.y <= size.height).toBe(true);
    expect(drawing.words.map((w) => [w.x, w.text, w.active])).toEqual([[150, 'Hal', false], [200, 'lo', false]]);
  });

  it('marks the word being sung; a line without words shows its text at its start', () => {
    // At 2200 ms the view is -1800–4200 ms.
    expect(laneDrawing(melody, [], line, 2200, size).words).toEqual([{ x: 330, text: 'Hal', active: false }, { x: 380, text: 'lo', active: true }]);
    expect(laneDrawing(melody, [], { ...line, words: [] }, 2200, size).words).toEqual([{ x: 330, text: 'Hal lo', active: true }]);
    expect(laneDrawing(melody, [], undefined, 2200, size).words).toEqual([]);
  });
});
