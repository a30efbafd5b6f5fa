// Audio for worker tests and benchmarks.

/** A stereo 16-bit WAV at 48 kHz: a centred hummed voice in two phrases over panned chords. */
export function song(seed: number, seconds = 4): Buffer {
  const rate = 48000, frames = seconds * rate;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    const sung = (t > 0.5 && t < 1.7) || (t > 2.2 && t < 3.6);
    let voice = 0;
    for (let k = 1; k <= 6; k++) voice += sung ? Math.sin(2 * Math.PI * 220 * k * t) / k : 0;
    const left = 0.08 * Math.sin(2 * Math.PI * (261.63 + seed) * t), right = 0.08 * Math.sin(2 * Math.PI * 329.63 * t);
    data.writeInt16LE(Math.round((0.25 * voice + left) * 12000), i * 4);
    data.writeInt16LE(Math.round((0.25 * voice + right) * 12000), i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 4, 28); header.writeUInt16LE(4, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}
