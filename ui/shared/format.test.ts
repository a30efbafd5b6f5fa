import { describe, expect, it } from 'vitest';
import { clock, day, dayAndTime, decimal, ordinal, seconds, secondsValue } from './format';

describe('format', () => {
  it.each([
    ['decimal comma', () => decimal(4.1, 1), '4,1'],
    ['rounds to the digits asked', () => decimal(12.345, 2), '12,35'],
    ['pads to the digits asked', () => decimal(13, 1), '13,0'],
    ['no thousands dot', () => decimal(12_345.6, 1), '12345,6'],
    ['no minus before a rounded zero', () => decimal(-0.01, 1), '0,0'],
    ['negative zero', () => decimal(-0, 1), '0,0'],
    ['negative values keep their sign', () => decimal(-2.25, 2), '-2,25'],
    ['seconds with unit', () => seconds(4100), '4,1 s'],
    ['seconds rounded, not cut', () => seconds(4160), '4,2 s'],
    ['seconds with two decimals', () => seconds(1500, 2), '1,50 s'],
    ['seconds without trailing zeros', () => secondsValue(1500, 0, 3), '1,5'],
    ['whole seconds without comma', () => secondsValue(2000, 0, 3), '2'],
    ['milliseconds kept to three decimals', () => secondsValue(1234.5, 0, 3), '1,235'],
    ['clock of zero', () => clock(0), '0:00'],
    ['clock cuts to the second', () => clock(61_999), '1:01'],
    ['clock past ten minutes', () => clock(605_000), '10:05'],
    ['clock past an hour stays in minutes', () => clock(3_725_000), '62:05'],
    ['clock of a negative duration', () => clock(-5000), '0:00'],
    ['ordinal pads to two digits', () => ordinal(3), '03'],
    ['ordinal keeps three digits', () => ordinal(123), '123'],
    ['day without leading zeros', () => day('2026-03-05T12:00:00Z'), '5.3.2026'],
  ])('%s', (_name, make, expected) => {
    expect(make()).toBe(expected);
  });

  it('writes day and time in German order', () => {
    // The hour depends on the machine's zone; the order and the separators do not.
    expect(dayAndTime('2026-03-05T12:00:00Z')).toMatch(/^05\.03\.2026, \d{2}:00$/);
  });
});
