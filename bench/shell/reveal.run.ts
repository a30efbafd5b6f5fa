// Shared reveals of two app instances on this machine: the real program twice (host and guest,
// each on its own PipeWire null sink), the local service with its worker, and the sink probe
// noting when each sink hears the mix's first sound. Both apps' voices reach the service
// directly, the worker mixes, both apps prepare, then the host schedules BENCH_REVEALS
// (default 20) reveals one after another, stopping its playback between them.
// Prints p50, p95 and max of each app's error against the reveal moment, of the spread between
// the two apps, and of each engine's own belief (songZeroAtMs less the moment) and that belief
// less what its sink heard; then each app's clock estimate (the offset it found, which is its
// error here, as the apps and the service share this machine's clock, and the round trip of the
// sample it chose) and, as the anchor, the same estimate made by this process with its
// sub-millisecond clock during the same playback: three samples, and sampled as the apps do.
// Run (after a build of ui, service/server and the program, e.g. scripts/setup.sh):
//   cd ui && ../scripts/with-display.sh npx vitest run --config vitest.desktop-bench.config.ts
// (globals: this file lives outside ui/ and resolves nothing of its own.)
import { App } from '../../ui/tests/desktop/app';
import { band, clickSong, DUET, onsets, readWav, readySong, startedSession, voiceThroughService } from '../../ui/tests/desktop/band';
import { SINKS, startBandService, startSoundServer, type BandService, type SoundServer } from '../../ui/tests/desktop/environment';
import { measureReveal, type RevealFigures } from '../../ui/tests/desktop/reveal';
import { ServiceApi, type Account } from '../../ui/tests/serviceApi';
import { estimateClockOffset, sampleServiceClock, serverMs, type ClockSample } from '../../ui/sessions/reveal';

const REVEALS = Number(process.env.BENCH_REVEALS ?? 20);
const PORT = 55431;

let sound: SoundServer;
let service: BandService;
let api: ServiceApi;
let hostApp: App | undefined;
let guestApp: App | undefined;
let session: string;
let mixOnset: number;
let hostAccount: Account;

/** Keeps the page's log lines of shared starts, to read the clock estimate each app made. */
const KEEP_REVEAL_LOG = `
  if (!window.__benchRevealLog) {
    window.__benchRevealLog = [];
    const info = console.info.bind(console);
    console.info = (...args) => { window.__benchRevealLog.push(String(args[0])); info(...args); };
  }`;

interface AppClock { offsetMs: number; roundTripMs: number }

/** The clock estimate of the app's latest shared start, from its log line. */
async function appClock(app: App): Promise<AppClock | null> {
  const lines = await app.script<string[]>('return window.__benchRevealLog.splice(0);');
  const last = lines.map((l) => { try { return JSON.parse(l) as { event?: string } & AppClock; } catch { return null; } })
    .filter((l) => l?.event === 'reveal start').pop();
  return last ? { offsetMs: last.offsetMs, roundTripMs: last.roundTripMs } : null;
}

/** This process's own estimates of the service clock (true offset 0): three samples, and as the apps sample. */
async function benchClock(): Promise<{ three: AppClock; sampled: AppClock & { samples: number } }> {
  const now = () => performance.timeOrigin + performance.now();
  let count = 0;
  const sample = async (): Promise<ClockSample> => {
    count++;
    const sent = now();
    const server = serverMs(await api.rpc<unknown>(hostAccount.token, 'server_clock', {}));
    return { sent, received: now(), server };
  };
  const firstThree: ClockSample[] = [];
  for (let i = 0; i < 3; i++) firstThree.push(await sample());
  const three = estimateClockOffset(firstThree);
  count = 0;
  const sampled = await sampleServiceClock(sample);
  return { three: { offsetMs: three.offset, roundTripMs: three.roundTrip }, sampled: { offsetMs: sampled.offset, roundTripMs: sampled.roundTrip, samples: count } };
}

beforeAll(async () => {
  sound = await startSoundServer();
  service = await startBandService({ port: PORT });
  api = new ServiceApi(service);
  const stamp = `${process.pid}-${Date.now()}`;
  const host = await api.signUp(`host-${stamp}`);
  hostAccount = host;
  const guest = await api.signUp(`gast-${stamp}`);
  const group = await band(api, host, guest);
  const song = await readySong(api, host, group, clickSong(DUET), DUET);
  session = await startedSession(api, host, guest, song);
  await voiceThroughService(api, host, session, DUET[0]!);
  await voiceThroughService(api, guest, session, DUET[1]!);
  await api.rpc(host.token, 'start_mix', {
    p_session: session, p_autotune: false, p_strength: 0.4, p_preset: 'clean', p_guide: false, p_allow_partial: false,
  });
  const mix = await api.until('the worker mixes', async () => {
    const [row] = await api.rows<{ wav_path: string }>('service', 'mixes', `session_id=eq.${session}`);
    return row ?? null;
  }, 180_000);
  mixOnset = onsets(readWav(await api.download('mixes', mix.wav_path)).samples, 0)[0] ?? -1;
  if (mixOnset < 0) throw new Error('the mix has no sound');
  hostApp = await App.launch({ sound, service: service.url, name: 'host' });
  guestApp = await App.launch({ sound, service: service.url, name: 'guest' });
  for (const [app, member, sink] of [[hostApp, host, SINKS[0]], [guestApp, guest, SINKS[1]]] as const) {
    await app.signIn(member);
    await app.openSession(service.url, session, 'Euer gemeinsamer Song');
    await app.choose('Ausgabe', sink.output);
    await app.click('Player vorbereiten');
    await app.see('Player vorbereitet. Du kannst allein hören oder beim gemeinsamen Reveal dabei sein.', 60_000);
    await app.script(KEEP_REVEAL_LOG);
  }
}, 600_000);

afterAll(async () => {
  await hostApp?.close();
  await guestApp?.close();
  await service?.stop();
  await sound?.stop();
});

/** p50 of the values, p95 and max of their sizes. */
function summary(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const sizes = values.map(Math.abs).sort((a, b) => a - b);
  const at = (list: number[], q: number) => list[Math.min(list.length - 1, Math.ceil(q * list.length) - 1)]!;
  const f = (x: number) => x.toFixed(1).padStart(7);
  return `p50 ${f(at(sorted, 0.5))}   p95 |·| ${f(at(sizes, 0.95))}   max |·| ${f(sizes[sizes.length - 1]!)}   (n = ${values.length})`;
}

it(`${REVEALS} shared reveals of two app instances`, async () => {
  const runs: RevealFigures[] = [];
  const clocks: { host: AppClock | null; guest: AppClock | null; bench: Awaited<ReturnType<typeof benchClock>> }[] = [];
  for (let i = 0; i < REVEALS; i++) {
    if (i > 0) await hostApp!.click('Stoppen');
    const figures = await measureReveal(api, sound, session, hostApp!, guestApp!, mixOnset);
    const clock = { host: await appClock(hostApp!), guest: await appClock(guestApp!), bench: await benchClock() };
    runs.push(figures);
    clocks.push(clock);
    console.log(JSON.stringify({ reveal: i + 1, ...figures, clock }));
  }
  const beliefs = (pick: (r: RevealFigures) => number | null) => runs.map(pick).filter((x): x is number => x !== null);
  const estimates = (pick: (c: (typeof clocks)[number]) => number | null | undefined) =>
    clocks.map(pick).filter((x): x is number => typeof x === 'number');
  console.log([
    `shared reveal, ${runs.length} runs (ms; error = first sound heard on the sink less when it was due)`,
    `  host error           ${summary(runs.map((r) => r.hostErrorMs))}`,
    `  guest error          ${summary(runs.map((r) => r.guestErrorMs))}`,
    `  spread host–guest    ${summary(runs.map((r) => r.spreadMs))}`,
    `  host belief          ${summary(beliefs((r) => r.hostBeliefMs))}`,
    `  guest belief         ${summary(beliefs((r) => r.guestBeliefMs))}`,
    `  host belief − heard  ${summary(beliefs((r) => (r.hostBeliefMs === null ? null : r.hostBeliefMs - r.hostErrorMs)))}`,
    `  guest belief − heard ${summary(beliefs((r) => (r.guestBeliefMs === null ? null : r.guestBeliefMs - r.guestErrorMs)))}`,
    `service clock estimates (ms; the offset found is the estimate's error: one clock on this machine)`,
    `  host offset          ${summary(estimates((c) => c.host?.offsetMs))}`,
    `  host round trip      ${summary(estimates((c) => c.host?.roundTripMs))}`,
    `  guest offset         ${summary(estimates((c) => c.guest?.offsetMs))}`,
    `  guest round trip     ${summary(estimates((c) => c.guest?.roundTripMs))}`,
    `  anchor: this process, fine clock, three samples`,
    `    offset             ${summary(estimates((c) => c.bench.three.offsetMs))}`,
    `    round trip         ${summary(estimates((c) => c.bench.three.roundTripMs))}`,
    `  anchor: this process, fine clock, sampled as the apps`,
    `    offset             ${summary(estimates((c) => c.bench.sampled.offsetMs))}`,
    `    round trip         ${summary(estimates((c) => c.bench.sampled.roundTripMs))}`,
    `    samples            ${summary(estimates((c) => c.bench.sampled.samples))}`,
  ].join('\n'));
  expect(runs).toHaveLength(REVEALS);
}, 3_600_000);
