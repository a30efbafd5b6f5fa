// Settings from flags and LYRAFOLD_* variables, their defaults and the refusal of bad values;
// the program itself exits with status 2 on a bad value and writes the service-role key file.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { readSettings, SettingsError } from './settings.js';
import { tempDir } from './testing/services.js';

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'main.js');

describe('settings', () => {
  test('a flag wins over its variable; variables fill in the rest; defaults as on one machine', () => {
    const fromEnv = readSettings(['--port', '6000', '--max-song-mb', '100'], {
      LYRAFOLD_DATA: '/var/lib/lyrafold', LYRAFOLD_PORT: '5000', LYRAFOLD_PUBLIC_URL: 'https://band.example.org/',
      LYRAFOLD_SIGNUP_ALLOW: ' Erste@Example.org, zweite@example.org,erste@example.org ', LYRAFOLD_BAND_QUOTA_MB: '2048',
      LYRAFOLD_CONFIRM_EMAIL: 'true', LYRAFOLD_MAX_SONG_MB: '200', LYRAFOLD_PRINT_KEYS: 'true', LYRAFOLD_SIGNUP_RATE: '0',
    });
    assert.deepEqual(fromEnv, {
      dataDir: '/var/lib/lyrafold', host: '127.0.0.1', port: 6000, databaseUrl: undefined, publicUrl: 'https://band.example.org',
      signup: 'invite', signupAllow: ['erste@example.org', 'zweite@example.org'], maxSongMb: 100, maxTakeMb: 1024,
      bandQuotaMb: 2048, confirmEmail: true, signupRate: 0, signInMaxDelay: 30, printKeys: false, clockReplyDelay: undefined,
    });
    const local = readSettings(['--data', 'd'], {});
    assert.equal(local.signup, 'everyone');
    assert.equal(local.publicUrl, undefined);
    assert.deepEqual([local.port, local.maxSongMb, local.bandQuotaMb, local.confirmEmail, local.signupRate], [54321, 250, 0, false, 30]);
    // Reachable from elsewhere: accounts only by invite unless the operator says otherwise.
    assert.equal(readSettings(['--data', 'd', '--host', '0.0.0.0'], {}).signup, 'invite');
    assert.equal(readSettings(['--data', 'd', '--public-url', 'http://127.0.0.1:8443'], {}).signup, 'everyone');
    assert.equal(readSettings(['--data', 'd', '--signup', 'everyone'], { LYRAFOLD_PUBLIC_URL: 'https://b.example' }).signup, 'everyone');
  });

  const refused: [string, string[], Record<string, string>, RegExp][] = [
    ['no data folder', [], {}, /Datenordner fehlt/],
    ['unknown flag', ['--data', 'd', '--colour', 'x'], {}, /Unbekannte/],
    ['port out of range', ['--data', 'd', '--port', '70000'], {}, /--port: „70000“/],
    ['port from the variable', ['--data', 'd'], { LYRAFOLD_PORT: '12ab' }, /LYRAFOLD_PORT: „12ab“/],
    ['public address over plain HTTP', ['--data', 'd', '--public-url', 'http://band.example.org'], {}, /https:\/\//],
    ['public address with a path', ['--data', 'd', '--public-url', 'https://band.example.org/lyrafold'], {}, /ohne Pfad/],
    ['public address with a fragment', ['--data', 'd', '--public-url', 'https://band.example.org/#x'], {}, /ohne Pfad/],
    ['public address not an address', ['--data', 'd'], { LYRAFOLD_PUBLIC_URL: 'band.example.org' }, /LYRAFOLD_PUBLIC_URL: „band.example.org“ ist keine Adresse/],
    ['unknown sign-up mode', ['--data', 'd', '--signup', 'friends'], {}, /everyone, invite oder allowlist/],
    ['allow-list mode without addresses', ['--data', 'd', '--signup', 'allowlist'], {}, /mindestens eine E-Mail-Adresse/],
    ['bad address on the allow-list', ['--data', 'd', '--signup-allow', 'a@example.org,nobody'], {}, /„nobody“ ist keine E-Mail-Adresse/],
    ['song limit beyond what the database registers', ['--data', 'd', '--max-song-mb', '251'], {}, /1 bis 250/],
    ['take limit zero', ['--data', 'd', '--max-take-mb', '0'], {}, /--max-take-mb/],
    ['negative quota', ['--data', 'd', '--band-quota-mb=-5'], {}, /--band-quota-mb: „-5“ ist keine ganze Zahl von 0 bis/],
    ['sign-in back-off of zero seconds', ['--data', 'd', '--sign-in-max-delay', '0'], {}, /--sign-in-max-delay: „0“ ist keine ganze Zahl von 1 bis 3600/],
    ['switch variable not a switch', ['--data', 'd'], { LYRAFOLD_CONFIRM_EMAIL: 'vielleicht' }, /LYRAFOLD_CONFIRM_EMAIL/],
    ['database address of another kind', ['--data', 'd', '--database-url', 'mysql://u:geheim@h/db'], {}, /^(?!.*geheim).*postgres:\/\//],
  ];
  for (const [name, args, env, message] of refused) {
    test(`refused: ${name}`, () => {
      assert.throws(() => readSettings(args, env), (error: unknown) => error instanceof SettingsError && message.test(error.message));
    });
  }

  test('the program ends with status 2 and the sentence on a bad setting', () => {
    const result = spawnSync(process.execPath, [MAIN, '--data', tempDir(), '--signup', 'friends'], { encoding: 'utf8' });
    assert.equal(result.status, 2);
    assert.match(result.stderr, /--signup: „friends“/);
  });

  test('at start the service writes its service-role key alone, owner-only, for a worker on the machine', async () => {
    const data = path.join(tempDir(), 'data');
    const child = spawn(process.execPath, [MAIN, '--port', '0'], { env: { ...process.env, LYRAFOLD_DATA: data }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    try {
      const line = await new Promise<string>((resolve, reject) => {
        child.stdout.once('data', (chunk: Buffer) => resolve(chunk.toString()));
        child.once('exit', (code) => reject(new Error(`exited with ${code}: ${stderr}`)));
      });
      const ready = JSON.parse(line) as { serviceRoleKey: string };
      const file = path.join(data, 'service-role.key');
      assert.equal(readFileSync(file, 'utf8'), ready.serviceRoleKey);
      assert.equal(statSync(file).mode & 0o777, 0o600);
    } finally {
      child.kill('SIGTERM');
    }
  });
});
