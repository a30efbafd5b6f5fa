// A failed job's text: the page's words for the worker's code, the stored message otherwise; and
// the worker's codes and the page's table name the same failures.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { jobFailureText } from './jobFailures';
import { JOB_FAILURES } from './texts';

describe('jobFailureText', () => {
  it.each([
    ['a code of the worker', 'job.take_missing', 'Verarbeitung fehlgeschlagen.', 'Ein ausgewählter Take fehlt.'],
    ['a failure in its own words', 'job.processing', 'Audioformat nicht lesbar.', 'Audioformat nicht lesbar.'],
    ['a failure from before codes', null, 'Kein Gesang erkannt.', 'Kein Gesang erkannt.'],
    ['a code of a newer worker', 'job.something_new', 'Verarbeitung fehlgeschlagen.', 'Verarbeitung fehlgeschlagen.'],
    ['a name of the object prototype', 'constructor', 'Verarbeitung fehlgeschlagen.', 'Verarbeitung fehlgeschlagen.'],
    ['no failure', null, null, null],
  ])('%s', (_, code, message, shown) => {
    expect(jobFailureText({ error_code: code, error_message: message })).toBe(shown);
  });

  it('knows every code the worker reports, and no other', () => {
    const header = readFileSync(fileURLToPath(new URL('../../native/worker/job.h', import.meta.url)), 'utf8');
    const codes = [...header.matchAll(/inline constexpr const char\* k\w+ = "([a-z_.]+)";/g)].map((m) => m[1]);
    expect(codes.length).toBeGreaterThan(0);
    expect(codes.sort()).toEqual(Object.keys(JOB_FAILURES).sort());
  });
});
