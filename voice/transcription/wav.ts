// 16-bit PCM as both the streaming socket and the WAV upload carry it: mono, little-endian.

/** One sample as a signed 16-bit value: clamped, scaled asymmetrically, truncated; NaN is silence. */
export function sampleToInt16(x: number): number {
  if (Number.isNaN(x)) return 0;
  const clamped = Math.max(-1, Math.min(1, x));
  // "| 0" also turns a truncated -0 into 0.
  return Math.trunc(clamped < 0 ? clamped * 32768 : clamped * 32767) | 0;
}

/** A frame as the bytes of one binary socket message, without any header. */
export function toPcm16(frame: ArrayLike<number>): ArrayBuffer {
  const buffer = new ArrayBuffer(frame.length * 2);
  const view = new DataView(buffer);
  for (let i = 0; i < frame.length; i += 1) view.setInt16(i * 2, sampleToInt16(frame[i]), true);
  return buffer;
}

function writeAscii(view: DataView, offset: number, text: string): void {
  for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
}

/** The chunks joined in order as a mono 16-bit PCM WAV file ("audio/wav"). */
export function encodeWav(chunks: ReadonlyArray<ArrayLike<number>>, sampleRate: number): Blob {
  const n = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const buffer = new ArrayBuffer(44 + 2 * n);
  const view = new DataView(buffer);
  writeAscii(view, 0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  writeAscii(view, 8, "WAVE");
  writeAscii(view, 12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  writeAscii(view, 36, "data");
  view.setUint32(40, 2 * n, true);
  let offset = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i += 1) {
      view.setInt16(offset, sampleToInt16(chunk[i]), true);
      offset += 2;
    }
  }
  return new Blob([buffer], { type: "audio/wav" });
}
