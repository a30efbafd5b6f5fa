import { describe, expect, it } from 'vitest';
import type { Chart, ChartLine } from '../shared/chart/chart';
import {
  estimateClockOffset, listenRequest, sampleServiceClock, mixEntryDetails, mixProgressText, pageClock, revealOnPageClock, revealStage, serverMs,
  type ClockSample,
} from './reveal';

const s = (sent: number, received: number, server: number): ClockSample => ({ sent, received, server });

describe('sampleServiceClock', () => {
  /** A service 5000 ms ahead whose calls take the given round trips in turn (the clock read halfway). */
  function service(trips: number[]) {
    let t = 1000;
    const calls: number[] = [];
    const pauses: number[] = [];
    return {
      calls,
      pauses,
      pause: async (ms: number) => void (pauses.push(ms), (t += ms)),
      sample: async (): Promise<ClockSample> => {
        const trip = trips[calls.length] ?? 50;
        calls.push(trip);
        const sent = t;
        t += trip;
        return { sent, received: t, server: sent + trip / 2 + 5000 };
      },
    };
  }

  it.each([
    ['three tight samples are enough', [2, 9, 1], 3, 1],
    ['a tight one among the first three ends the sampling', [20, 3, 40], 3, 3],
    ['loose samples draw more until one is tight', [20, 15, 30, 12, 2], 5, 2],
    ['at most twelve samples, the shortest wins', [9, 8, 7, 6, 5, 6, 7, 8, 9, 10, 11, 12, 1], 12, 5],
  ])('%s', async (_, trips, count, roundTrip) => {
    const s = service(trips);
    const estimate = await sampleServiceClock(s.sample, s.pause);
    expect(s.calls).toHaveLength(count);
    expect(s.pauses).toEqual(Array(count - 3).fill(20));
    expect(estimate).toEqual({ offset: 5000, roundTrip });
  });

  it('ends with the first failed sample', async () => {
    const s = service([20, 20, 20]);
    let n = 0;
    const failing = async () => {
      if (++n === 4) throw new Error('Netzwerkfehler');
      return s.sample();
    };
    await expect(sampleServiceClock(failing, s.pause)).rejects.toThrow('Netzwerkfehler');
    expect(n).toBe(4);
  });

  it('keeps sampling past answers that are no clock, and fails when none is', async () => {
    const s = service([1, 1]);
    const noClock = async () => ({ ...(await s.sample()), server: serverMs('kaputt') });
    await expect(sampleServiceClock(noClock, s.pause)).rejects.toThrow('Serverzeit konnte nicht gemessen werden.');
    expect(s.pauses).toHaveLength(9);
  });
});

describe('estimateClockOffset', () => {
  it.each([
    ['the midpoint of the only sample', [s(1000, 1040, 5020)], 4000, 40],
    ['the shortest round trip (80, 20, 20 → the second)', [s(0, 80, 1000), s(100, 120, 2110), s(200, 220, 3210)], 2000, 20],
    ['a sample received before it was sent is ignored', [s(100, 50, 99_999), s(0, 30, 1015)], 1000, 30],
    ['non-finite values are ignored', [s(Number.NaN, 10, 0), s(0, 10, Number.POSITIVE_INFINITY), s(0, 10, 505)], 500, 10],
    ['a zero round trip is usable', [s(10, 10, 10)], 0, 0],
  ])('%s', (_, samples, offset, roundTrip) => {
    expect(estimateClockOffset(samples)).toEqual({ offset, roundTrip });
  });
  it('tells round trips apart below a millisecond', () => {
    // Epoch-sized page times as the page clock reads them (doubles there resolve about 0.25 µs).
    // Whole milliseconds cannot tell these trips of 0.85, 0.31 and 0.7 ms apart.
    const t = 1_765_000_000_000;
    const samples = [s(t + 0.1, t + 0.95, t + 4000.9), s(t + 10.4, t + 10.71, t + 4010.555), s(t + 20.2, t + 20.9, t + 4020.6)];
    const estimate = estimateClockOffset(samples);
    expect(estimate.roundTrip).toBeCloseTo(0.31, 3);
    expect(estimate.offset).toBeCloseTo(4000, 3);
  });
  it('fails without a usable sample', () => {
    expect(() => estimateClockOffset([])).toThrow('Serverzeit konnte nicht gemessen werden.');
    expect(() => estimateClockOffset([s(5, 4, 0), s(0, 1, Number.NaN)])).toThrow('Serverzeit konnte nicht gemessen werden.');
  });
  it('absorbs a symmetric delay and errs by half an asymmetric one', () => {
    // Service 4000 ms ahead; 30 ms out and 10 ms back: the estimate is off by (30 - 10) / 2.
    expect(estimateClockOffset([s(1000, 1040, 1030 + 4000)]).offset).toBe(4010);
  });
  it('reads the service clock as a number or numeric text', () => {
    expect(serverMs(1700000000123)).toBe(1700000000123);
    expect(serverMs('1700000000123')).toBe(1700000000123);
    expect(serverMs('')).toBeNaN();
    expect(serverMs(null)).toBeNaN();
  });
  it('reads the page clock finer than whole milliseconds, on the wall clock', () => {
    // The wall clock read between two whole-millisecond readings (give or take the few ms the
    // two may drift apart over a process's life), not a count since the page opened.
    const before = Date.now();
    const now = pageClock();
    const after = Date.now();
    expect(now).toBeGreaterThan(before - 5);
    expect(now).toBeLessThan(after + 5);
    expect(Array.from({ length: 50 }, pageClock).some((t) => !Number.isInteger(t))).toBe(true);
  });
});

describe('the reveal on the page clock', () => {
  const serviceNow = Date.parse('2026-12-13T01:00:00.000Z');
  const revealAt = new Date(serviceNow + 15_000).toISOString();
  it('is 15 s ahead for a page 4 s behind the service and for one in step with it', () => {
    expect(revealOnPageClock(revealAt, serviceNow - 4000, 4000, 180_000)).toBe(serviceNow - 4000 + 15_000);
    expect(revealOnPageClock(revealAt, serviceNow, 0, 180_000)).toBe(serviceNow + 15_000);
  });
  it('keeps a fractional offset', () => {
    expect(revealOnPageClock(revealAt, serviceNow, 0.375, 180_000)).toBe(serviceNow + 15_000 - 0.375);
  });
  it('lies in the past for a late page within the mix, and is over beyond its length', () => {
    const at = new Date(serviceNow).toISOString();
    expect(revealOnPageClock(at, serviceNow + 20_000, 0, 180_000)).toBe(serviceNow);
    expect(revealOnPageClock(at, serviceNow + 180_000, 0, 180_000)).toBe(serviceNow);
    expect(revealOnPageClock(at, serviceNow + 200_000, 0, 180_000)).toBeNull();
  });
  it('refuses a moment that is no timestamp', () => {
    expect(() => revealOnPageClock('bald', serviceNow, 0, 1000)).toThrow('Reveal-Zeitpunkt ungültig.');
  });
});

describe('listen request', () => {
  const setup = { mixId: 'mix', output: '', durationMs: 180_000, userId: 'u', sessionId: 's' };
  it('plays the whole mix, scheduled at its moment or at once', () => {
    expect(listenRequest(setup, 1_765_000_000_123.5)).toEqual({
      mode: 'listen', source: 'mix', guide: null, guideGain: 0, input: null, output: null, startMs: 0, endMs: 180_000,
      startAtMs: 1_765_000_000_123.5, scheduled: true, latencyMs: 0, userId: 'u', sessionId: 's', lines: [],
    });
    const now = listenRequest({ ...setup, output: 'HDMI' }, null);
    expect(now).toMatchObject({ output: 'HDMI', scheduled: false });
    expect(now).not.toHaveProperty('startAtMs');
  });
});

describe('reveal stage', () => {
  const line = (id: string, startMs: number, endMs: number, text: string) =>
    ({ id, startMs, endMs, text, words: [], singers: ['P1'], type: 'solo' }) as ChartLine;
  const chart = { lines: [line('a', 1000, 2000, 'Erste'), line('b', 2000, 3000, 'Zweite')] } as unknown as Chart;
  const mix = { title: 'Unser Song', credits: { a: ['Mia', 'Ben'], b: [] } };
  const status = (running: boolean, positionMs: number) => ({ running, positionMs, phase: '', peak: 0, error: '', latencyMs: null });
  it.each([
    ['idle before the song', false, 0, 'Unser Song', 'Lyrafold', 'Bereit für euren großen Moment?', '♫'],
    ['counting down', true, -2500, 'Unser Song', 'Lyrafold', 'Der Vorhang öffnet sich in …', '3'],
    ['counting down the last moment', true, -1, 'Unser Song', 'Lyrafold', 'Der Vorhang öffnet sich in …', '1'],
    ['a line with credits, start inclusive', true, 1000, 'Erste', 'Mia + Ben', 'Eure Stimmen. Ein Song.', '♫'],
    ['end exclusive: the next line without voices', true, 2000, 'Zweite', 'Instrumental · keine Stimme abgegeben', 'Eure Stimmen. Ein Song.', '♫'],
  ])('%s', (_, running, position, text, singers, eyebrow, countdown) => {
    expect(revealStage(chart, mix, status(running, position))).toMatchObject({ text, singers, eyebrow, countdown });
  });
  it('a line missing from the credits counts as without voices', () => {
    expect(revealStage(chart, { title: 't', credits: null }, status(true, 1500)).singers).toBe('Instrumental · keine Stimme abgegeben');
  });
});

describe('mix texts', () => {
  it('progress shows percent and phase', () => {
    expect(mixProgressText({ status: 'queued', progress: 0 })).toBe('0 % · Warteschlange');
    expect(mixProgressText({ status: 'running', progress: 42 })).toBe('42 % · Verarbeitung');
    expect(mixProgressText(null)).toBe('0 % · Verarbeitung');
  });
  it('a library entry shows artist, German date and m:ss', () => {
    expect(mixEntryDetails({ artist: 'Die Band', created_at: '2026-03-05T12:00:00Z', duration_ms: 185_400 })).toBe('Die Band · 5.3.2026 · 3:05');
  });
});
