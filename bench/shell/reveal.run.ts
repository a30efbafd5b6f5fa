// Shared reveals of two app instances on this machine: the real program twice (host and guest,
// each on its own PipeWire null sink), the local service with its worker, and the sink probe
// noting when each sink hears the mix's first sound. Both apps' voices reach the service
// directly, the worker mixes, both apps prepare, then the host schedules BENCH_REVEALS
// (default 20) reveals one after another, stopping its playback between them.
// Prints p50, p95 and max of each app's error against the reveal moment, of the spread between
// the two apps, and of each engine's own belief (songZeroAtMs less the moment) and that belief
// less what its sink heard.
// Run (after a build of ui, service/server and the program, e.g. scripts/setup.sh):
//   cd ui && ../scripts/with-display.sh npx vitest run --config vitest.desktop-bench.config.ts
// (globals: this file lives outside ui/ and resolves nothing of its own.)
import { App } from '../../ui/tests/desktop/app';
import { band, clickSong, onsets, readWav, readySong, startedSession, voiceThroughService, type Line } from '../../ui/tests/desktop/band';
import { SINKS, startBandService, startSoundServer, type BandService, type SoundServer } from '../../ui/tests/desktop/environment';
import { measureReveal, type RevealFigures } from '../../ui/tests/desktop/reveal';
import { ServiceApi } from '../../ui/tests/serviceApi';

const REVEALS = Number(process.env.BENCH_REVEALS ?? 20);
const PORT = 55431;
const LINES: Line[] = [
  { id: 'l1', startMs: 6000, endMs: 8500, singers: ['P1'], text: 'Hallo schöne Welt' },
  { id: 'l2', startMs: 10_000, endMs: 12_500, singers: ['P2'], text: 'Nur für den Gast' },
];

let sound: SoundServer;
let service: BandService;
let api: ServiceApi;
let hostApp: App | undefined;
let guestApp: App | undefined;
let session: string;
let mixOnset: number;

beforeAll(async () => {
  sound = await startSoundServer();
  service = await startBandService({ port: PORT });
  api = new ServiceApi(service);
  const stamp = `${process.pid}-${Date.now()}`;
  const host = await api.signUp(`host-${stamp}`);
  const guest = await api.signUp(`gast-${stamp}`);
  const group = await band(api, host, guest);
  const song = await readySong(api, host, group, clickSong(LINES), LINES);
  session = await startedSession(api, host, guest, song);
  await voiceThroughService(api, host, session, LINES[0]!);
  await voiceThroughService(api, guest, session, LINES[1]!);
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
  for (let i = 0; i < REVEALS; i++) {
    if (i > 0) await hostApp!.click('Stoppen');
    const figures = await measureReveal(api, sound, session, hostApp!, guestApp!, mixOnset);
    runs.push(figures);
    console.log(JSON.stringify({ reveal: i + 1, ...figures }));
  }
  const beliefs = (pick: (r: RevealFigures) => number | null) => runs.map(pick).filter((x): x is number => x !== null);
  console.log([
    `shared reveal, ${runs.length} runs (ms; error = first sound heard on the sink less when it was due)`,
    `  host error           ${summary(runs.map((r) => r.hostErrorMs))}`,
    `  guest error          ${summary(runs.map((r) => r.guestErrorMs))}`,
    `  spread host–guest    ${summary(runs.map((r) => r.spreadMs))}`,
    `  host belief          ${summary(beliefs((r) => r.hostBeliefMs))}`,
    `  guest belief         ${summary(beliefs((r) => r.guestBeliefMs))}`,
    `  host belief − heard  ${summary(beliefs((r) => (r.hostBeliefMs === null ? null : r.hostBeliefMs - r.hostErrorMs)))}`,
    `  guest belief − heard ${summary(beliefs((r) => (r.guestBeliefMs === null ? null : r.guestBeliefMs - r.guestErrorMs)))}`,
  ].join('\n'));
  expect(runs).toHaveLength(REVEALS);
}, 3_600_000);
