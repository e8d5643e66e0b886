import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];

vi.mock("../client/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../client/api")>()),
  respondManual: vi.fn(),
}));
vi.mock("../voice/speech/speechPlayback", () => ({
  playLatestAudio: vi.fn(),
  prepareSpeechOutput: vi.fn(),
  stopSpeech: vi.fn(() => calls.push("stopSpeech")),
}));
// Each send's streamed speech: a test flips `committed` to play an answer whose sound began early.
const streams: Array<{ sink: object; committed: boolean; cancel: ReturnType<typeof vi.fn> }> = [];
vi.mock("../voice/speech/speechStream", () => ({
  playLatestAudioStream: vi.fn(() => {
    const stream = { sink: {}, committed: false, cancel: vi.fn() };
    streams.push(stream);
    return stream;
  }),
}));

import { NO_SESSION_ERROR, respondManual } from "../client/api";
import { settingsStore } from "../client/settings/settingsStore";
import { playLatestAudio, prepareSpeechOutput, stopSpeech } from "../voice/speech/speechPlayback";
import { avatarSpeechStore } from "../voice/speech/avatarSpeechState";
import { beginProactiveRequest } from "./proactiveRequest";
import { animationFramesHeld } from "./frameHold";
import {
  NO_CAPTURE_MESSAGE,
  abortManualSend,
  retryManual,
  sendManual,
  setConversationTokenProvider,
} from "./conversationController";
import { MAX_MESSAGES, conversationStore, newMessage } from "./conversationStore";
import { privacyStore } from "../client/privacy/privacyStore";

const respond = vi.mocked(respondManual);
const frame = { imageBytes: new Uint8Array([1, 2]), mimeType: "image/jpeg", capturedAt: "2024-01-01T00:00:00.000Z" };
const getToken = async () => "token";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const texts = () => conversationStore.getState().messages.map((m) => `${m.role}:${m.text}`);
const status = () => conversationStore.getState().sendStatus;

function installCapture(frames: () => Promise<unknown[]> = async () => [frame]) {
  window.pavoChatCapture = { frames: vi.fn(frames) as never };
}

function abortError() {
  return new DOMException("The operation was aborted.", "AbortError");
}

/** A respond that settles only when told to, or rejects when its signal is cancelled. */
function pendingRespond() {
  const d = deferred<object>();
  respond.mockImplementationOnce((_t, _f, _text, _s, signal) => {
    signal?.addEventListener("abort", () => d.reject(abortError()));
    return d.promise as never;
  });
  return d;
}

let statuses: string[];
let unsubscribe: () => void;

beforeEach(() => {
  calls.length = 0;
  respond.mockReset();
  vi.mocked(playLatestAudio).mockClear();
  vi.mocked(stopSpeech).mockClear();
  settingsStore.setState({ isMuted: false, voiceVolume: 1 });
  installCapture();
  setConversationTokenProvider({ getToken });
  statuses = [];
  unsubscribe = conversationStore.subscribe((s, prev) => {
    if (s.sendStatus !== prev.sendStatus) statuses.push(s.sendStatus);
  });
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  unsubscribe();
  delete window.pavoChatCapture;
});

describe("sendManual", () => {
  it("notes the picture it sends as a look for a message once the request has left", async () => {
    let sent: (() => void) | undefined;
    respond.mockImplementationOnce(async (_t, _f, _text, _s, _signal, options) => {
      sent = options?.onSent;
      return { text: "ok" };
    });
    sendManual("hello");
    await flush();
    await flush();
    expect(respond).toHaveBeenCalledTimes(1);
    expect(privacyStore.getState().lookCount).toBe(0);
    sent?.();
    const { lookCount, lastPicture } = privacyStore.getState();
    expect(lookCount).toBe(1);
    expect(lastPicture).toMatchObject({ kind: "manual", mimeType: "image/jpeg" });
    expect(Array.from(lastPicture!.imageBytes)).toEqual([1, 2]);
  });

  it("stops speech and appends the user message before capturing, then sends", async () => {
    window.pavoChatCapture = {
      frames: vi.fn(async () => {
        calls.push(`capture with ${texts().join("|")} while ${status()}`);
        return [frame];
      }),
    };
    respond.mockImplementationOnce(async () => {
      calls.push("respond");
      return { text: "hello back" };
    });

    sendManual("hello");
    expect(texts()).toEqual(["user:hello"]);
    await flush();

    expect(calls).toEqual(["stopSpeech", "capture with user:hello while sending", "respond"]);
    expect(respond).toHaveBeenCalledWith(expect.any(Promise), [frame], "hello", true, expect.any(AbortSignal), {
      speech: streams.at(-1)!.sink,
      onSent: expect.any(Function),
    });
    await expect(respond.mock.calls[0][0]).resolves.toBe("token");
    expect(texts()).toEqual(["user:hello", "assistant:hello back"]);
    expect(conversationStore.getState().messages.map((m) => m.kind)).toEqual(["manual", "manual"]);
    expect(statuses).toEqual(["sending", "done"]);
  });

  it("drops a proactive request in flight", () => {
    const proactive = beginProactiveRequest();
    sendManual("hi");
    expect(proactive.signal.aborted).toBe(true);
  });

  it("shows only the answer to the second of two quick sends and reports done once", async () => {
    const first = deferred<object>();
    respond.mockImplementationOnce(() => first.promise as never); // ignores its signal on purpose
    respond.mockImplementationOnce(async () => ({ text: "second answer" }));

    sendManual("one");
    await flush();
    sendManual("two");
    first.resolve({ text: "first answer", audio: { audioBase64: "AAAA" } });
    await flush();

    expect(texts()).toEqual(["user:one", "user:two", "assistant:second answer"]);
    expect(statuses).toEqual(["sending", "done"]);
    expect(playLatestAudio).not.toHaveBeenCalled();
    expect(respond.mock.calls[0][4]?.aborted).toBe(true);
  });

  it("drops the capture of a send replaced while capturing", async () => {
    const capture = deferred<unknown[]>();
    installCapture(() => capture.promise);
    sendManual("one");
    installCapture();
    respond.mockImplementationOnce(async () => ({ text: "answer" }));
    sendManual("two");
    await flush();
    capture.resolve([frame]);
    await flush();
    expect(respond).toHaveBeenCalledTimes(1);
    expect(respond.mock.calls[0][2]).toBe("two");
    expect(status()).toBe("done");
  });

  it("asks for the token while the host is still capturing", async () => {
    const capture = deferred<unknown[]>();
    installCapture(() => capture.promise);
    const asked = vi.fn(getToken);
    setConversationTokenProvider({ getToken: asked });
    respond.mockImplementationOnce(async () => ({ text: "ok" }));
    sendManual("hello");
    await flush();
    expect(asked).toHaveBeenCalledTimes(1);
    expect(respond).not.toHaveBeenCalled();
    capture.resolve([frame]);
    await flush();
    expect(respond).toHaveBeenCalledTimes(1);
    expect(asked).toHaveBeenCalledTimes(1);
  });

  it("sends the second send's picture and text when the replaced send's capture answers last", async () => {
    const first = deferred<unknown[]>();
    const second = deferred<unknown[]>();
    const secondFrame = { ...frame, imageBytes: new Uint8Array([9]) };
    installCapture(() => first.promise);
    sendManual("one");
    installCapture(() => second.promise);
    respond.mockImplementationOnce(async (_t, _f, _text, _s, _signal, options) => {
      options?.onSent?.();
      return { text: "answer" };
    });
    sendManual("two");
    await flush();
    second.resolve([secondFrame]);
    await flush();
    first.resolve([frame]);
    await flush();
    expect(respond).toHaveBeenCalledTimes(1);
    expect(respond.mock.calls[0].slice(1, 3)).toEqual([[secondFrame], "two"]);
    expect(Array.from(privacyStore.getState().lastPicture!.imageBytes)).toEqual([9]);
    expect(texts()).toEqual(["user:one", "user:two", "assistant:answer"]);
  });

  it("returns to idle when cancelled with nothing replacing it, keeping the text for a retry", async () => {
    pendingRespond();
    sendManual("keep me");
    await flush();
    abortManualSend();
    await flush();

    expect(status()).toBe("idle");
    expect(texts()).toEqual(["user:keep me"]);
    expect(console.error).not.toHaveBeenCalled();

    respond.mockImplementationOnce(async () => ({ text: "ok" }));
    retryManual();
    await flush();
    expect(texts()).toEqual(["user:keep me", "user:keep me", "assistant:ok"]);
  });

  it("does nothing at all without a token provider", async () => {
    conversationStore.setState({ getToken: null });
    sendManual("hello");
    await flush();
    expect(texts()).toEqual([]);
    expect(statuses).toEqual([]);
    expect(stopSpeech).not.toHaveBeenCalled();
    expect(window.pavoChatCapture?.frames).not.toHaveBeenCalled();
  });

  it("asks for speech only when not muted and the volume is above 0", async () => {
    for (const [isMuted, voiceVolume, wanted] of [
      [false, 0.5, true],
      [true, 1, false],
      [false, 0, false],
    ] as const) {
      settingsStore.setState({ isMuted, voiceVolume });
      respond.mockImplementationOnce(async () => ({ text: "x" }));
      vi.mocked(prepareSpeechOutput).mockClear();
      sendManual("hi");
      await flush();
      expect(respond.mock.lastCall?.[3]).toBe(wanted);
      // The audio output starts up while the request runs, only when the answer will be spoken.
      expect(vi.mocked(prepareSpeechOutput).mock.calls.length).toBe(wanted ? 1 : 0);
    }
  });

  it("takes the text from the speech when the answer has none, and plays speech even without text", async () => {
    const audio = { audioBase64: "AAAA", text: "spoken" };
    respond.mockImplementationOnce(async () => ({ text: null, audio }));
    sendManual("a");
    await flush();
    expect(texts()).toEqual(["user:a", "assistant:spoken"]);

    const silentText = { audioBase64: "BBBB" };
    respond.mockImplementationOnce(async () => ({ audio: silentText }));
    sendManual("b");
    await flush();
    expect(texts()).toEqual(["user:a", "assistant:spoken", "user:b"]);

    const speech = avatarSpeechStore.getState();
    expect(playLatestAudio).toHaveBeenNthCalledWith(1, audio, {
      onStart: speech.incTalking,
      onEnd: speech.decTalking,
      onMouth: speech.setMouth,
    });
    expect(vi.mocked(playLatestAudio).mock.calls[1][0]).toBe(silentText);
    expect(status()).toBe("done");
  });

  it("holds the character's frames from Enter until the request is sent, or until the send fails", async () => {
    let heldWhenSent: boolean | undefined;
    respond.mockImplementationOnce(async (_t, _f, _text, _s, _signal, options) => {
      heldWhenSent = animationFramesHeld();
      options?.onSent?.();
      expect(animationFramesHeld()).toBe(false);
      return { text: "x" };
    });
    sendManual("hi");
    expect(animationFramesHeld()).toBe(true);
    await flush();
    expect(heldWhenSent).toBe(true);

    installCapture(async () => Promise.reject(new Error("capture broke")));
    sendManual("again");
    expect(animationFramesHeld()).toBe(true);
    await flush();
    expect(status()).toBe("error");
    expect(animationFramesHeld()).toBe(false);
  });

  it("does not play again speech that began while the answer streamed in, and cuts it off when the answer fails", async () => {
    const audio = { audioBase64: "AAAA" };
    respond.mockImplementationOnce(async () => {
      streams.at(-1)!.committed = true;
      return { text: "x", audio };
    });
    sendManual("streamed");
    await flush();
    expect(playLatestAudio).not.toHaveBeenCalled();
    expect(streams.at(-1)!.cancel).not.toHaveBeenCalled();
    expect(status()).toBe("done");

    respond.mockImplementationOnce(async () => {
      streams.at(-1)!.committed = true;
      throw new SyntaxError("JSON Parse error: Unexpected EOF");
    });
    sendManual("broken");
    await flush();
    expect(streams.at(-1)!.cancel).toHaveBeenCalledOnce();
    expect(status()).toBe("error");

    // Muted: nothing streams, nothing is handed to the request.
    settingsStore.setState({ isMuted: true });
    const before = streams.length;
    respond.mockImplementationOnce(async () => ({ text: "quiet" }));
    sendManual("muted");
    await flush();
    expect(streams.length).toBe(before);
    expect(respond.mock.lastCall?.[5]?.speech).toBeUndefined();
  });

  it("writes the timing lines in order under one run id", async () => {
    respond.mockImplementationOnce(async () => ({ text: "x", audio: { audioBase64: "AAAA" } }));
    sendManual("hi");
    await flush();
    const lines = vi.mocked(console.log).mock.calls.map((c) => String(c[0]));
    expect(lines).toHaveLength(4);
    const runId = /^\[timing:([0-9a-f]{8})\] /.exec(lines[0])?.[1];
    expect(runId).toBeDefined();
    expect(lines.map((l) => l.replace(/\d+ms$/, "Nms"))).toEqual(
      ["captureFrames", "respondManual", "playLatestAudioStart", "total"].map(
        (l) => `[timing:${runId}] manual.${l} Nms`,
      ),
    );
  });
});

describe("failures", () => {
  it.each([
    ["no capture bridge", () => delete window.pavoChatCapture, NO_CAPTURE_MESSAGE],
    ["no frames", () => installCapture(async () => []), NO_CAPTURE_MESSAGE],
    [
      "a failing capture",
      () => installCapture(async () => Promise.reject(new Error("capture broke"))),
      "capture broke",
    ],
    ["a failing request", () => respond.mockRejectedValueOnce(new Error("respond failed: 500")), "respond failed: 500"],
    [
      "no session, found by the request",
      () => {
        setConversationTokenProvider({ getToken: async () => null });
        respond.mockImplementationOnce(async (token) => ({ text: await (token as Promise<string>) }));
      },
      NO_SESSION_ERROR,
    ],
    // The token is asked for during the capture; a capture that fails is still what is reported.
    [
      "a failing capture without a session",
      () => {
        setConversationTokenProvider({ getToken: async () => null });
        installCapture(async () => Promise.reject(new Error("capture broke")));
      },
      "capture broke",
    ],
  ])("%s shows the failure row and keeps the message", async (_name, arrange, message) => {
    arrange();
    sendManual("hi");
    await flush();
    expect(status()).toBe("error");
    expect(texts()).toEqual(["user:hi"]);
    expect(console.error).toHaveBeenCalledWith("[chat] manual send failed", expect.objectContaining({ message }));
  });

  it("retry appends the text again and refuses while the retry is in flight", async () => {
    respond.mockRejectedValueOnce(new Error("offline"));
    sendManual("again");
    await flush();
    expect(status()).toBe("error");

    const retried = pendingRespond();
    retryManual();
    retryManual();
    await flush();
    expect(texts()).toEqual(["user:again", "user:again"]);
    expect(respond).toHaveBeenCalledTimes(2);

    retried.resolve({ text: "done" });
    await flush();
    expect(status()).toBe("done");
    retryManual();
    await flush();
    expect(respond).toHaveBeenCalledTimes(2);
  });
});

describe("conversation store", () => {
  it("drops the oldest message when the 201st arrives", () => {
    const { append } = conversationStore.getState();
    for (let i = 0; i < MAX_MESSAGES + 1; i += 1) append(newMessage("user", "manual", `m${i}`));
    const { messages } = conversationStore.getState();
    expect(messages).toHaveLength(MAX_MESSAGES);
    expect(messages[0].text).toBe("m1");
    expect(messages.at(-1)?.text).toBe(`m${MAX_MESSAGES}`);
  });
});
