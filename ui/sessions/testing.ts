// Fixtures shared by the session tests.

/** A mono 48 kHz WAVE_FORMAT_EXTENSIBLE 24-bit file, as the takes store writes it. */
export function wav24(samples: ArrayLike<number>): ArrayBuffer {
  const data = samples.length * 3;
  const bytes = new ArrayBuffer(12 + 8 + 40 + 8 + data);
  const v = new DataView(bytes);
  const put = (at: number, text: string) => [...text].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  put(0, 'RIFF'); v.setUint32(4, bytes.byteLength - 8, true); put(8, 'WAVE');
  put(12, 'fmt '); v.setUint32(16, 40, true);
  v.setUint16(20, 0xfffe, true); v.setUint16(22, 1, true); v.setUint32(24, 48_000, true); v.setUint32(28, 144_000, true);
  v.setUint16(32, 3, true); v.setUint16(34, 24, true); v.setUint16(36, 22, true); v.setUint16(38, 24, true);
  v.setUint32(40, 4, true); // speaker mask: front centre
  [0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71].forEach((b, i) => v.setUint8(44 + i, b)); // sub-format: PCM
  put(60, 'data'); v.setUint32(64, data, true);
  Array.from(samples).forEach((s, i) => {
    const value = Math.round(Math.max(-1, Math.min(1 - 1 / 0x800000, s)) * 0x800000);
    v.setUint8(68 + i * 3, value & 0xff); v.setUint8(69 + i * 3, (value >> 8) & 0xff); v.setUint8(70 + i * 3, (value >> 16) & 0xff);
  });
  return bytes;
}
