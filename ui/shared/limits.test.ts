// The constants files of every language are those service/supabase/facts/generate.mjs makes of its limits.json.
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';

it('the page, the service and the native code hold the limits of service/supabase/facts/limits.json', () => {
  const script = fileURLToPath(new URL('../../service/supabase/facts/generate.mjs', import.meta.url));
  let answer = '';
  try {
    execFileSync(process.execPath, [script, '--check'], { encoding: 'utf8' });
  } catch (failure) {
    answer = String((failure as { stdout?: string }).stdout);
  }
  expect(answer).toBe('');
});
