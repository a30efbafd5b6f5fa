// The chart editor against the real local service: a band with a song the worker finished,
// two members saving the same chart, the stale save refused with the service's own text.
// The page's content policy allows a plain-HTTP service only on loopback ports 54321 and
// 55421, so the service runs on 55421 (run under the shared heavy lock).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin';
import { DEFAULT_SERVICE } from '../vite.config';
import { buildFixture, launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';

const SERVICE = 'http://127.0.0.1:55421';
const STALE = 'Das Chart wurde inzwischen von jemand anderem gespeichert. Bitte neu laden.';
const MIA = { email: 'mia@example.org', password: 'richtig-und-lang-genug' };
const BEN = { email: 'ben@example.org', password: 'auch-richtig-und-lang' };

interface RunningService {
  url: string;
  ctx: { keys: { anonKey: string; serviceRoleKey: string } };
  stop(): Promise<void>;
}

let service: RunningService;
let keys: RunningService['ctx']['keys'];
let dataDir: string;
let outDir: string;
let harness: Harness;
let browser: Browser;
const opened: OpenedPage[] = [];
let songId = '';

async function api(path: string, options: { token?: string; key?: string; method?: string; body?: unknown; raw?: string; type?: string } = {}) {
  const key = options.key ?? keys.anonKey;
  const response = await fetch(SERVICE + path, {
    method: options.method ?? (options.body === undefined && options.raw === undefined ? 'GET' : 'POST'),
    headers: {
      apikey: key,
      Authorization: `Bearer ${options.token ?? key}`,
      'Content-Type': options.type ?? 'application/json',
      Prefer: 'return=representation',
    },
    body: options.raw ?? (options.body === undefined ? undefined : JSON.stringify(options.body)),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${path}: ${response.status} ${text}`);
  return text === '' ? null : (JSON.parse(text) as unknown);
}

async function account(who: { email: string; password: string }): Promise<string> {
  await api('/auth/v1/signup', { body: who });
  const session = (await api('/auth/v1/token?grant_type=password', { body: who })) as { access_token: string };
  return session.access_token;
}

const chart = {
  schemaVersion: 1,
  song: { title: 'Lied', artist: 'Band', durationMs: 20_000, key: 'C', bpm: 100, audioFingerprint: null },
  parts: ['P1', 'P2'],
  lines: [
    { id: 'a', startMs: 1000, endMs: 3000, text: 'Hallo Welt', words: [{ text: 'Hallo', startMs: 1000, endMs: 2000 }, { text: 'Welt', startMs: 2000, endMs: 3000 }], singers: ['P1'], type: 'solo' },
    { id: 'b', startMs: 4000, endMs: 6000, text: 'wir singen', words: [{ text: 'wir', startMs: 4000, endMs: 5000 }, { text: 'singen', startMs: 5000, endMs: 6000 }], singers: ['P2'], type: 'solo' },
  ],
  referencePitch: { hopMs: 10, f0Hz: [0, 220] },
};

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'lyrafold-editor-service-'));
  // The service's own build (scripts/setup.sh makes it).
  const modulePath = new URL('../../service/server/dist/service.js', import.meta.url).href;
  const { startService } = (await import(/* @vite-ignore */ modulePath)) as {
    startService(options: { dataDir: string; port: number }): Promise<RunningService>;
  };
  service = await startService({ dataDir: join(dataDir, 'data'), port: 55421 });
  expect(service.url).toBe(SERVICE);
  keys = service.ctx.keys;

  // A band of two with a song the worker finished: its chart and waveform in storage.
  const mia = await account(MIA);
  const ben = await account(BEN);
  const [group] = (await api('/rest/v1/groups', { token: mia, body: { name: 'Band' } })) as { id: string }[];
  const invite = await api('/rest/v1/rpc/create_group_invite', { token: mia, body: { p_group: group!.id } });
  await api('/rest/v1/rpc/join_group', { token: ben, body: { p_token: invite } });
  const registered = (await api('/rest/v1/rpc/register_song', {
    token: mia,
    body: { p_group: group!.id, p_title: 'Lied', p_artist: 'Band', p_extension: 'wav', p_size: 4, p_digest: '0'.repeat(64), p_language: 'de' },
  })) as { id: string; original_path: string } | { id: string; original_path: string }[];
  const song = Array.isArray(registered) ? registered[0]! : registered;
  songId = song.id;
  const worker = keys.serviceRoleKey;
  await api(`/storage/v1/object/songs/${song.original_path}`, { key: worker, raw: 'RIFF', type: 'audio/wav' });
  await api('/rest/v1/rpc/complete_song_upload', { token: mia, body: { p_song: song.id } });
  const [job] = (await api('/rest/v1/rpc/claim_job', { key: worker, body: {} })) as { id: string }[];
  const folder = `${group!.id}/${song.id}`;
  await api('/rest/v1/rpc/finish_song_job', {
    key: worker,
    body: { p_job: job!.id, p_duration_ms: 20_000, p_instrumental_path: `${folder}/instrumental.wav`, p_vocals_path: `${folder}/vocals.wav`, p_chart_path: `${folder}/chart.json`, p_chart: chart },
  });
  await api(`/storage/v1/object/charts/${folder}/chart.json`, { key: worker, raw: JSON.stringify(chart) });
  const peaks = Array.from({ length: 400 }, (_, i) => Math.sin(i / 5) * 0.7);
  await api(`/storage/v1/object/stems/${folder}/waveform.json`, { key: worker, raw: JSON.stringify({ duration: 20, peaks: [peaks] }) });

  outDir = await buildFixture('shell', {
    plugins: [chartValidator()],
    resolve: { alias: [{ find: /^\.\.\/library\/LibraryPage$/, replacement: fileURLToPath(new URL('./fixtures/shell/LibraryProbe.tsx', import.meta.url)) }] },
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify(DEFAULT_SERVICE) },
  });
  harness = await startHarness(outDir);
  browser = await launch();
}, 120_000);

afterAll(async () => {
  for (const o of opened) await o.context.close();
  await browser?.close();
  await harness?.close();
  await service?.stop();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
});

async function editor(who: { email: string; password: string }): Promise<Page> {
  const o = await openPage(browser, harness, { stored: { url: SERVICE, key: keys.anonKey } });
  opened.push(o);
  // The harness refuses every other origin; this test talks to the real service.
  await o.context.route((url) => url.origin === SERVICE, (route) => route.continue());
  const { page } = o;
  page.setDefaultTimeout(10_000);
  page.on('dialog', (dialog) => void dialog.accept());
  await page.goto(harness.origin + '/');
  await page.getByLabel('E-Mail').fill(who.email);
  await page.getByLabel('Passwort').fill(who.password);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
  await page.evaluate((id) => (window as unknown as { store: { getState(): { openChart(id: string): void } } }).store.getState().openChart(id), songId);
  await page.getByText('Version 1').waitFor();
  return page;
}

it('two members edit the generated chart; the later save of the same version is refused with the service’s text', async () => {
  const mia = await editor(MIA);
  await mia.locator('[aria-label="Wellenform mit verschiebbaren Zeilengrenzen"][data-drawn="true"]').waitFor();
  const ben = await editor(BEN);

  await ben.getByLabel('Text', { exact: true }).fill('Bens Welt');
  await ben.getByRole('button', { name: 'Chart speichern' }).click();
  await ben.getByRole('status').getByText('Chart gespeichert. Neue Sessions verwenden diese Version.').waitFor();
  await ben.getByText('Version 2').waitFor();

  await mia.getByRole('button', { name: 'Zeile teilen' }).click();
  await mia.getByRole('button', { name: 'Chart speichern' }).click();
  await mia.getByRole('alert').getByText(STALE).waitFor();
  await mia.getByText('Version 1').waitFor();

  await mia.getByRole('button', { name: 'Neu laden' }).click();
  await mia.getByText('Version 2').waitFor();
  expect(await mia.getByLabel('Text', { exact: true }).inputValue()).toBe('Bens Welt');
  await mia.getByRole('button', { name: 'Zeile teilen' }).click();
  await mia.getByRole('button', { name: 'Chart speichern' }).click();
  await mia.getByText('Version 3').waitFor();

  const [edit] = (await api(`/rest/v1/chart_edits?song_id=eq.${songId}&select=version,chart`, { key: keys.serviceRoleKey })) as { version: number; chart: typeof chart }[];
  expect(edit!.version).toBe(3);
  expect(edit!.chart.lines.map((l) => l.text)).toEqual(['Bens', 'Welt', 'wir singen']);
}, 60_000);
