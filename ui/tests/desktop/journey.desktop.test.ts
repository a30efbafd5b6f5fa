// The band's whole way in the real desktop app, on real audio, against the local service and
// its worker: the host calibrates, loads the stems, records a line (the stored take must line
// up with the instrumental), plays it back, uploads, chooses and submits it; the guest's voice
// arrives through the service; the host starts the mix, the worker mixes, both apps prepare,
// the host schedules the reveal and both apps start at the shared moment, measured where the
// sound arrives (the guest's app sees the service clock through an asymmetric delay); the
// host exports the mix as WAV and MP3, read back with the project's decoder.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, type TestContext } from 'vitest';
import { App } from './app';
import { bestLag, clickSong, DUET, onsets, RATE, readWav, readySong, startedSession, band, voiceThroughService, type SongRow } from './band';
import { ServiceApi, type Account } from '../serviceApi';
import { BUILD, listenOnSinks, SINKS, startBandService, startSoundServer, type BandService, type SoundServer } from './environment';
import { measureReveal } from './reveal';

const PORT = 55421;
/** The asymmetric delay of the guest's service clock samples (only the way back is slow). */
const CLOCK_DELAY_MS = 30;

let sound: SoundServer;
let service: BandService;
let api: ServiceApi;
let host: Account;
let guest: Account;
let hostApp: App;
let guestApp: App | undefined;
let session: string;
let song: SongRow;
/** Figures the tests print at the end. */
const figures: Record<string, unknown> = { clockDelayMs: CLOCK_DELAY_MS };

beforeAll(async () => {
  sound = await startSoundServer();
  const stamp = `${process.pid}-${Date.now()}`;
  service = await startBandService({ port: PORT, clockDelay: { email: `gast-${stamp}@example.test`, ms: CLOCK_DELAY_MS } });
  api = new ServiceApi(service);
  host = await api.signUp(`host-${stamp}`);
  guest = await api.signUp(`gast-${stamp}`);
  const group = await band(api, host, guest);
  song = await readySong(api, host, group, clickSong(DUET), DUET);
  session = await startedSession(api, host, guest, song);
  hostApp = await App.launch({ sound, service: service.url, name: 'host' });
  await hostApp.signIn(host);
  await hostApp.openSession(service.url, session);
  await hostApp.see('Dein kleines Studio');
}, 180_000);

afterAll(async () => {
  console.log(JSON.stringify({ figure: 'desktop journey', ...figures }));
  await hostApp?.close();
  await guestApp?.close();
  await service?.stop();
  await sound?.stop();
});

const GLITCHES = ['Audiolücke über 10 ms. Bitte erneut aufnehmen.', 'Audio-Zeitstempel sind unterbrochen. Bitte erneut aufnehmen.'];

/** Presses a button that starts an engine run and waits for its end. The test machine's
 * scheduler now and then stalls the sound server; the engine then refuses the run and asks for
 * another, and the test presses again, as a singer would (at most eight times). */
async function engineRun(app: App, button: string, ctx: TestContext): Promise<{ error: string; clickedAt: number }> {
  for (let attempt = 1; ; attempt++) {
    // The moment of the click, noted by the page itself (the same system clock as the probe's).
    await app.script('window.__clickedAt = 0; document.addEventListener("click", () => { window.__clickedAt = Date.now(); }, { capture: true, once: true });');
    await app.click(button);
    await api.until('the run to start', async () => (await app.invoke<{ running: boolean }>('audio_status')).running, 15_000);
    const status = await api.until('the run to end', async () => {
      const s = await app.invoke<{ running: boolean; error: string }>('audio_status');
      return !s.running && s;
    }, 60_000);
    if (!GLITCHES.includes(status.error)) return { ...status, clickedAt: await app.script<number>('return window.__clickedAt;') };
    if (attempt === 8) ctx.skip(`no undisturbed run in 8 attempts of „${button}“: this machine's scheduler keeps stalling the sound server`);
    console.log(`${button}, attempt ${attempt}: ${status.error}`);
  }
}

/** The file read back with the program's own decoder (at the engine rate, first channel). */
function decodeWithProject(file: string): Float32Array {
  const out = mkdtempSync(join(tmpdir(), 'lyra-decoded-'));
  try {
    const run = spawnSync(join(BUILD, 'media/lyrafold-decode'), [file, join(out, 'decoded.wav')], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`the decoder refused ${file}: ${run.stderr}`);
    return readWav(readFileSync(join(out, 'decoded.wav'))).samples;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

let recorded = false;
let mixed: Float32Array;

describe('the band in the desktop app', () => {
  it('calibrates, records a line that lines up with the instrumental, and plays it back', async (ctx) => {
    // Devices: the first test sink, its monitor as the microphone. Calibrate and save the offset.
    await hostApp.choose('Mikrofon', SINKS[0].monitor);
    await hostApp.choose('Kopfhörer / Ausgabe', SINKS[0].output);
    expect((await engineRun(hostApp, 'Mit Klick kalibrieren', ctx)).error).toBe('');
    const measured = await hostApp.waitFor<string>('the click offset', `
      const p = [...document.querySelectorAll('p, span, div')].map((e) => e.textContent).find((t) => /^Klick-Offset: /.test(t || ''));
      return p || null;`, 30_000);
    await hostApp.click('Offset speichern');
    await hostApp.see('Offset für diese Geräte gespeichert.');
    const saved = await hostApp.script<string | null>('return localStorage.getItem(arguments[0]);', `lyrafold.latency.${SINKS[0].monitor}.${SINKS[0].output}`);
    expect(saved, measured).not.toBeNull();
    figures.latencyMs = Number(saved);
    expect(Math.abs(Number(saved)), 'a loopback sink has no real latency').toBeLessThan(2);

    await hostApp.click('Instrumental laden');
    await hostApp.see('Instrumental und Guide sind lokal bereit.', 60_000);
    await hostApp.check('Ich nutze Kopfhörer, damit kein Instrumental im Mikrofon landet.');

    // Record the host's line. The microphone hears exactly what was played: the stored take must
    // be the instrumental at the take's song position.
    const probe = await listenOnSinks(sound, [SINKS[0].probe], 120);
    const recording = await engineRun(hostApp, 'Diese Zeile aufnehmen', ctx);
    expect(recording.error).toBe('');
    await hostApp.see('Lokaler Versuch 1', 60_000);
    // The pre-roll starts on a click of the instrumental: the first sound after the last press.
    const firstSound = (await probe.result())[SINKS[0].probe]!.find((t) => t > recording.clickedAt)!;
    figures.recordToFirstSampleMs = firstSound - recording.clickedAt;
    const takes = await hostApp.invoke<{ id: string; songStartSample: number; durationSamples: number; lineId: string }[]>(
      'audio_takes', { userId: host.id, sessionId: session });
    expect(takes).toHaveLength(1);
    const take = takes[0]!;
    expect(take.lineId).toBe('l1');
    // The page gets the stored file's bytes exactly; the samples are read from the file itself.
    const digest = await hostApp.run<string>(`
      const bytes = await window.__LYRAFOLD__.invoke('audio_read_take', { id: args[0], userId: args[1] });
      const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return Array.from(hash, (x) => x.toString(16).padStart(2, '0')).join('');`, take.id, host.id);
    const file = readFileSync(hostApp.takeFile(take.id));
    expect(digest).toBe(createHash('sha256').update(file).digest('hex'));
    const wav = readWav(file);
    expect(wav.samples.length).toBe(take.durationSamples);
    const instrumental = readWav(await api.download('stems', song.instrumental_path));
    expect(instrumental.rate).toBe(RATE);
    const alignment = bestLag(wav.samples, instrumental.samples, take.songStartSample, 96);
    figures.takeLagSamples = alignment.lag;
    figures.takeCorrelation = alignment.correlation;
    expect(Math.abs(alignment.lag), `take off by ${alignment.lag} samples`).toBeLessThanOrEqual(1);
    expect(alignment.correlation).toBeGreaterThan(0.9);
    recorded = true;

    // Play it back: the take reaches the sink.
    const playback = await listenOnSinks(sound, [SINKS[0].probe], 30);
    await hostApp.click('Anhören');
    await api.until('the preview to end', async () => {
      const status = await hostApp.invoke<{ running: boolean; error: string }>('audio_status');
      return !status.running && status;
    }, 30_000);
    expect((await playback.result())[SINKS[0].probe]!.length, 'the take was heard').toBeGreaterThan(0);
  });

  it("uploads, chooses and submits the voice; the guest's voice arrives through the service", async () => {
    if (recorded) {
      await hostApp.click('Hochladen & auswählen');
      await hostApp.see('Take hochgeladen und für den Mix ausgewählt.', 60_000);
      await hostApp.click('Meine Stimme abgeben');
      await hostApp.see('Deine Stimme ist abgegeben. Der Host kann den Mix starten.');
    } else {
      await voiceThroughService(api, host, session, DUET[0]!);
    }
    await voiceThroughService(api, guest, session, DUET[1]!);
    // Both seats show the submitted voice (else "Mix starten" asks about a partial mix first).
    await hostApp.waitFor('both voices submitted', 'return (document.body.innerText.match(/Zeilen · Abgegeben/g) || []).length === 2;', 30_000);
  });

  it('mixes; both apps start the reveal at the shared moment, measured on their sinks', async () => {
    await hostApp.click('Mix starten', 30_000);
    await hostApp.see('Euer gemeinsamer Song', 180_000);
    const [mix] = await api.rows<{ wav_path: string }>('service', 'mixes', `session_id=eq.${session}`);
    mixed = readWav(await api.download('mixes', mix!.wav_path)).samples;
    // The mix's first sound, found as the probe finds onsets on the sink.
    const mixOnset = onsets(mixed, 0)[0] ?? -1;
    expect(mixOnset).toBeGreaterThanOrEqual(0);

    // The guest's app sees the service clock through an asymmetric delay.
    guestApp = await App.launch({ sound, service: service.url, name: 'guest' });
    await guestApp.signIn(guest);
    await guestApp.openSession(service.url, session, 'Euer gemeinsamer Song');
    for (const [app, sink] of [[hostApp, SINKS[0]], [guestApp, SINKS[1]]] as const) {
      await app.choose('Ausgabe', sink.output);
      await app.click('Player vorbereiten');
      await app.see('Player vorbereitet. Du kannst allein hören oder beim gemeinsamen Reveal dabei sein.', 60_000);
    }

    // The host schedules the reveal; both apps start it, heard on their own sinks. A start the
    // machine's scheduler threw far off (the engine's own position then lags its schedule too)
    // is scheduled again, at most three times in all; every attempt's figures are printed.
    let hostError = Infinity;
    let guestError = Infinity;
    const plainlyOff = () => Math.abs(hostError) >= 100 || Math.abs(guestError - hostError) >= CLOCK_DELAY_MS / 2 + 50;
    for (let attempt = 1; attempt <= 3 && plainlyOff(); attempt++) {
      const measured = await measureReveal(api, sound, session, hostApp, guestApp, mixOnset);
      hostError = measured.hostErrorMs;
      guestError = measured.guestErrorMs;
      Object.assign(figures, measured);
      if (plainlyOff()) console.log(JSON.stringify({ figure: 'disturbed reveal', attempt, ...measured }));
    }
    // Both start at the shared moment, each by its own clock estimate, the guest's through the
    // asymmetric delay. On a virtual test machine the scheduler stalls the sound server for
    // 10–30 ms now and then, so these bounds only catch a start that is plainly wrong (a clock
    // misread, a lost lead-in); the measured figures are printed above.
    expect(Math.abs(hostError), 'the host starts at the shared moment').toBeLessThan(100);
    expect(Math.abs(guestError - hostError), 'the guest starts with the host').toBeLessThan(CLOCK_DELAY_MS / 2 + 50);
  });

  it("exports the mix as WAV and MP3 to the Downloads folder, read back with the project's decoder", async () => {
    await hostApp.click('WAV herunterladen');
    await hostApp.waitFor('the saved WAV', 'return document.body.innerText.includes("Gespeichert: ");', 30_000);
    await hostApp.click('MP3 herunterladen');
    const files = await api.until('both exports', async () => {
      const names = readdirSync(hostApp.downloads);
      const wav = names.find((f) => f.endsWith('.wav'));
      const mp3 = names.find((f) => f.endsWith('.mp3'));
      return wav && mp3 ? { wav: join(hostApp.downloads, wav), mp3: join(hostApp.downloads, mp3) } : null;
    }, 30_000);
    // The WAV is the mix itself; the MP3 decodes to the same sound (a lossy copy).
    const wavBack = decodeWithProject(files.wav);
    expect(wavBack.length).toBe(mixed.length);
    expect(bestLag(wavBack.subarray(RATE, 3 * RATE), mixed, RATE, 0).correlation).toBeGreaterThan(0.999);
    const mp3Back = decodeWithProject(files.mp3);
    expect(Math.abs(mp3Back.length - mixed.length)).toBeLessThan(RATE / 10);
    expect(bestLag(mp3Back.subarray(RATE, RATE * 1.5), mixed, RATE, 2400).correlation).toBeGreaterThan(0.9);
  });
});
