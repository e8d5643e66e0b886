/** Receives the speech's base64 text of an answer while its body is still arriving. */
export interface SpeechTextSink {
  /** The next piece of the `audio.audioBase64` string, escapes resolved. */
  push(base64: string): void;
  /** The string is complete. */
  end(): void;
  /** The string cannot be followed as it streams; the whole answer will have to be used. */
  abandon(): void;
}

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const SLASH = 0x2f;
const COLON = 0x3a;
const COMMA = 0x2c;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;
const OPEN_ARRAY = 0x5b;
const CLOSE_ARRAY = 0x5d;

// Keys on the way to the speech; longer keys are never compared, so they need not be kept.
const AUDIO = "audio";
const AUDIO_BASE64 = "audioBase64";
const KEY_LIMIT = AUDIO_BASE64.length;

type Container = { object: boolean; key: string; expectKey: boolean };

/**
 * Follows a JSON answer's bytes as they arrive, just far enough to hand the top-level
 * `audio.audioBase64` string to a sink piece by piece: the speech can start while the rest of the
 * answer is on its way. It does not validate; the complete body is still parsed as usual. Works on
 * UTF-8 bytes, since JSON's structural characters and quotes never occur inside a multi-byte
 * sequence.
 */
export class AnswerSpeechScanner {
  private readonly stack: Container[] = [];
  private inString = false;
  private escaped = false;
  private key: string | null = null;
  private streaming = false;
  private done = false;

  constructor(private readonly sink: SpeechTextSink) {}

  feed(bytes: Uint8Array): void {
    if (this.done) return;
    let runStart = -1;
    for (let i = 0; i < bytes.length; i += 1) {
      if (this.streaming && !this.escaped) {
        // Inside the speech's text the next quote or backslash is found natively: this loop
        // runs over up to a megabyte on the UI thread.
        const quote = bytes.indexOf(QUOTE, i);
        const backslash = bytes.indexOf(BACKSLASH, i);
        const stop = quote === -1 ? backslash : backslash === -1 ? quote : Math.min(quote, backslash);
        if (runStart < 0) runStart = i;
        if (stop === -1) break;
        i = stop;
      }
      const b = bytes[i];
      if (this.inString) {
        if (this.escaped) {
          this.escaped = false;
          if (this.streaming) {
            // Base64 has one character JSON may escape: the slash. Anything else is not base64.
            if (b !== SLASH) return this.abandon();
            this.sink.push("/");
            runStart = i + 1;
          } else if (this.key !== null && this.key.length <= KEY_LIMIT) {
            this.key += b === QUOTE || b === BACKSLASH || b === SLASH ? String.fromCharCode(b) : "\u0000";
          }
        } else if (b === BACKSLASH) {
          this.escaped = true;
          if (this.streaming && runStart >= 0 && i > runStart) this.sink.push(ascii(bytes, runStart, i));
          runStart = -1;
        } else if (b === QUOTE) {
          this.inString = false;
          if (this.streaming) {
            if (runStart >= 0 && i > runStart) this.sink.push(ascii(bytes, runStart, i));
            this.streaming = false;
            this.done = true;
            this.sink.end();
            return;
          }
          if (this.key !== null) {
            const top = this.stack.at(-1)!;
            top.key = this.key;
            top.expectKey = false;
            this.key = null;
          }
        } else if (this.streaming) {
          if (runStart < 0) runStart = i;
        } else if (this.key !== null && this.key.length <= KEY_LIMIT) {
          this.key += String.fromCharCode(b);
        }
        continue;
      }
      switch (b) {
        case QUOTE: {
          this.inString = true;
          const top = this.stack.at(-1);
          if (top?.object && top.expectKey) {
            this.key = "";
          } else if (this.atSpeech()) {
            this.streaming = true;
            runStart = i + 1;
          }
          break;
        }
        case OPEN_OBJECT:
        case OPEN_ARRAY:
          this.stack.push({ object: b === OPEN_OBJECT, key: "", expectKey: b === OPEN_OBJECT });
          break;
        case CLOSE_OBJECT:
        case CLOSE_ARRAY:
          this.stack.pop();
          // The speech object is over without its string: nothing will stream.
          if (this.stack.length === 0) return this.abandon();
          break;
        case COMMA: {
          const top = this.stack.at(-1);
          if (top?.object) top.expectKey = true;
          break;
        }
        case COLON:
          break;
        default:
          break;
      }
    }
    if (this.streaming && runStart >= 0 && runStart < bytes.length) {
      this.sink.push(ascii(bytes, runStart, bytes.length));
    }
  }

  /** The body ended; a speech string that never completed is given up. */
  finish(): void {
    if (!this.done) this.abandon();
  }

  private atSpeech(): boolean {
    const [root, audio] = this.stack;
    return (
      this.stack.length === 2 &&
      root.object &&
      root.key === AUDIO &&
      audio.object &&
      !audio.expectKey &&
      audio.key === AUDIO_BASE64
    );
  }

  private abandon(): void {
    if (this.done) return;
    this.done = true;
    this.streaming = false;
    this.sink.abandon();
  }
}

// Base64 is ASCII, which this decoder maps byte for byte.
const latin1 = new TextDecoder("latin1");

function ascii(bytes: Uint8Array, from: number, to: number): string {
  return latin1.decode(bytes.subarray(from, to));
}
