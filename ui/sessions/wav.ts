// A take's picture from its WAV bytes: the peak outline for the small waveform view and
// whether the microphone heard anything at all.
import { STUDIO } from './texts';

/** Below this peak (−60 dBFS) a take counts as silent: a muted or wrong microphone. */
export const SILENCE_PEAK = 0.001;

export interface TakeOutline {
  /** Largest absolute sample value per bin, 0 … 1. */
  peaks: number[];
  /** Largest absolute sample value of the whole take. */
  peak: number;
  frames: number;
}

const WAVE_FORMAT_PCM = 1;
const WAVE_FORMAT_FLOAT = 3;
const WAVE_FORMAT_EXTENSIBLE = 0xfffe;

function tag(view: DataView, offset: number): string {
  return String.fromCharCode(view.getUint8(offset), view.getUint8(offset + 1), view.getUint8(offset + 2), view.getUint8(offset + 3));
}

export interface WavSamples {
  rate: number;
  /** The first channel. */
  samples: Float32Array;
}

/**
 * Reads the first channel of a RIFF/WAVE file (integer PCM of 16, 24 or 32 bits, or 32-bit
 * float, plain or extensible) as floats. Throws on anything else.
 */
export function readWav(bytes: ArrayBuffer): WavSamples {
  const view = new DataView(bytes);
  if (bytes.byteLength < 12 || tag(view, 0) !== 'RIFF' || tag(view, 8) !== 'WAVE') throw new Error(STUDIO.noWav);
  let format = 0;
  let channels = 0;
  let rate = 0;
  let bits = 0;
  let data: { offset: number; size: number } | undefined;
  for (let offset = 12; offset + 8 <= bytes.byteLength; ) {
    const id = tag(view, offset);
    const size = view.getUint32(offset + 4, true);
    const body = offset + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= bytes.byteLength) {
      format = view.getUint16(body, true);
      channels = view.getUint16(body + 2, true);
      rate = view.getUint32(body + 4, true);
      bits = view.getUint16(body + 14, true);
      if (format === WAVE_FORMAT_EXTENSIBLE && size >= 40 && body + 26 <= bytes.byteLength) format = view.getUint16(body + 24, true);
    } else if (id === 'data') {
      data = { offset: body, size: Math.min(size, bytes.byteLength - body) };
      break;
    }
    offset = body + size + (size % 2);
  }
  const width = bits / 8;
  const known = (format === WAVE_FORMAT_PCM && [16, 24, 32].includes(bits)) || (format === WAVE_FORMAT_FLOAT && bits === 32);
  if (!data || channels < 1 || !known) throw new Error(STUDIO.unknownWav);
  const frame = width * channels;
  const samples = new Float32Array(Math.floor(data.size / frame));
  for (let i = 0; i < samples.length; i++) {
    const at = data.offset + i * frame;
    if (format === WAVE_FORMAT_FLOAT) samples[i] = view.getFloat32(at, true);
    else if (bits === 16) samples[i] = view.getInt16(at, true) / 0x8000;
    else if (bits === 32) samples[i] = view.getInt32(at, true) / 0x80000000;
    else samples[i] = (view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16)) / 0x800000;
  }
  return { rate, samples };
}

/** The first channel of a WAV file as `bins` peaks (see `readWav` for the formats). */
export function outlineWav(bytes: ArrayBuffer, bins: number): TakeOutline {
  const { samples } = readWav(bytes);
  const frames = samples.length;
  const count = Math.max(1, Math.min(bins, frames));
  const peaks = new Array<number>(count).fill(0);
  let peak = 0;
  for (let i = 0; i < frames; i++) {
    const magnitude = Math.min(1, Math.abs(samples[i]!));
    const bin = Math.floor((i * count) / frames);
    if (magnitude > peaks[bin]!) peaks[bin] = magnitude;
    if (magnitude > peak) peak = magnitude;
  }
  return { peaks: frames === 0 ? [] : peaks, peak, frames };
}

export function isSilent(outline: TakeOutline): boolean {
  return outline.peak < SILENCE_PEAK;
}
