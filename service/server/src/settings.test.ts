// Settings from flags and LYRAFOLD_* variables, their defaults and the refusal of bad values;
// the program itself exits with status 2 on a bad value and writes the service-role key file.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { readSettings, SettingsError } from './settings.js';
import { tempDir } from './testing/services.js';

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'main.js');
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

describe('settings', () => {
  test('a flag wins over its variable; variables fill in the rest; defaults as on one machine', () => {
    const fromEnv = readSettings(['--port', '6000', '--max-song-mb', '100'], {
      LYRAFOLD_DATA: '/var/lib/lyrafold', LYRAFOLD_PORT: '5000', LYRAFOLD_PUBLIC_URL: 'https://band.example.org/',
      LYRAFOLD_SIGNUP_ALLOW: ' Erste@Example.org, zweite@example.org,erste@example.org ', LYRAFOLD_BAND_QUOTA_MB: '2048',
      LYRAFOLD_CONFIRM_EMAIL: 'true', LYRAFOLD_MAX_SONG_MB: '200', LYRAFOLD_PRINT_KEYS: 'true', LYRAFOLD_SIGNUP_RATE: '0',
      LYRAFOLD_WEB_ORIGINS: 'https://lyra.example.org, http://localhost:1420/,https://lyra.example.org',
    });
    assert.deepEqual(fromEnv, {
      dataDir: '/var/lib/lyrafold', host: '127.0.0.1', port: 6000, databaseUrl: undefined, publicUrl: 'https://band.example.org',
      webOrigins: ['https://lyra.example.org', 'http://localhost:1420'], signup: 'invite', signupAllow: ['erste@example.org', 'zweite@example.org'], maxSongMb: 100, maxTakeMb: 1024,
      bandQuotaMb: 2048, confirmEmail: true, signupRate: 0, signInMaxDelay: 30, printKeys: false, clockReplyDelay: undefined,
    });
    const local = readSettings(['--data', 'd'], {});
    assert.equal(local.signup, 'everyone');
    assert.equal(local.publicUrl, undefined);
    assert.deepEqual(local.webOrigins, []);
    assert.deepEqual(readSettings(['--data', 'd', '--web-origin', 'https://a.example', '--web-origin', 'https://b.example:8443'], { LYRAFOLD_WEB_ORIGINS: 'https://c.example' }).webOrigins,
      ['https://a.example', 'https://b.example:8443']);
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
    ['web origin with a path', ['--data', 'd', '--web-origin', 'https://a.example/app'], {}, /--web-origin: „https:\/\/a.example\/app“ ist kein Ursprung/],
    ['web origin of another scheme', ['--data', 'd'], { LYRAFOLD_WEB_ORIGINS: 'https://a.example,file:///x' }, /LYRAFOLD_WEB_ORIGINS: „file:\/\/\/x“/],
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

  test('at start the service writes its service-role key alone, owner-only, and names that file instead of printing the key', async () => {
    const data = path.join(tempDir(), 'data');
    const child = spawn(process.execPath, [MAIN, '--port', '0'], { env: { ...process.env, LYRAFOLD_DATA: data }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    try {
      const line = await new Promise<string>((resolve, reject) => {
        child.stdout.once('data', (chunk: Buffer) => resolve(chunk.toString()));
        child.once('exit', (code) => reject(new Error(`exited with ${code}: ${stderr}`)));
      });
      const ready = JSON.parse(line) as Record<string, string>;
      const file = path.join(data, 'service-role.key');
      const keys = JSON.parse(readFileSync(path.join(data, 'keys.json'), 'utf8')) as { anonKey: string; serviceRoleKey: string };
      assert.deepEqual(Object.keys(ready).sort(), ['anonKey', 'serviceRoleKeyFile', 'url']);
      assert.equal(ready.serviceRoleKeyFile, file);
      assert.equal(ready.anonKey, keys.anonKey);
      assert.ok(!line.includes(keys.serviceRoleKey) && !stderr.includes(keys.serviceRoleKey), 'the key is printed');
      assert.equal(readFileSync(file, 'utf8'), keys.serviceRoleKey);
      assert.equal(statSync(file).mode & 0o777, 0o600);
      // Asked for, the keys are printed.
      const printed = spawnSync(process.execPath, [MAIN, '--data', data, '--print-keys'], { encoding: 'utf8' });
      assert.deepEqual(JSON.parse(printed.stdout), keys);
    } finally {
      child.kill('SIGTERM');
    }
  });

  test('scripts/service.sh hands the key to its workers by file: no process gets it as an argument, nothing prints it', async () => {
    const work = tempDir('lyrafold-service-sh-');
    const data = path.join(work, 'data');
    const calls = path.join(work, 'node-calls');
    // Every node the script starts, with its arguments; a stand-in worker that notes its own.
    mkdirSync(path.join(work, 'bin'));
    writeFileSync(path.join(work, 'bin', 'node'), `#!/bin/sh\nprintf '%s\\n' "$*" >>'${calls}'\nexec '${process.execPath}' "$@"\n`, { mode: 0o755 });
    mkdirSync(path.join(work, 'build', 'worker'), { recursive: true });
    writeFileSync(path.join(work, 'build', 'worker', 'lyrafold-worker'),
      `#!/bin/sh\ncat "$4" >'${work}/worker-key'\nprintf '%s\\n' "$@" >'${work}/worker-args.tmp'\nmv '${work}/worker-args.tmp' '${work}/worker-args'\nexec sleep 600\n`, { mode: 0o755 });
    const child = spawn(path.join(ROOT, 'scripts', 'service.sh'), ['--data', data, '--port', '0'], {
      env: { ...process.env, PATH: `${path.join(work, 'bin')}:${process.env.PATH}`, LYRAFOLD_BUILD_DIR: path.join(work, 'build') },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (chunk: Buffer) => (output += chunk.toString()));
    child.stderr.on('data', (chunk: Buffer) => (output += chunk.toString()));
    const exited = new Promise((resolve) => child.once('exit', resolve));
    try {
      const end = Date.now() + 120_000;
      while (!existsSync(path.join(work, 'worker-args'))) {
        if (child.exitCode !== null || Date.now() > end) throw new Error(`no worker started: ${output}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    } finally {
      child.kill('SIGTERM');
      await exited;
    }
    const key = readFileSync(path.join(data, 'service-role.key'), 'utf8');
    assert.ok(readFileSync(calls, 'utf8').includes('dist/main.js'));
    assert.ok(!readFileSync(calls, 'utf8').includes(key), 'a process got the key as an argument');
    assert.ok(!output.includes(key), 'the script printed the key');
    const args = readFileSync(path.join(work, 'worker-args'), 'utf8').trim().split('\n');
    assert.deepEqual([args[0], args[2]], ['--service', '--key-file']);
    assert.match(args[1]!, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(readFileSync(path.join(work, 'worker-key'), 'utf8'), key);
  });
});
