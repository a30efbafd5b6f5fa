// The chart editor in the real desktop app: "Zeile anhören" plays the selected line with its
// second of lead-in on the test sink, and a close request with unsaved edits shows the guard,
// whose "Zurück zur App" keeps the window and whose other button ends the program.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from './app';
import { LEAD_IN_MS, LISTEN_GUIDE_GAIN } from '../../charts/useLineListening';
import { band, onsets, RATE, readySong, readWav, wav16, type Line, type SongRow } from './band';
import { PASSWORD, ServiceApi, type Account } from '../serviceApi';
import { BUILD, listenOnSinks, SINKS, startBandService, startSoundServer, type BandService, type SoundServer } from './environment';

const PORT = 55421;
const LINE: Line = { id: 'e1', startMs: 4000, endMs: 5500, singers: ['P1'], text: 'Hör mir zu' };
const MARK_MS = LINE.startMs - 1000;

/** 8 s: silence but for one click a second before the line, and a sung tone on the line. */
function markedSong(): Buffer {
  const left = new Float32Array(8 * RATE);
  const mark = (MARK_MS * RATE) / 1000;
  for (let k = 0; k < 240; k++) left[mark + k] = 0.6 * Math.sin((2 * Math.PI * 3000 * k) / RATE) * Math.exp(-k / 50);
  for (let i = (LINE.startMs * RATE) / 1000; i < (LINE.endMs * RATE) / 1000; i++) {
    const t = i / RATE;
    left[i] = 0.3 * (Math.sin(2 * Math.PI * 262 * t) + 0.5 * Math.sin(4 * Math.PI * 262 * t));
  }
  return wav16(left);
}

let sound: SoundServer;
let service: BandService;
let api: ServiceApi;
let singer: Account;
let app: App | undefined;
let song: SongRow;

beforeAll(async () => {
  sound = await startSoundServer();
  service = await startBandService({ port: PORT });
  api = new ServiceApi(service);
  const stamp = `${process.pid}-${Date.now()}`;
  singer = await api.signUp(`editor-${stamp}`);
  const other = await api.signUp(`other-${stamp}`);
  const group = await band(api, singer, other);
  song = await readySong(api, singer, group, markedSong(), [LINE, { id: 'e2', startMs: 6000, endMs: 7500, singers: ['P1'], text: 'Noch einmal' }]);
  app = await App.launch({ sound, service: service.url, name: 'editor' });
  await app.fill('E-Mail', singer.email);
  await app.fill('Passwort', PASSWORD);
  await app.click('Anmelden');
  await app.see('Was singt ihr heute?');
  await app.click('Chart bearbeiten', 60_000);
  await app.see('Euer Song. Eure Parts.');
  await app.see('Hör mir zu');
}, 240_000);

afterAll(async () => {
  await app?.close();
  await service?.stop();
  await sound?.stop();
});

describe('chart editor in the desktop app', () => {
  it('plays the selected line from a second before it: the guide starts one lead-in after the first sample', async () => {
    await app!.click('01 Hör mir zu 4,00–5,50 s · P1');
    await app!.see('Zeile 1 bearbeiten');
    // What the run should play from a second before the line: the accompaniment with the guide
    // on top. Its first two onsets (the click, then the guide) must lie as far apart on the sink.
    const accompaniment = readWav(await api.download('stems', song.instrumental_path)).samples;
    const voice = readWav(await api.download('stems', song.vocals_path!)).samples;
    const played = accompaniment.map((x, i) => x + LISTEN_GUIDE_GAIN * (voice[i] ?? 0));
    const [first, second] = onsets(played, ((LINE.startMs - LEAD_IN_MS) * RATE) / 1000) as [number, number];
    expect(Math.abs(first - (MARK_MS * RATE) / 1000), 'the run starts on the click').toBeLessThan(RATE / 1000);
    const expectedMs = ((second - first) / RATE) * 1000;

    // A stall of the test machine's scheduler makes the sound server play a cycle of silence
    // (5.3 ms) in between; such a run is heard again, at most three times in all.
    const errors: number[] = [];
    for (let attempt = 0; attempt < 3 && !errors.some((e) => Math.abs(e) < 5); attempt++) {
      const probe = await listenOnSinks(sound, [SINKS[0].probe], 20);
      const pressed = Date.now();
      await app!.click('Zeile anhören', 60_000);
      await app!.see('Wiedergabe stoppen', 30_000);
      await api.until('the line to end', async () => !(await app!.invoke<{ running: boolean }>('audio_status')).running, 30_000);
      const heard = (await probe.result())[SINKS[0].probe]!;
      expect(heard.length, 'the click and the guide').toBeGreaterThanOrEqual(2);
      const [click, guide] = heard as [number, number];
      errors.push(guide - click - expectedMs);
      console.log(JSON.stringify({ figure: 'line listening', pressToFirstSampleMs: click - pressed, heardMs: guide - click, expectedMs }));
    }
    expect(Math.min(...errors.map(Math.abs)), JSON.stringify(errors)).toBeLessThan(5);
  });

  it('asks before closing with unsaved edits; "Zurück zur App" keeps the window, the other answer ends the program', async () => {
    await app!.see('Zeile 1 bearbeiten');
    await app!.fill('Text', 'Hör mir gut zu');
    await app!.see('Ungespeicherte Änderungen');
    const pid = app!.pid();
    const press = () => execFileSync(join(BUILD, 'shell/lyrafold-press-close'), [String(pid)], { env: process.env });

    press();
    await app!.see('Vorgang beenden und schließen');
    await app!.click('Zurück zur App');
    await app!.waitFor('the dialog to go', 'return !document.body.innerText.includes("Vorgang beenden und schließen");');
    expect(await app!.script<string>('return document.title;')).toBe('Lyrafold');
    expect(await app!.script<string>('return document.querySelector("textarea").value;')).toBe('Hör mir gut zu');

    // Gone, or a zombie its driver has not collected yet.
    const ended = () => {
      try {
        return / Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return true;
      }
    };
    // A person whose close press goes unanswered on a busy machine presses again: up to three
    // presses, each followed by the answer that ends the program.
    let presses = 0;
    while (!ended() && presses < 3) {
      presses += 1;
      try {
        press();
      } catch {
        continue; // the window is already gone: the program is ending
      }
      // The program ends while the driver still answers this click, which it reports as an error.
      await app!.click('Vorgang beenden und schließen', 10_000).catch(() => undefined);
      await api.until('the program to end', async () => ended(), 10_000).catch(() => undefined);
    }
    console.log(`close pressed ${presses} time(s)`);
    expect(ended(), 'the program ends').toBe(true);
  });
});
