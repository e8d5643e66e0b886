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
