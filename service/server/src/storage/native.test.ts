// The native side downloads stems through signed addresses of the local service, with the
// headless command runner of the native build: byte-exact, and an expired token or an
// altered path gives the text the page shows.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { SERVICE_DIR } from '../paths.js';
import { makeBand, must, type Band } from '../testing/band.js';
import { startTestService, tempDir } from '../testing/services.js';

const BUILD = process.env.LYRAFOLD_BUILD_DIR ?? path.join(SERVICE_DIR, '..', 'build');
const CMD = path.join(BUILD, 'shell', 'lyrafold-cmd');
const run = promisify(execFile);
const dataHome = tempDir('lyrafold-native-');

/** One `audio_prepare` call through the command runner: the prepared id or the error text. */
async function prepare(url: string, origin: string): Promise<{ ok: boolean; value?: string; error?: string }> {
  const child = run(CMD, [], { env: { ...process.env, XDG_DATA_HOME: dataHome } });
  child.child.stdin!.end(`${JSON.stringify({ cmd: 'audio_prepare', args: { url, origin } })}\n`);
  const { stdout } = await child;
  return JSON.parse(stdout.trim());
}

const sha256 = (data: Buffer) => createHash('sha256').update(data).digest('hex');

test('audio_prepare downloads a stem byte-exact; expired and altered addresses get their text', { skip: !existsSync(CMD) && `no native build at ${CMD}` }, async (t) => {
  t.after(() => rmSync(dataHome, { recursive: true, force: true }));
  const service = await startTestService();
  t.after(() => service.stop());
  const band: Band = await makeBand(service);
  const stem = randomBytes(3_000_000);
  const stemPath = `${band.group}/${band.song}/instrumental.wav`;
  await must(band.worker.storage.from('stems').upload(stemPath, stem, { contentType: 'audio/wav' }));

  const { signedUrl } = await must(band.guest.client.storage.from('stems').createSignedUrl(stemPath, 300));
  const prepared = await prepare(signedUrl, service.url);
  assert.equal(prepared.ok, true, prepared.error);
  const cached = readFileSync(path.join(dataHome, 'app.lyrafold.desktop', 'audio', `cache-${prepared.value}.audio`));
  assert.equal(sha256(cached), sha256(stem));

  const altered = signedUrl.replace('/instrumental.wav?', '/vocals.wav?');
  assert.deepEqual(await prepare(altered, service.url), { ok: false, error: 'Audio-Link abgelaufen. Bitte erneut laden.' });
  const { signedUrl: shortLived } = await must(band.guest.client.storage.from('stems').createSignedUrl(stemPath, 1));
  await new Promise((resolve) => setTimeout(resolve, 2100));
  assert.deepEqual(await prepare(shortLived, service.url), { ok: false, error: 'Audio-Link abgelaufen. Bitte erneut laden.' });
});
