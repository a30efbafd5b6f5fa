// One shared reveal of two running apps, measured where the sound arrives: the host schedules
// it, both apps start by their own clock estimates, and the probe notes when each sink hears
// the mix's first sound. The desktop journey and the reveal bench (bench/shell) both use it.
import type { ServiceApi } from '../serviceApi';
import type { App } from './app';
import { revealMoment, RATE } from './band';
import { listenOnSinks, SINKS, type SoundServer } from './environment';

export interface RevealFigures {
  revealAt: number;
  /** When each sink first heard the mix's first sound, less when it was due (ms). */
  hostErrorMs: number;
  guestErrorMs: number;
  spreadMs: number;
  /** Where each engine believes song position 0 is heard (its songZeroAtMs), less the moment. */
  hostBeliefMs: number | null;
  guestBeliefMs: number | null;
}

/** The mix's first sound lies `mixOnset` samples into the file; the host's app plays on the first
 * test sink, the guest's on the second. Ends with both runs still playing. */
export async function measureReveal(api: ServiceApi, sound: SoundServer, session: string, host: App, guest: App, mixOnset: number): Promise<RevealFigures> {
  const previous = await revealMoment(api, session);
  const reveal = await listenOnSinks(sound, SINKS.map((s) => s.probe), 60);
  // Enabled again once the previous playback has ended or was stopped.
  await host.click('Gemeinsamen Reveal starten', 30_000);
  const revealAt = await api.until('the reveal moment', async () => {
    const at = await revealMoment(api, session);
    return at !== previous && at;
  });
  await host.see('Eure Stimmen. Ein Song.', 30_000);
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, revealAt + 1000 - Date.now())));
  const belief = async (app: App) => {
    const zero = (await app.invoke<{ songZeroAtMs?: number | null }>('audio_status')).songZeroAtMs;
    return typeof zero === 'number' ? zero - revealAt : null;
  };
  const hostBeliefMs = await belief(host);
  const guestBeliefMs = await belief(guest);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const heard = await reveal.result();
  // The mix's first loud sample is due at the reveal moment plus its place in the file.
  const due = revealAt + (mixOnset / RATE) * 1000;
  const hostErrorMs = heard[SINKS[0].probe]!.find((t) => t > revealAt - 1000)! - due;
  const guestErrorMs = heard[SINKS[1].probe]!.find((t) => t > revealAt - 1000)! - due;
  return { revealAt, hostErrorMs, guestErrorMs, spreadMs: Math.abs(hostErrorMs - guestErrorMs), hostBeliefMs, guestBeliefMs };
}
