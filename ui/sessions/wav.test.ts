import { describe, expect, it } from 'vitest';
import { wav24 as take24 } from './testing';
import { isSilent, outlineWav } from './wav';

describe('take outline', () => {
  it('reads 24-bit extensible samples with their sign into peaks per bin', () => {
    const outline = outlineWav(take24([0, 0.5, -0.75, 0.25, 0, -0.125, 0, 0]), 4);
    expect(outline.frames).toBe(8);
    expect(outline.peaks).toEqual([0.5, 0.75, 0.125, 0]);
    expect(outline.peak).toBe(0.75);
    expect(isSilent(outline)).toBe(false);
  });
  it('finds a silent take, also with a faint noise floor', () => {
    expect(isSilent(outlineWav(take24(new Array(480).fill(0)), 10))).toBe(true);
    expect(isSilent(outlineWav(take24(new Array(480).fill(0).map((_, i) => (i % 2 ? 1 : -1) * 0.0002)), 10))).toBe(true);
  });
  it('keeps fewer bins than asked for a very short take, and none for an empty one', () => {
    expect(outlineWav(take24([0.5, -0.5]), 100).peaks).toEqual([0.5, 0.5]);
    expect(outlineWav(take24([]), 100)).toEqual({ peaks: [], peak: 0, frames: 0 });
  });
  it('refuses bytes that are no WAV file or an unknown format', () => {
    expect(() => outlineWav(new TextEncoder().encode('Take kann nicht gelesen werden.').buffer, 4)).toThrow('Keine WAV-Datei.');
    const odd = take24([0.1]);
    new DataView(odd).setUint16(34, 8, true);
    expect(() => outlineWav(odd, 4)).toThrow('Unbekanntes WAV-Format.');
  });
});
