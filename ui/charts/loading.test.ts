import { describe, expect, it } from 'vitest';
import { parseWaveform, waveformPath } from './loading';

const doc = (duration: unknown, peaks: unknown) => JSON.stringify({ duration, peaks });

describe('parseWaveform', () => {
  it.each([
    ['one channel', doc(10, [[0, 0.5, -1]]), 10_000],
    ['two channels, duration exactly 0.05 s off', doc(10.05, [[0], [1]]), 10_000],
    ['36,000 peaks', doc(360, [new Array(36_000).fill(0.1)]), 360_000],
  ])('accepts %s', (_, text, durationMs) => {
    expect(parseWaveform(text, durationMs)).toEqual(JSON.parse(text));
  });

  it.each([
    ['a duration 0.06 s off', doc(10.06, [[0]]), 10_000],
    ['a song without a length', doc(10, [[0]]), null],
    ['no duration', doc(undefined, [[0]]), 10_000],
    ['three channels', doc(10, [[0], [0], [0]]), 10_000],
    ['an empty channel', doc(10, [[]]), 10_000],
    ['36,001 peaks', doc(10, [new Array(36_001).fill(0)]), 10_000],
    ['a peak above 1', doc(10, [[1.01]]), 10_000],
    ['a peak that is text', doc(10, [['0.5']]), 10_000],
    ['no JSON at all', '{"duration": 10, "peaks": [[0]', 10_000],
  ])('refuses %s', (_, text, durationMs) => {
    expect(() => parseWaveform(text, durationMs)).toThrow('Ungültige Wellenform.');
  });
});

it.each([
  ['g/s/instrumental.wav', 'g/s/waveform.json'],
  ['g/s/song-instrumental.wav', 'g/s/song-waveform.json'],
  ['g/s/instrumental.flac', null],
])('the waveform beside %s is %s', (instrumental, waveform) => {
  expect(waveformPath(instrumental)).toBe(waveform);
});
