// The embedded database keeps what it committed: across a restart, and when the process is
// killed right after answering.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { stat } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { pageClient, signedInUser, startTestService, tempDir } from './testing/services.js';

const MAIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'main.js');

test('a restart keeps accounts, rows and keys; the data folder stays owner-only', async () => {
  const first = await startTestService();
  const user = await signedInUser(first, 'restart');
  const band = (await user.client.from('groups').insert({ name: 'Bleibt' }).select('id').single()).data!.id;
  const keys = first.ctx.keys;
  await first.stop();

  const second = await startTestService({ dataDir: first.dataDir });
  try {
    assert.deepEqual(second.ctx.keys, keys, 'the keys the page stored still work');
    const client = pageClient(second.url, second.ctx.keys.anonKey);
    const signIn = await client.auth.signInWithPassword({ email: user.email, password: user.password });
    assert.equal(signIn.error, null);
    const { data } = await client.from('groups').select('id,name');
    assert.deepEqual(data, [{ id: band, name: 'Bleibt' }]);
    for (const [name, mode] of [['', 0o700], ['jwt-secret', 0o600], ['keys.json', 0o600]] as const) {
      assert.equal((await stat(path.join(second.dataDir, name))).mode & 0o777, mode, name || 'data folder');
    }
  } finally {
    await second.stop();
  }
});

test('a killed service loses no row it reported as committed', async () => {
  const dataDir = path.join(tempDir(), 'data');
  const child = spawn(process.execPath, [MAIN, '--data', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = (await once(createInterface({ input: child.stdout! }), 'line')) as [string];
  const ready = JSON.parse(line) as { url: string; anonKey: string };
  assert.match(ready.url, /^http:\/\/127\.0\.0\.1:\d+$/);

  const client = pageClient(ready.url, ready.anonKey);
  const email = `killed-${process.pid}@example.test`;
  assert.equal((await client.auth.signUp({ email, password: 'correct horse battery' })).error, null);
  const names = Array.from({ length: 20 }, (_, i) => `Band ${i}`);
  for (const name of names) {
    assert.equal((await client.from('groups').insert({ name })).error, null);
  }
  child.kill('SIGKILL');
  await once(child, 'exit');

  const again = await startTestService({ dataDir });
  try {
    const reader = pageClient(again.url, again.ctx.keys.anonKey);
    assert.equal((await reader.auth.signInWithPassword({ email, password: 'correct horse battery' })).error, null);
    const { data } = await reader.from('groups').select('name').order('created_at');
    assert.deepEqual(data?.map((row) => row.name).sort(), names.slice().sort());
  } finally {
    await again.stop();
  }
});
