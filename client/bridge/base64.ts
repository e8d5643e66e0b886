type FromBase64 = (base64: string) => Uint8Array;
// The engine's own decoder (WebKit has one) is several times faster than a loop over atob's
// string, which matters for the speech of an answer: hundreds of kilobytes on the UI thread.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64;

/**
 * Decodes standard base64 into bytes; ASCII whitespace is skipped and the final padding may be
 * left out, as with atob. Throws on any other character.
 */
export function base64ToBytes(base64: string, fromBase64: FromBase64 | undefined = nativeFromBase64): Uint8Array {
  if (fromBase64) return fromBase64.call(Uint8Array, base64);
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}
