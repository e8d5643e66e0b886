/** The samples of a 16-bit mono WAV file made by encodeWav; jsdom's Blob has no arrayBuffer(). */
export async function wavSamples(blob: Blob): Promise<Int16Array> {
  const buffer = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
  return new Int16Array(buffer.slice(44));
}

export interface WavLayout {
  format?: number;
  channels?: number;
  rate?: number;
  bits?: number;
  /** Raw sample bytes of the data chunk, interleaved. */
  data: Uint8Array;
  /** Written as the data chunk's size instead of the real one (streamed files leave it large). */
  dataSize?: number;
  /** Chunks placed between "fmt " and "data", as [id, body]. */
  extraChunks?: Array<[string, Uint8Array]>;
  /** A 40-byte extensible header whose sub-format is this format code. */
  extensibleOf?: number;
}

/** A WAV file with exactly the header fields given, for reader tests. */
export function wavFile(layout: WavLayout): Uint8Array {
  const { format = 1, channels = 1, rate = 16000, bits = 16, data, extraChunks = [] } = layout;
  const fmtSize = layout.extensibleOf === undefined ? 16 : 40;
  const extraSize = extraChunks.reduce((n, [, body]) => n + 8 + body.length + (body.length & 1), 0);
  const bytes = new Uint8Array(12 + 8 + fmtSize + extraSize + 8 + data.length);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => [...text].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  ascii(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, fmtSize, true);
  view.setUint16(20, layout.extensibleOf === undefined ? format : 0xfffe, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, (rate * channels * bits) / 8, true);
  view.setUint16(32, (channels * bits) / 8, true);
  view.setUint16(34, bits, true);
  if (layout.extensibleOf !== undefined) {
    view.setUint16(36, 22, true);
    view.setUint16(38, bits, true);
    view.setUint16(44, layout.extensibleOf, true);
  }
  let at = 20 + fmtSize;
  for (const [id, body] of extraChunks) {
    ascii(at, id);
    view.setUint32(at + 4, body.length, true);
    bytes.set(body, at + 8);
    at += 8 + body.length + (body.length & 1);
  }
  ascii(at, "data");
  view.setUint32(at + 4, layout.dataSize ?? data.length, true);
  bytes.set(data, at + 8);
  return bytes;
}

/** Little-endian 16-bit samples as bytes. */
export function int16Bytes(samples: number[]): Uint8Array {
  return new Uint8Array(Int16Array.from(samples).buffer);
}

/** Bytes as standard base64. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}
