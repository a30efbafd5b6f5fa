// The member's host against the band's server over HTTPS, by its name only: an invite link
// alone brings a newcomer in (sign-up on an invite-only server), a song goes up resumably and
// turns ready through the change feed over wss, and the native side downloads a stem from the
// non-loopback host. Plain HTTP to the same server is refused by page and native side, though
// the server would answer it. Run by scripts/band-server-test.sh.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, openPage, startHarness, type Harness, type OpenedPage } from '../harness';
import { PASSWORD, type ServiceApi } from '../serviceApi';
import { WAIT } from '../liveBand';
import { BAND, bandApi, bandObjects, CMD, PAGE_PORT, saveState, sha256, signedBytes, SONG_COLUMNS } from './member';

const PLAIN = BAND.replace(/^https:/, 'http:');
const BAND_NAME = 'Die Nachbarschaftsband';

let api: ServiceApi;
let anonKey: string;
let invite: string;
let harness: Harness;
let browser: Browser;
const files = mkdtempSync(join(tmpdir(), 'lyrafold-band-member-'));

beforeAll(async () => {
  ({ api, key: anonKey } = await bandApi());
  // The founder is on the server's allow-list; everyone else needs an invitation.
  const founder = await api.signUp('gruenderin');
  const [band] = await api.insert<{ id: string }>(founder.token, 'groups', { name: BAND_NAME, owner_id: founder.id });
  const token = await api.rpc<string>(founder.token, 'create_group_invite', { p_group: band!.id });
  invite = `${BAND}/#invite=${token}`;
  [harness, browser] = await Promise.all([startHarness(undefined, { port: PAGE_PORT }), launch()]);
});

afterAll(async () => {
  await browser?.close();
  await harness?.close();
});

/** One call of lyrafold-cmd with its own data folder; the reply. */
function nativeCall(cmd: string, args: object, dataHome: string): Promise<{ ok: boolean; value?: unknown; error?: string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(CMD, [], { env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome }, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk: Buffer) => (out += chunk.toString()));
    child.on('error', reject);
    child.on('exit', () => {
      try {
        resolve(JSON.parse(out.trim().split('\n')[0] ?? ''));
      } catch {
        reject(new Error(`lyrafold-cmd answered: ${out}`));
      }
    });
    child.stdin.end(JSON.stringify({ cmd, args }) + '\n');
  });
}

/** A song for the worker: a hummed voice in two phrases over a chord, stereo 16-bit at 48 kHz. */
function song(seconds = 4): Buffer {
  const rate = 48_000;
  const frames = seconds * rate;
  const out = Buffer.alloc(44 + frames * 4);
  out.write('RIFF', 0); out.writeUInt32LE(36 + frames * 4, 4); out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(2, 22);
  out.writeUInt32LE(rate, 24); out.writeUInt32LE(rate * 4, 28); out.writeUInt16LE(4, 32); out.writeUInt16LE(16, 34);
  out.write('data', 36); out.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const sung = (t > 0.5 && t < 1.7) || (t > 2.2 && t < 3.6);
    let voice = 0;
    for (let k = 1; k <= 6 && sung; k++) voice += Math.sin(2 * Math.PI * 220 * k * t) / k;
    const left = 0.08 * Math.sin(2 * Math.PI * 261.63 * t);
    const right = 0.08 * Math.sin(2 * Math.PI * 329.63 * t);
    out.writeInt16LE(Math.round((0.25 * voice + left) * 12_000), 44 + i * 4);
    out.writeInt16LE(Math.round((0.25 * voice + right) * 12_000), 46 + i * 4);
  }
  return out;
}

/** A fresh page of the app, signed out, with no service reachable but the band's server. */
async function freshPage(): Promise<OpenedPage> {
  const o = await openPage(browser, harness, { allow: [BAND] });
  await o.page.clock.install();
  await o.page.goto(harness.origin + '/');
  await o.page.getByLabel('Einladungslink').waitFor();
  return o;
}

async function pasteLink(page: Page, link: string) {
  await page.getByLabel('Einladungslink').fill(link);
  await page.getByRole('button', { name: 'Link öffnen' }).click();
}

describe('the band server from the member host', () => {
  it('refuses a sign-up without an invitation', async () => {
    const email = 'ohne-einladung@example.test';
    const response = await fetch(`${BAND}/auth/v1/signup`, {
      method: 'POST',
      headers: { apikey: anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ email, password: PASSWORD }),
    });
    expect(response.status).toBe(422);
    expect(((await response.json()) as { error_code?: string }).error_code).toBe('signup_disabled');
    await expect(api.signIn(email, PASSWORD)).rejects.toThrow(/400/);
  });

  it('refuses plain HTTP to the server in the page and in the native side, though the server answers it', async () => {
    // The server does answer plain HTTP: refusing it is the clients' own rule.
    expect((await fetch(`${PLAIN}/app-config.json`)).ok).toBe(true);

    const native = await nativeCall('audio_prepare', { url: `${PLAIN}/storage/v1/object/sign/stems/a/b/instrumental.wav?token=x`, origin: PLAIN }, mkdtempSync(join(tmpdir(), 'lyrafold-cmd-')));
    expect(native).toEqual({ ok: false, error: 'Nur private HTTPS-Audioadressen dieses Servers sind erlaubt.' });

    const o = await freshPage();
    await pasteLink(o.page, invite.replace(/^https:/, 'http:'));
    await o.page.getByRole('alert').getByText('Dieser Link taugt nicht als Serveradresse. Erlaubt sind nur HTTPS-Adressen ohne Pfad (auf diesem Rechner auch HTTP).', { exact: true }).waitFor();
    expect(o.requests.filter((r) => r.startsWith(PLAIN))).toEqual([]);
    expect(await o.violations()).toEqual([]);
    await o.context.close();
  });

  it('an invite link alone: connect, sign up, join, upload resumably, ready through wss, stem downloaded natively', async () => {
    const o = await freshPage();
    const { page } = o;
    const sockets: string[] = [];
    page.on('websocket', (socket) => sockets.push(socket.url()));

    await pasteLink(page, invite);
    const dialog = page.getByRole('dialog', { name: 'Mit dem Dienst der Band verbinden?' });
    await dialog.getByText(BAND, { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Verbinden' }).click();
    await page.getByRole('heading', { name: 'Dein Platz in der Band.' }).waitFor();
    const email = `neu-${Date.now()}@example.test`;
    await page.getByLabel('E-Mail').fill(email);
    await page.getByLabel('Passwort').fill(PASSWORD);
    await page.getByRole('button', { name: 'Konto erstellen' }).click();
    await page.getByText('Willkommen in der Band!').waitFor(WAIT);
    await expect.poll(() => page.getByLabel('Deine Band').locator('option:checked').textContent(), WAIT).toBe(BAND_NAME);
    await expect.poll(() => page.locator('.group-bar .live-state').textContent(), WAIT).toMatch(/^(Verbunden – Live-Daten werden geladen|Live verbunden)$/);

    const bytes = song();
    writeFileSync(join(files, 'probe.wav'), bytes);
    await page.getByLabel('Audiodatei').setInputFiles(join(files, 'probe.wav'));
    await page.getByLabel('Songtitel').fill('Probe');
    await page.getByRole('button', { name: 'Song hochladen' }).click();
    await page.getByText('Song hochgeladen. Die Verarbeitung startet automatisch.').waitFor(WAIT);
    expect(o.requests.some((r) => r.startsWith(`${BAND}/storage/v1/upload/resumable`))).toBe(true);
    // From here the page's 15-second reload stands still: "ready" can only come through the feed.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    await page.getByRole('listitem', { name: 'Probe' }).getByText('Bereit zum Singen').waitFor({ timeout: 120_000 });
    expect(sockets.length).toBeGreaterThan(0);
    expect(sockets.every((url) => url.startsWith('wss://band.test/realtime/v1/'))).toBe(true);
    expect(await o.violations()).toEqual([]);
    await o.context.close();

    // The native side: a stem by its signed address, from the band's host over HTTPS.
    const token = await api.signIn(email, PASSWORD);
    const songs = await api.rows<Record<string, unknown>>(token, 'songs', `select=${SONG_COLUMNS}`);
    expect(songs).toHaveLength(1);
    const stem = String(songs[0]!.instrumental_path);
    const { signedURL } = await api.request<{ signedURL: string }>('POST', `/storage/v1/object/sign/stems/${stem}`, token, { expiresIn: 300 });
    const dataHome = mkdtempSync(join(tmpdir(), 'lyrafold-cmd-'));
    const prepared = await nativeCall('audio_prepare', { url: `${BAND}/storage/v1${signedURL}`, origin: BAND }, dataHome);
    expect(prepared.ok, prepared.error).toBe(true);
    const cached = join(dataHome, 'app.lyrafold.desktop', 'audio', `cache-${String(prepared.value)}.audio`);
    expect(existsSync(cached)).toBe(true);
    expect(sha256(readFileSync(cached))).toBe(sha256(await signedBytes(api, token, 'stems', stem)));

    // What the restored server must give back.
    const [band] = await api.rows<{ id: string; name: string }>(token, 'groups', 'select=id,name');
    const checksums = await bandObjects(api, token, songs);
    expect(checksums[`songs/${String(songs[0]!.original_path)}`]).toBe(sha256(bytes));
    saveState({ email, password: PASSWORD, band: band!, songs, checksums });
  });
});
