import { describe, expect, it } from "vitest";
import { encodeWav, sampleToInt16, toPcm16 } from "./wav";

async function bytes(blob: Blob): Promise<DataView> {
  // jsdom's Blob has no arrayBuffer(); FileReader reads it.
  const buffer = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
  return new DataView(buffer);
}

function ascii(view: DataView, offset: number, length: number): string {
  return String.fromCharCode(...Array.from({ length }, (_, i) => view.getUint8(offset + i)));
}

describe("16-bit conversion", () => {
  it.each([
    [1, 32767],
    [-1, -32768],
    [0.5, 16383],
    [-0.5, -16384],
    [0, 0],
    [2.5, 32767],
    [-7, -32768],
    [Number.NaN, 0],
    [0.99999, 32766],
    [-0.00001, 0],
  ])("%s → %s", (x, expected) => {
    expect(sampleToInt16(x)).toBe(expected);
  });

  it("toPcm16 gives two little-endian bytes per sample, no header", () => {
    const buffer = toPcm16(new Float32Array([1, -1, 0.5]));
    expect([...new Uint8Array(buffer)]).toEqual([0xff, 0x7f, 0x00, 0x80, 0xff, 0x3f]);
    expect(toPcm16(new Float32Array(512)).byteLength).toBe(1024);
  });
});

describe("encodeWav", () => {
  it("of no samples is the 44-byte header alone", async () => {
    const blob = encodeWav([], 16000);
    expect(blob.type).toBe("audio/wav");
    expect(blob.size).toBe(44);
    const view = await bytes(blob);
    expect(view.getUint32(4, true)).toBe(36);
    expect(view.getUint32(40, true)).toBe(0);
  });

  it("lays out the header and joins the chunks in order", async () => {
    const blob = encodeWav([new Float32Array([1, -1]), new Float32Array([0.5])], 16000);
    const view = await bytes(blob);
    expect(blob.size).toBe(44 + 6);
    expect(ascii(view, 0, 4)).toBe("RIFF");
    expect(view.getUint32(4, true)).toBe(36 + 6);
    expect(ascii(view, 8, 8)).toBe("WAVEfmt ");
    expect([view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true)]).toEqual([16000, 32000]);
    expect([view.getUint16(32, true), view.getUint16(34, true)]).toEqual([2, 16]);
    expect(ascii(view, 36, 4)).toBe("data");
    expect(view.getUint32(40, true)).toBe(6);
    expect([view.getInt16(44, true), view.getInt16(46, true), view.getInt16(48, true)]).toEqual([32767, -32768, 16383]);
  });
});
