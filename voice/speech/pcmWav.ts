/** Uncompressed audio read from a WAV file: one array of samples in [-1, 1] per channel. */
export interface PcmAudio {
  sampleRate: number;
  channels: Float32Array[];
}

const PCM = 1;
const FLOAT = 3;
const EXTENSIBLE = 0xfffe;
// The rates an AudioBuffer accepts on every platform we know of.
const MIN_RATE = 3000;
const MAX_RATE = 768000;

function tag(view: DataView, offset: number): string {
  return String.fromCharCode(
    view.getUint8(offset),
    view.getUint8(offset + 1),
    view.getUint8(offset + 2),
    view.getUint8(offset + 3),
  );
}

/** Makes the arrays the samples are written into: one per channel, `frames` long. */
export type ChannelAllocator = (channelCount: number, frames: number, sampleRate: number) => Float32Array[];

const newChannels: ChannelAllocator = (channelCount, frames) =>
  Array.from({ length: channelCount }, () => new Float32Array(frames));

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/**
 * 16-bit PCM, what speech synthesis sends, through a typed array: a tenth of the per-sample
 * DataView reads. The samples are copied first, since the data chunk may start at an odd offset.
 */
function readInt16(bytes: Uint8Array, at: number, channels: Float32Array[]): void {
  const count = channels.length;
  const frames = channels[0].length;
  const start = bytes.byteOffset + at;
  const samples = new Int16Array(bytes.buffer.slice(start, start + frames * count * 2));
  if (count === 1) {
    const out = channels[0];
    for (let i = 0; i < frames; i += 1) out[i] = samples[i] / 32768;
    return;
  }
  for (let frame = 0, i = 0; frame < frames; frame += 1) {
    for (let c = 0; c < count; c += 1, i += 1) channels[c][frame] = samples[i] / 32768;
  }
}

type SampleReader = (view: DataView, offset: number) => number;

function sampleReader(format: number, bits: number): SampleReader | null {
  if (format === PCM) {
    if (bits === 8) return (v, o) => (v.getUint8(o) - 128) / 128;
    if (bits === 16) return (v, o) => v.getInt16(o, true) / 32768;
    if (bits === 24) return (v, o) => ((v.getUint8(o + 2) << 24) | (v.getUint16(o, true) << 8)) / 2147483648;
    if (bits === 32) return (v, o) => v.getInt32(o, true) / 2147483648;
  }
  if (format === FLOAT) {
    if (bits === 32) return (v, o) => v.getFloat32(o, true);
    if (bits === 64) return (v, o) => v.getFloat64(o, true);
  }
  return null;
}

/** Where a WAV file's samples are and how they are laid out. */
export interface WavLayoutInfo {
  format: number;
  channelCount: number;
  sampleRate: number;
  bits: number;
  /** Bytes per frame: one sample of every channel. */
  blockAlign: number;
  /** Offset of the data chunk's first sample. */
  dataOffset: number;
  /** The data chunk's size as its header states it; streamed writers leave it too large. */
  dataSize: number;
}

/**
 * Reads the header of a PCM or floating-point WAV file up to the start of its samples. Answers
 * "incomplete" while the bytes end before that point, so a stream can be asked again with more,
 * and null for anything this reader cannot play (compressed formats, odd layouts, damage).
 */
export function readWavHeader(bytes: Uint8Array): WavLayoutInfo | "incomplete" | null {
  if (bytes.byteLength < 12) return "incomplete";
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (tag(view, 0) !== "RIFF" || tag(view, 8) !== "WAVE") return null;

  let format = 0;
  let channelCount = 0;
  let sampleRate = 0;
  let blockAlign = 0;
  let bits = 0;
  let offset = 12;
  while (offset + 8 <= view.byteLength) {
    const id = tag(view, offset);
    const size = view.getUint32(offset + 4, true);
    const body = offset + 8;
    if (id === "fmt ") {
      if (size < 16) return null;
      if (body + size > view.byteLength) return "incomplete";
      format = view.getUint16(body, true);
      channelCount = view.getUint16(body + 2, true);
      sampleRate = view.getUint32(body + 4, true);
      blockAlign = view.getUint16(body + 12, true);
      bits = view.getUint16(body + 14, true);
      // The extensible header names the real format in the first two bytes of its sub-format.
      if (format === EXTENSIBLE) format = size >= 40 ? view.getUint16(body + 24, true) : 0;
    } else if (id === "data") {
      if (
        !sampleReader(format, bits) ||
        channelCount < 1 ||
        blockAlign !== (channelCount * bits) / 8 ||
        sampleRate < MIN_RATE ||
        sampleRate > MAX_RATE
      ) {
        return null;
      }
      return { format, channelCount, sampleRate, bits, blockAlign, dataOffset: body, dataSize: size };
    }
    // Chunks are padded to an even length.
    offset = body + size + (size & 1);
  }
  return "incomplete";
}

/**
 * Converts whole frames of samples, starting at `at` in `bytes`, into the channel arrays; as many
 * frames as the first array is long.
 */
export function readWavFrames(bytes: Uint8Array, at: number, layout: WavLayoutInfo, channels: Float32Array[]): void {
  if (layout.format === PCM && layout.bits === 16 && LITTLE_ENDIAN) {
    readInt16(bytes, at, channels);
    return;
  }
  const read = sampleReader(layout.format, layout.bits)!;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const bytesPerSample = layout.bits / 8;
  const frames = channels[0].length;
  for (let frame = 0; frame < frames; frame += 1) {
    for (let c = 0; c < layout.channelCount; c += 1, at += bytesPerSample) channels[c][frame] = read(view, at);
  }
}

/**
 * Reads a PCM or floating-point WAV file in a few milliseconds on the UI thread. Answers null for
 * anything else (compressed formats, odd layouts, damaged headers), which the caller hands to the
 * platform's decoder instead. A data chunk whose size runs past the end of the file, as streamed
 * writers leave it, is read up to the last whole frame.
 */
export function readPcmWav(bytes: Uint8Array, allocate: ChannelAllocator = newChannels): PcmAudio | null {
  const layout = readWavHeader(bytes);
  if (layout === null || layout === "incomplete") return null;
  const available = Math.min(layout.dataSize, bytes.byteLength - layout.dataOffset);
  const frames = Math.floor(available / layout.blockAlign);
  if (frames === 0) return null;
  const channels = allocate(layout.channelCount, frames, layout.sampleRate);
  readWavFrames(bytes, layout.dataOffset, layout, channels);
  return { sampleRate: layout.sampleRate, channels };
}
