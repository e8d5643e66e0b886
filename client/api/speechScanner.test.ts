import { describe, expect, it } from "vitest";
import { AnswerSpeechScanner } from "./speechScanner";

function scan(body: string, pieceSize: number) {
  const events: string[] = [];
  let text = "";
  const scanner = new AnswerSpeechScanner({
    push: (piece) => {
      text += piece;
    },
    end: () => events.push("end"),
    abandon: () => events.push("abandon"),
  });
  const bytes = new TextEncoder().encode(body);
  for (let i = 0; i < bytes.length; i += pieceSize) scanner.feed(bytes.subarray(i, i + pieceSize));
  scanner.finish();
  return { text, events };
}

const B64 = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=";

describe("AnswerSpeechScanner", () => {
  it.each([
    [
      "speech first, as the backend's sorted keys put it",
      `{"audio":{"audioBase64":"${B64}","audioMimeType":"audio/wav","text":"やあ"},"didRespond":true,"text":"やあ"}`,
    ],
    [
      "speech last, after strings and objects that look like JSON and a decoy at a deeper level",
      `{ "text" : "a \\"quoted\\" {brace} [x] , : \\\\", "proactiveJudge": {"audio": {"audioBase64": "NOPE"}, "n": [1, {"k": "}"}]},
         "audio" : { "text": "x", "audioMimeType": "", "audioBase64" : "${B64}" } }`,
    ],
    ["a slash escaped as JSON allows", `{"audio":{"audioBase64":"${B64.slice(0, 10)}\\/${B64.slice(10)}"}}`],
  ])("hands over exactly the base64 text: %s", (_name, body) => {
    const want = body.includes("\\/") ? B64.slice(0, 10) + "/" + B64.slice(10) : B64;
    // Every split, down to a byte at a time, gives the same text.
    for (const size of [1, 2, 3, 7, 64, body.length]) {
      expect(scan(body, size)).toEqual({ text: want, events: ["end"] });
    }
  });

  it.each([
    ["no speech", `{"text":"hi","didRespond":false}`],
    ["speech null", `{"audio":null,"text":"hi"}`],
    ["speech without its base64", `{"audio":{"text":"hi"},"text":"hi"}`],
    ["the key only at a deeper level", `{"x":{"audio":{"audioBase64":"AAAA"}}}`],
    ["an escape base64 cannot hold", `{"audio":{"audioBase64":"AA\\nAA"}}`],
    ["a body cut off inside the string", `{"audio":{"audioBase64":"AAAA`],
    ["a longer key that starts like it", `{"audio":{"audioBase64x":"AAAA"}}`],
  ])("gives up once with %s", (_name, body) => {
    for (const size of [1, 5, body.length]) {
      expect(scan(body, size).events).toEqual(["abandon"]);
    }
  });
});
