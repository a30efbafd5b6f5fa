// Shared by the studio and mix panel browser tests: the panels' fixture page, a scripted
// service answering the real service client's requests, and a scripted audio engine behind
// the fake bridge. Both write into one ordered call log.
import { rmSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Browser, Route } from 'playwright-core';
import { chartValidator } from '../shared/chart/validatorPlugin.ts';
import type { Chart, ChartLine } from '../shared/chart/chart';
import type { Rows } from '../service/contract';
import type { Devices, PitchFrame, Status, Take } from '../sessions/engine';
import { ANON_KEY, buildFixture, launch, openPage, startHarness, USER, type Harness, type OpenedPage } from './harness';

export const SESSION_ID = '5b0e8a7c-2f4d-4e1a-9c3b-7d6e5f4a3b21';
export const GROUP_ID = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
export const SONG_ID = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f';
export const OTHER_ID = '2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e';

export interface Call {
  kind: 'native' | 'rpc' | 'read' | 'sign' | 'remove';
  name: string;
  args: unknown;
}

export function buildPanels(): Promise<string> {
  return buildFixture('sessions', {
    plugins: [chartValidator()],
    define: { __LYRAFOLD_DEFAULT_SERVICE__: JSON.stringify('https://api.lyrafold.app') },
  });
}

export function chartLine(id: string, startMs: number, endMs: number, text: string, singers: ChartLine['singers'] = ['P1'], words: ChartLine['words'] = []): ChartLine {
  return { id, startMs, endMs, text, words, singers, type: singers.length === 1 ? 'solo' : 'group' };
}

export function chart(lines: ChartLine[]): Chart {
  return {
    schemaVersion: 1,
    song: { title: 'Sommerlied', artist: 'Die Band', durationMs: 200_000, key: 'C', bpm: 120, audioFingerprint: null },
    parts: ['P1', 'P2'],
    lines,
    referencePitch: { hopMs: 10, f0Hz: [] },
  };
}

export function sessionRow(status: Rows['sessions']['status'], change: Partial<Rows['sessions']> = {}): Rows['sessions'] {
  return {
    id: SESSION_ID, group_id: GROUP_ID, song_id: SONG_ID, host_id: USER.id, title: 'Sommerlied', artist: 'Die Band',
    player_count: 2, status, assignment_version: 1, mix_job_id: null, reveal_at: null, created_at: '2026-12-01T10:00:00Z', ...change,
  };
}

export function playerRow(user_id: string, part: 'P1' | 'P2', change: Partial<Rows['session_players']> = {}): Rows['session_players'] {
  return { session_id: SESSION_ID, group_id: GROUP_ID, user_id, part, display_name: user_id === USER.id ? 'Mia' : 'Ben', ready: true, finished: false, reveal_ready: false, latency_ms: null, joined_at: '2026-12-01T10:00:00Z', ...change };
}

/** The scripted engine: tests change `status` to play a run's progress and end. */
export interface FakeEngine {
  devices: Devices;
  status: Status;
  /** Pitch frames not yet reported: the next status report takes them all. */
  pitch: PitchFrame[];
  takes: Take[];
  wav: Map<string, ArrayBuffer>;
  startFails?: string;
  prepared: number;
}

/** The scripted service: table rows by name, procedure answers by name. */
export interface FakeService {
  tables: Partial<Record<keyof Rows, Record<string, unknown>[]>>;
  rpc: Record<string, (args: Record<string, unknown>) => unknown>;
  /** Tables whose reads fail with this message. */
  failReads: Set<string>;
}

export interface Panel {
  opened: OpenedPage;
  calls: Call[];
  engine: FakeEngine;
  service: FakeService;
  /** The calls of one kind, or of one name. */
  named(name: string): Call[];
  store(): Promise<{ audioBusy: boolean; page: string; sessionId: string }>;
  update(change: { session?: Partial<Rows['sessions']>; players?: Rows['session_players'][] }): Promise<void>;
  close(): Promise<void>;
}

function rowsFor(rows: Record<string, unknown>[], url: URL): Record<string, unknown>[] {
  let result = rows;
  for (const [key, value] of url.searchParams) {
    if (value.startsWith('eq.')) result = result.filter((row) => String(row[key]) === value.slice(3));
  }
  const limit = url.searchParams.get('limit');
  return limit ? result.slice(0, Number(limit)) : result;
}

export async function openPanel(
  browser: Browser,
  harness: Harness,
  scenario: { panel: 'studio' | 'mix' | 'library'; groupId?: string; session: Rows['sessions']; players: Rows['session_players'][]; chart: Chart; holdUploads?: boolean },
  options: {
    desktop?: boolean;
    storage?: Record<string, string>;
    confirm?: boolean;
    /** Sets up engine and service before the page loads. */
    before?: (engine: FakeEngine, service: FakeService) => void;
  } = {},
): Promise<Panel> {
  const calls: Call[] = [];
  const engine: FakeEngine = {
    devices: { inputs: ['USB-Mikrofon', 'Eingebaut'], outputs: ['Kopfhörer', 'Lautsprecher'], defaultInput: 'Eingebaut', defaultOutput: 'Lautsprecher' },
    status: { running: false, phase: '', positionMs: 0, peak: 0, error: '', takes: [], latencyMs: null },
    pitch: [],
    takes: [],
    wav: new Map(),
    prepared: 0,
  };
  const service: FakeService = { tables: {}, rpc: {}, failReads: new Set() };

  harness.native.clear();
  const answer = (name: string, reply: (args: Record<string, unknown>) => unknown) =>
    harness.native.set(name, (args) => {
      if (name !== 'audio_status') calls.push({ kind: 'native', name, args });
      return reply(args);
    });
  answer('audio_devices', () => engine.devices);
  answer('audio_status', () => ({ ...engine.status, pitch: engine.pitch.splice(0) }));
  answer('audio_prepare', () => `00000000-0000-4000-8000-00000000000${++engine.prepared}`);
  answer('audio_release', () => null);
  answer('audio_stop', () => {
    engine.status = { ...engine.status, running: false };
    return null;
  });
  answer('audio_start', (args) => {
    if (engine.startFails) throw engine.startFails;
    const mode = (args.request as { mode: string }).mode;
    engine.status = { ...engine.status, running: true, phase: mode === 'calibrate' ? 'Kalibrierung' : mode === 'record' || mode === 'meter' ? 'Aufnahme' : 'Wiedergabe', error: '', latencyMs: null };
    return null;
  });
  answer('audio_takes', () => engine.takes);
  answer('audio_read_take', (args) => {
    const bytes = engine.wav.get(String(args.id));
    if (!bytes) throw 'Take kann nicht gelesen werden.';
    return new Uint8Array(bytes);
  });
  answer('audio_delete_take', (args) => {
    engine.takes = engine.takes.filter((t) => t.id !== args.id);
    return null;
  });
  answer('audio_export', (args) => `/home/mia/Downloads/Lyrafold-Sommerlied-x.${String(args.extension)}`);

  const opened = await openPage(browser, harness, { desktop: options.desktop ?? true });
  const { context, page } = opened;
  const serviceUrl = harness.origin;
  await context.addInitScript(
    ({ scenario, storage, confirm }) => {
      (window as unknown as { __scenario: unknown }).__scenario = scenario;
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
      window.confirm = () => confirm;
    },
    {
      scenario: { ...scenario, config: { url: serviceUrl, key: ANON_KEY }, user: { id: USER.id, email: USER.email } },
      storage: options.storage ?? {},
      confirm: options.confirm ?? true,
    },
  );
  await context.routeWebSocket(/\/realtime\/v1\//, () => undefined);
  const reply = (route: Route, status: number, value: unknown) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(value) });
  await context.route(
    (url) => url.origin === serviceUrl && (url.pathname.startsWith('/rest/v1/') || url.pathname.startsWith('/storage/v1/')),
    async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const body = request.postData() ? (JSON.parse(request.postData()!) as Record<string, unknown>) : {};
      if (url.pathname.startsWith('/rest/v1/rpc/')) {
        const name = url.pathname.slice('/rest/v1/rpc/'.length);
        calls.push({ kind: 'rpc', name, args: body });
        try {
          return await reply(route, 200, (await service.rpc[name]?.(body)) ?? null);
        } catch (failure) {
          return await reply(route, 400, { message: String(failure), code: 'P0001' });
        }
      }
      if (url.pathname.startsWith('/rest/v1/')) {
        const name = url.pathname.slice('/rest/v1/'.length);
        calls.push({ kind: 'read', name, args: Object.fromEntries(url.searchParams) });
        if (service.failReads.has(name)) return reply(route, 500, { message: 'Lesen fehlgeschlagen' });
        const rows = rowsFor(service.tables[name as keyof Rows] ?? [], url);
        if ((request.headers().accept ?? '').includes('vnd.pgrst.object')) {
          return rows.length === 1 ? reply(route, 200, rows[0]) : reply(route, 406, { message: 'JSON object requested, multiple (or no) rows returned' });
        }
        return reply(route, 200, rows);
      }
      if (url.pathname.startsWith('/storage/v1/object/sign/')) {
        const path = url.pathname.slice('/storage/v1/object/sign/'.length);
        calls.push({ kind: 'sign', name: path, args: body });
        return reply(route, 200, { signedURL: `/object/sign/${path}?token=t-${calls.length}` });
      }
      if (url.pathname.startsWith('/storage/v1/object/') && request.method() === 'DELETE') {
        calls.push({ kind: 'remove', name: url.pathname.slice('/storage/v1/object/'.length), args: body });
        return reply(route, 200, []);
      }
      return reply(route, 404, { message: 'not here' });
    },
  );
  options.before?.(engine, service);
  await page.goto(harness.origin + '/');
  return {
    opened,
    calls,
    engine,
    service,
    named: (name) => calls.filter((c) => c.name === name || c.kind === name),
    store: () =>
      page.evaluate(() => {
        const { audioBusy, page, sessionId } = (window as unknown as { store: { getState(): { audioBusy: boolean; page: string; sessionId: string } } }).store.getState();
        return { audioBusy, page, sessionId };
      }),
    update: (change) => page.evaluate((c) => (window as unknown as { __update(c: unknown): void }).__update(c), change),
    close: () => page.evaluate(() => (window as unknown as { __close(): void }).__close()),
  };
}

export interface PanelSuite {
  browser: Browser;
  harness: Harness;
  /** Opens a panel page; it is checked for policy violations and closed after the test. */
  open(scenario: Parameters<typeof openPanel>[2], options?: Parameters<typeof openPanel>[3]): Promise<Panel>;
}

/** One test file's fixture page, harness and browser, with the open panel cleaned up after each test. */
export function panelSuite(): PanelSuite {
  let outDir = '';
  let panel: Panel | undefined;
  const suite: PanelSuite = {
    browser: undefined as unknown as Browser,
    harness: undefined as unknown as Harness,
    open: async (scenario, options) => (panel = await openPanel(suite.browser, suite.harness, scenario, options)),
  };
  beforeAll(async () => {
    outDir = await buildPanels();
    suite.harness = await startHarness(outDir);
    suite.browser = await launch();
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.harness?.close();
    rmSync(outDir, { recursive: true, force: true });
  });
  afterEach(async () => {
    expect(await panel?.opened.violations()).toEqual([]);
    await panel?.opened.context.close();
    panel = undefined;
    suite.harness.nativeCalls.length = 0;
  });
  return suite;
}
