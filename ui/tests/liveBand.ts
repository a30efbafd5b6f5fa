// The library and sessions pages against the real local service: members who sign up through
// the page (each in a browser context of their own), bands founded and joined there, the
// change feed cut from the test side, and song jobs finished through the worker's procedures
// as the service role, so page tests do not wait for signal processing.
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Browser, Page, WebSocketRoute } from 'playwright-core';
import { launch, openPage, startHarness, type Harness, type OpenedPage } from './harness';
import { startLocalService, type LocalService } from './localService';
import { PASSWORD } from './serviceApi';


/** How long a poll waits for what the service or its change feed brings (a loaded machine is slow). */
export const WAIT = { timeout: 10_000 };

export interface Member {
  o: OpenedPage;
  page: Page;
  email: string;
  /** The member's access token for calls beside the page. */
  token(): Promise<string>;
  /** Closes the page's change-feed socket and refuses every new one from now on. */
  cutFeed(): Promise<void>;
}

export interface MemberOptions {
  /** Installs the page's fake clock before it loads (time still flows until paused). */
  clock?: boolean;
  /** Routes the change-feed socket through the test, so `cutFeed` can close it. */
  cuttableFeed?: boolean;
}

let accounts = 0;

/** A new account made through the sign-in panel; the page ends on the library. */
export async function signUp(browser: Browser, harness: Harness, service: LocalService, name: string, options: MemberOptions = {}): Promise<Member> {
  const o = await openPage(browser, harness, { stored: { url: service.url, key: service.anonKey }, allow: [service.url] });
  const { page, context } = o;
  // With `cuttableFeed` the change feed passes through the test, which can cut it.
  let cut = false;
  const sockets: { page: WebSocketRoute; server: WebSocketRoute }[] = [];
  if (options.cuttableFeed) {
    await context.routeWebSocket(/\/realtime\/v1\//, (socket) => {
      if (cut) return void socket.close({ code: 1011, reason: 'cut by the test' });
      sockets.push({ page: socket, server: socket.connectToServer() });
    });
  }
  if (options.clock) await page.clock.install();
  await page.goto(harness.origin + '/');
  const email = `${name}-${++accounts}-${Date.now()}@example.test`;
  await page.getByRole('button', { name: 'Neu hier? Konto erstellen' }).click();
  await page.getByLabel('E-Mail').fill(email);
  await page.getByLabel('Passwort').fill(PASSWORD);
  await page.getByRole('button', { name: 'Konto erstellen' }).click();
  await page.getByRole('heading', { name: 'Was singt ihr heute?' }).waitFor();
  await page.getByRole('region', { name: 'Songbibliothek' }).waitFor();
  return {
    o,
    page,
    email,
    token: () => service.signIn(email, PASSWORD),
    async cutFeed() {
      if (!options.cuttableFeed) throw new Error('the member was made without a cuttable feed');
      cut = true;
      for (const socket of sockets.splice(0)) {
        await socket.server.close().catch(() => undefined);
        await socket.page.close({ code: 1011, reason: 'cut by the test' }).catch(() => undefined);
      }
    },
  };
}

/** Signs the member in again after a reload (the sign-in session lives in memory only). */
export async function signInAgain(member: Member): Promise<void> {
  const { page } = member;
  const switchMode = page.getByRole('button', { name: 'Schon dabei? Anmelden' });
  await page.getByLabel('E-Mail').waitFor();
  if (await switchMode.isVisible()) await switchMode.click();
  await page.getByLabel('E-Mail').fill(member.email);
  await page.getByLabel('Passwort').fill(PASSWORD);
  await page.getByRole('button', { name: 'Anmelden', exact: true }).click();
  await page.getByRole('region', { name: 'Songbibliothek' }).waitFor();
}

/** Founds a band in the library page and waits until it is the selected one. */
export async function foundBand(page: Page, name: string): Promise<void> {
  // The fold-out opens by itself once the band list has loaded empty.
  await page.getByText('Deine Bands werden geladen …').waitFor({ state: 'detached' });
  const fold = page.locator('details.fold-out');
  if ((await fold.getAttribute('open')) === null) await page.getByText('Gruppe erstellen oder beitreten').click();
  await page.getByLabel('Neue Band').fill(name);
  await page.getByRole('button', { name: 'Gruppe erstellen' }).click();
  await expect.poll(() => page.getByLabel('Deine Band').locator('option:checked').textContent(), WAIT).toBe(name);
}

/** The owner's invite link, made with "Freunde einladen". */
export async function inviteLink(owner: Page): Promise<string> {
  await owner.getByRole('button', { name: 'Freunde einladen' }).click();
  const field = owner.getByLabel('Einladungslink – 7 Tage gültig, ersetzt den vorherigen');
  await field.waitFor();
  return field.inputValue();
}

/** Joins the band of the link in the member's library page. */
export async function joinBand(page: Page, link: string, band: string): Promise<void> {
  await page.getByText('Deine Bands werden geladen …').waitFor({ state: 'detached' });
  await page.getByLabel('Einladung').fill(link);
  await page.getByRole('button', { name: 'Gruppe beitreten' }).click();
  await expect.poll(() => page.getByLabel('Deine Band').locator('option:checked').textContent(), WAIT).toBe(band);
}

/** The id of a band the member belongs to, by name. */
export async function bandId(service: LocalService, member: Member, name: string): Promise<string> {
  const bands = await service.rest<{ id: string; name: string }[]>(await member.token(), '/groups?select=id,name');
  const band = bands.find((b) => b.name === name);
  if (!band) throw new Error(`no band ${name}`);
  return band.id;
}

/** A valid chart with one solo line per part. */
export function chartFor(parts: number) {
  const names = Array.from({ length: parts }, (_, i) => `P${i + 1}`);
  return {
    schemaVersion: 1,
    song: { title: 'Lied', artist: 'Band', durationMs: 60_000, key: 'C', bpm: 120, audioFingerprint: null },
    parts: names,
    lines: names.map((part, i) => ({
      id: `l${i + 1}`, startMs: i * 2000, endMs: i * 2000 + 1500, text: `Zeile von ${part}`, singers: [part], type: 'solo',
      words: [{ text: 'Zeile', startMs: i * 2000, endMs: i * 2000 + 1500 }],
    })),
    referencePitch: { hopMs: 10, f0Hz: [0, 220] },
  };
}

/** The worker's side of one song, played through its procedures as the service role. */
export interface SongJob {
  id: string;
  progress(percent: number): Promise<void>;
  /** Stores the song's results: ready with a chart of `parts` voices. */
  finish(parts?: number): Promise<void>;
}

/** Claims the song's job; jobs of other songs claimed on the way are failed (earlier tests' leftovers). */
export async function claimSongJob(service: LocalService, songId: string): Promise<SongJob> {
  for (;;) {
    const [job] = await service.rest<{ id: string; song_id: string; group_id: string }[]>('service', '/rpc/claim_job', {});
    if (!job) throw new Error(`no queued job for song ${songId}`);
    if (job.song_id !== songId) {
      await service.rest('service', '/rpc/fail_job', { p_job: job.id, p_error: 'Nicht Teil dieses Tests.' });
      continue;
    }
    const base = `${job.group_id}/${songId}`;
    return {
      id: job.id,
      progress: (percent) => service.rest('service', '/rpc/report_job_progress', { p_job: job.id, p_progress: percent }).then(() => undefined),
      finish: (parts = 2) =>
        service
          .rest('service', '/rpc/finish_song_job', {
            p_job: job.id, p_duration_ms: 60_000, p_instrumental_path: `${base}/instrumental.wav`, p_vocals_path: `${base}/vocals.wav`,
            p_chart_path: `${base}/chart.json`, p_chart: chartFor(parts),
          })
          .then(() => undefined),
    };
  }
}

export const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

interface Song {
  id: string;
  original_path: string;
}

/** Registers a song for the member, stores its file and completes the upload; the song's id and path. */
export async function uploadedSong(
  service: LocalService,
  member: Member,
  group: string,
  title: string,
  options: { complete?: boolean } = {},
): Promise<Song> {
  const bytes = wav(0.1, title.length);
  const token = await member.token();
  const registered = await service.rest<Song | Song[]>(token, '/rpc/register_song', {
    p_group: group, p_title: title, p_artist: 'Band', p_extension: 'wav', p_size: bytes.length, p_digest: sha256(bytes), p_language: 'de',
  });
  const song = Array.isArray(registered) ? registered[0]! : registered;
  await service.putObject('songs', song.original_path, bytes, 'audio/wav');
  if (options.complete ?? true) await service.rest(token, '/rpc/complete_song_upload', { p_song: song.id });
  return song;
}

/** A song made ready by the worker's procedures, with a chart of `parts` voices. */
export async function readySong(service: LocalService, member: Member, group: string, title: string, parts: number): Promise<string> {
  const song = await uploadedSong(service, member, group, title);
  await (await claimSongJob(service, song.id)).finish(parts);
  return song.id;
}

/** A mono 16-bit WAV at 48 kHz with a tone; `seed` changes the pitch, so every file differs. */
export function wav(seconds: number, seed = 0): Buffer {
  const frames = Math.round(seconds * 48_000);
  const out = Buffer.alloc(44 + frames * 2);
  out.write('RIFF', 0); out.writeUInt32LE(36 + frames * 2, 4); out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16); out.writeUInt16LE(1, 20); out.writeUInt16LE(1, 22);
  out.writeUInt32LE(48_000, 24); out.writeUInt32LE(96_000, 28); out.writeUInt16LE(2, 32); out.writeUInt16LE(16, 34);
  out.write('data', 36); out.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * (220 + seed) * i) / 48_000)), 44 + i * 2);
  return out;
}

export interface LiveSuite {
  service: LocalService;
  harness: Harness;
  browser: Browser;
  /** A temporary folder for the files a test chooses. */
  files: string;
  /** A new member; the page is checked for policy violations and closed after the test. */
  member(name: string, options?: MemberOptions): Promise<Member>;
}

/** One test file's local service, harness and browser, with the members' pages closed after each test. */
export function liveSuite(): LiveSuite {
  let members: Member[] = [];
  const suite = {
    member: async (name: string, options?: MemberOptions) => {
      const member = await signUp(suite.browser, suite.harness, suite.service, name, options);
      members.push(member);
      return member;
    },
  } as LiveSuite;
  beforeAll(async () => {
    suite.harness = await startHarness();
    [suite.service, suite.browser] = await Promise.all([startLocalService({ webOrigins: [suite.harness.origin] }), launch()]);
    suite.files = mkdtempSync(join(tmpdir(), 'lyrafold-ui-files-'));
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.harness?.close();
    await suite.service?.stop();
    if (suite.files) rmSync(suite.files, { recursive: true, force: true });
  });
  afterEach(async () => {
    for (const member of members) {
      expect(await member.o.violations()).toEqual([]);
      await member.o.context.close();
    }
    members = [];
  });
  return suite;
}
