// Numbers, durations and dates as the user reads them: German notation (decimal comma, day
// before month) in every panel. Everything shown that is not a whole count passes through here.

const LOCALE = 'de-DE';

const numberFormats = new Map<string, Intl.NumberFormat>();

/**
 * A number with a decimal comma: exactly `digits` decimals, or between `digits` and `maxDigits`
 * when given (trailing zeros beyond `digits` are dropped). No thousands dot: these are times and
 * measures, read next to each other, not sums of money.
 */
export function decimal(value: number, digits: number, maxDigits = digits): string {
  const key = `${digits}:${maxDigits}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(LOCALE, {
      minimumFractionDigits: digits,
      maximumFractionDigits: maxDigits,
      useGrouping: false,
    });
    numberFormats.set(key, format);
  }
  // A value that rounds to zero shows no minus: "0,0", not "-0,0".
  return format.format(Math.abs(value) < 0.5 * 10 ** -maxDigits ? 0 : value);
}

/** A whole count with the thousands dot, as in limits the user reads: 20000 → "20.000". */
export function count(value: number): string {
  return Math.round(value).toLocaleString(LOCALE);
}

/** Milliseconds as seconds with `digits` decimals, without the unit: 4100 → "4,1". */
export function secondsValue(ms: number, digits = 1, maxDigits = digits): string {
  return decimal(ms / 1000, digits, maxDigits);
}

/** Milliseconds as seconds with the unit: 4100 → "4,1 s". */
export function seconds(ms: number, digits = 1): string {
  return `${secondsValue(ms, digits)} s`;
}

/** A duration in minutes and two-digit seconds, cut to the whole second: 61_999 → "1:01". */
export function clock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** A position in a list with at least two digits: 3 → "03". */
export function ordinal(n: number): string {
  return String(n).padStart(2, '0');
}

/** The calendar day of a timestamp: "5.3.2026". */
export function day(timestamp: string | number | Date): string {
  return new Date(timestamp).toLocaleDateString(LOCALE);
}

/** Day and time of a timestamp: "05.03.2026, 13:00". */
export function dayAndTime(timestamp: string | number | Date): string {
  return new Date(timestamp).toLocaleString(LOCALE, { dateStyle: 'medium', timeStyle: 'short' });
}
