// What the desktop end-to-end tests run against, all real and all private to the test run: a
// PipeWire server with two null sinks whose monitors serve as microphones, the local service
// with its processing worker, and the probe that notes when sound reaches a sink.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { readyKeys, type LocalServiceKeys } from '../localService';

export const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
export const BUILD = process.env.LYRAFOLD_BUILD_DIR ?? join(ROOT, 'build');

/** The two test sinks: the ALSA names the app lists, those of their monitors (the first one's
 * is the default source, the app's microphone), and those the probe listens on. */
export const SINKS = [
  { output: 'lyra_sink', monitor: 'lyra_sink_monitor', probe: 'probe_lyra_sink' },
  { output: 'lyra_sink2', monitor: 'lyra_sink2_monitor', probe: 'probe_lyra_sink2' },
] as const;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what: string, check: () => boolean, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 5_000).unref();
  });
}

export interface SoundServer {
  /** HOME and XDG_RUNTIME_DIR every audio client must share with the server, and its bus. */
  env: Record<string, string>;
  stop(): Promise<void>;
}

/** dbus, PipeWire, WirePlumber and pipewire-pulse with the two null sinks (never suspended). */
export async function startSoundServer(): Promise<SoundServer> {
  const dir = mkdtempSync(join(tmpdir(), 'lyra-desktop-sound-'));
  const home = join(dir, 'home');
  const runtime = join(dir, 'run');
  for (const d of [home, runtime]) {
    mkdirSync(d);
    chmodSync(d, 0o700);
  }
  const bus = `unix:path=${join(runtime, 'bus')}`;
  const env = { HOME: home, XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: bus };
  // The probe's devices name the sink itself; the probe's streams ask to capture a sink, which
  // then means its monitor (a name like "lyra_sink2.monitor" is no node and would fall back to
  // the default source).
  const asound = SINKS.map(({ output, monitor, probe }) =>
    `pcm.${output} {\n  type pipewire\n  playback_node "${output}"\n  hint { show on description "Testausgabe ${output}" }\n}\n` +
    `pcm.${monitor} {\n  type pipewire\n  capture_node "${output}.monitor"\n  hint { show on description "Mithören ${output}" }\n}\n` +
    `pcm.${probe} {\n  type pipewire\n  capture_node "${output}"\n  hint { show on description "Sonde ${output}" }\n}\n`,
  ).join('');
  writeFileSync(join(home, '.asoundrc'), asound);
  const childEnv = { ...process.env, ...env };
  const dbus = spawnSync('dbus-daemon', ['--session', '--fork', `--address=${bus}`, '--print-pid'], { env: childEnv, encoding: 'utf8' });
  if (dbus.status !== 0) throw new Error(`dbus-daemon: ${dbus.stderr}`);
  const dbusPid = Number(dbus.stdout.trim());
  const children: ChildProcess[] = [];
  const log: string[] = [];
  const start = (command: string) => {
    const child = spawn(command, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr!.on('data', (chunk: Buffer) => void log.push(chunk.toString()));
    children.push(child);
  };
  const pactl = (...args: string[]) => spawnSync('pactl', args, { env: childEnv, encoding: 'utf8' });
  const stop = async () => {
    for (const child of children.reverse()) await stopChild(child);
    try {
      process.kill(dbusPid, 'SIGTERM');
    } catch {
      // already gone
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    start('pipewire');
    await until('pipewire socket', () => existsSync(join(runtime, 'pipewire-0')), 10_000);
    start('wireplumber');
    start('pipewire-pulse');
    await until('pactl info', () => pactl('info').status === 0, 20_000);
    for (const { output } of SINKS) {
      const loaded = pactl('load-module', 'module-null-sink', `sink_name=${output}`, 'rate=48000', 'channels=2', 'sink_properties=session.suspend-timeout-seconds=0');
      if (loaded.status !== 0) throw new Error(`null sink: ${loaded.stderr}`);
    }
    await until('default sink', () => pactl('set-default-sink', SINKS[0].output).status === 0, 10_000);
    await until('default source', () => pactl('set-default-source', `${SINKS[0].output}.monitor`).status === 0, 10_000);
  } catch (error) {
    await stop();
    throw new Error(`${(error as Error).message}\n${log.join('')}`, { cause: error });
  }
  return { env, stop };
}

export interface BandService extends LocalServiceKeys {
  stop(): Promise<void>;
}

/** The local service with one processing worker, started as a newcomer starts it. */
export async function startBandService(options: { port: number; clockDelay?: { email: string; ms: number } }): Promise<BandService> {
  const data = mkdtempSync(join(tmpdir(), 'lyra-desktop-service-'));
  const args = ['--data', data, '--port', String(options.port), '--workers', '1'];
  if (options.clockDelay) args.push('--test-clock-delay', `${options.clockDelay.email}=${options.clockDelay.ms}`);
  const child = spawn(join(ROOT, 'scripts/service.sh'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr!.on('data', (chunk: Buffer) => void (errors += chunk.toString()));
  const lines = createInterface({ input: child.stdout! });
  const ready = await new Promise<LocalServiceKeys>((resolve, reject) => {
    lines.on('line', (line) => {
      if (line.startsWith('{')) resolve(readyKeys(line));
    });
    child.once('exit', (code) => reject(new Error(`the local service ended (${code}): ${errors}`)));
  });
  return {
    ...ready,
    async stop() {
      // The script stops its worker and the service on SIGTERM.
      await stopChild(child);
      rmSync(data, { recursive: true, force: true });
    },
  };
}

export interface ProbeRun {
  /** Epoch milliseconds of every onset heard on each monitor, by monitor name. */
  result(): Promise<Record<string, number[]>>;
}

/** Starts listening on the sinks (their probe devices); `result` ends the capture and reads the
 * onsets, by probe device name. */
export async function listenOnSinks(sound: SoundServer, probes: string[], seconds: number): Promise<ProbeRun> {
  const args = probes.flatMap((m) => ['--device', m]);
  const child = spawn(join(BUILD, 'audio/lyrafold-sink-probe'), [...args, '--seconds', String(seconds)], {
    env: { ...process.env, ...sound.env, PIPEWIRE_PROPS: '{ stream.capture.sink = true }' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr!.on('data', (chunk: Buffer) => void (errors += chunk.toString()));
  const lines: string[] = [];
  const reader = createInterface({ input: child.stdout! });
  reader.on('line', (line) => void lines.push(line));
  const ended = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  await until('the probe listens', () => lines.length > 0 || child.exitCode !== null, 15_000);
  if (lines[0] !== '{"ready":true}') throw new Error(`the probe did not start: ${errors}`);
  return {
    async result() {
      child.stdin!.end();
      await ended;
      const onsets: Record<string, number[]> = {};
      for (const line of lines.slice(1)) {
        const { device, onsetsMs, overflow } = JSON.parse(line) as { device: string; onsetsMs: number[]; overflow: boolean };
        if (overflow) throw new Error(`the probe lost frames on ${device}: its times are not to be trusted`);
        onsets[device] = onsetsMs;
      }
      if (Object.keys(onsets).length !== probes.length) throw new Error(`the probe failed: ${errors}`);
      return onsets;
    },
  };
}
