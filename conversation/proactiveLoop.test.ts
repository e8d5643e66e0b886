import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../client/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../client/api")>()),
  respondManual: vi.fn(),
  respondProactive: vi.fn(),
}));
vi.mock("../voice/speech/speechPlayback", () => ({
  playLatestAudio: vi.fn(),
  prepareSpeechOutput: vi.fn(),
  stopSpeech: vi.fn(),
}));

import { respondManual, respondProactive } from "../client/api";
import { InFlightGuard } from "../client/bridge/inFlightGuard";
import { settingsStore } from "../client/settings/settingsStore";
import { conversationStore } from "../conversation/conversationStore";
import { sendManual, setConversationTokenProvider } from "../conversation/conversationController";
import { avatarSpeechStore } from "../voice/speech/avatarSpeechState";
import { playLatestAudio } from "../voice/speech/speechPlayback";
import { PROACTIVE_TICK_MS, runProactiveTick, setProactiveTickForTests, startProactiveLoop } from "./proactiveLoop";
import { abortProactiveRequest } from "./proactiveRequest";
import { privacyStore } from "../client/privacy/privacyStore";

const respond = vi.mocked(respondProactive);
const frame = { imageBytes: new Uint8Array([1]), mimeType: "image/jpeg", capturedAt: "2024-01-01T00:00:00.000Z" };
const getToken = async () => "token";
const texts = () => conversationStore.getState().messages.map((m) => `${m.role}:${m.kind}:${m.text}`);
let frames: ReturnType<typeof vi.fn>;
let stop: (() => void) | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  abortProactiveRequest();
  settingsStore.setState({ isMuted: false, voiceVolume: 1 });
  respond.mockReset();
  vi.mocked(respondManual).mockReset();
  vi.mocked(playLatestAudio).mockClear();
  frames = vi.fn(async () => [frame]);
  window.pavoChatCapture = { frames } as never;
  vi.spyOn(console, "debug").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});

afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
  delete window.pavoChatCapture;
});

/** A respond that answers after the given time, unless its signal is cancelled first. */
function respondAfter(ms: number, answer: object) {
  respond.mockImplementationOnce(
    (_t, _f, _s, signal) =>
      new Promise((resolve, reject) => {
        setTimeout(() => resolve(answer as never), ms);
        signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      }),
  );
}

describe("proactive loop timing", () => {
  it("sends nothing for the first 15 seconds, then once per period", async () => {
    respond.mockResolvedValue({ didRespond: false });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS - 1);
    expect(frames).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(respond).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS * 2);
    expect(respond).toHaveBeenCalledTimes(3);
  });

  it("skips, not queues, the two ticks during a 40-second request", async () => {
    respondAfter(40_000, { didRespond: true, text: "slow" });
    respond.mockResolvedValue({ didRespond: false });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(respond).toHaveBeenCalledTimes(1);
    expect(frames).toHaveBeenCalledTimes(1);
    expect(texts()).toEqual(["assistant:proactive:slow"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(respond).toHaveBeenCalledTimes(2);
  });

  it("starts over with a period shortened for tests, and stops with it", async () => {
    respond.mockResolvedValue({ didRespond: false });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS - 1_000);
    setProactiveTickForTests(2_000);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(respond).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(respond).toHaveBeenCalledTimes(1);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(respond).toHaveBeenCalledTimes(1);
    setProactiveTickForTests(PROACTIVE_TICK_MS);
  });

  it("stops ticking when stopped but lets the request in flight finish", async () => {
    respondAfter(5_000, { didRespond: true, text: "late" });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS);
    stop();
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS * 3);
    expect(respond).toHaveBeenCalledTimes(1);
    expect(texts()).toEqual(["assistant:proactive:late"]);
  });
});

describe("one tick", () => {
  function spyGuard() {
    const guard = new InFlightGuard();
    vi.spyOn(guard, "acquire");
    vi.spyOn(guard, "release");
    return guard;
  }

  it.each([
    ["a manual send is in flight", () => conversationStore.getState().setSendStatus("sending"), false],
    ["the avatar is talking", () => avatarSpeechStore.getState().incTalking(), false],
    ["the previous request is running", (guard: InFlightGuard) => guard.acquire(), true],
  ])("is skipped while %s", async (_name, arrange, acquireTried) => {
    const guard = spyGuard();
    arrange(guard);
    vi.mocked(guard.acquire).mockClear();
    await runProactiveTick(getToken, guard);
    expect(frames).not.toHaveBeenCalled();
    expect(guard.acquire).toHaveBeenCalledTimes(acquireTried ? 1 : 0);
    expect(guard.release).not.toHaveBeenCalled();
  });

  it("appends a proactive answer and plays its speech, asking for speech only when audible", async () => {
    const audio = { audioBase64: "AAAA", text: "from audio" };
    respond.mockResolvedValueOnce({ didRespond: true, audio });
    const guard = spyGuard();
    await runProactiveTick(getToken, guard);
    expect(respond).toHaveBeenCalledWith(getToken, [frame], true, expect.any(AbortSignal));
    expect(texts()).toEqual(["assistant:proactive:from audio"]);
    const speech = avatarSpeechStore.getState();
    expect(playLatestAudio).toHaveBeenCalledWith(audio, {
      onStart: speech.incTalking,
      onEnd: speech.decTalking,
      onMouth: speech.setMouth,
    });
    expect(guard.isInFlight()).toBe(false);
    expect(conversationStore.getState().sendStatus).toBe("idle");

    settingsStore.setState({ isMuted: true });
    respond.mockResolvedValueOnce({ didRespond: true, text: "muted text" });
    await runProactiveTick(getToken, guard);
    expect(respond.mock.lastCall?.[2]).toBe(false);
    expect(texts()).toEqual(["assistant:proactive:from audio", "assistant:proactive:muted text"]);
  });

  it.each([[{ didRespond: false, text: "hidden", proactiveJudge: { reason: "busy" } }], [{ text: "no flag" }]])(
    "appends nothing when the backend declines (%j) and logs the judge",
    async (answer) => {
      respond.mockResolvedValueOnce(answer);
      await runProactiveTick(getToken, new InFlightGuard());
      expect(texts()).toEqual([]);
      expect(playLatestAudio).not.toHaveBeenCalled();
      expect(console.debug).toHaveBeenCalledWith(
        "[proactive] judge declined",
        (answer as { proactiveJudge?: unknown }).proactiveJudge,
      );
    },
  );

  it.each([
    ["no capture bridge", () => delete window.pavoChatCapture],
    ["no frames", () => frames.mockResolvedValueOnce([])],
  ])("ends quietly with %s", async (_name, arrange) => {
    arrange();
    const guard = new InFlightGuard();
    await runProactiveTick(getToken, guard);
    expect(respond).not.toHaveBeenCalled();
    expect(console.warn).not.toHaveBeenCalled();
    expect(guard.isInFlight()).toBe(false);
  });

  it("logs a failure as a warning and runs the next tick as usual", async () => {
    respond.mockRejectedValueOnce(new Error("respond failed: 503"));
    respond.mockResolvedValueOnce({ didRespond: true, text: "back" });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS);
    expect(console.warn).toHaveBeenCalledWith(
      "[proactive] tick failed",
      expect.objectContaining({ message: "respond failed: 503" }),
    );
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS);
    expect(texts()).toEqual(["assistant:proactive:back"]);
  });

  it("gives up on a capture that never finishes after ten seconds, so later ticks run", async () => {
    frames.mockImplementationOnce(() => new Promise(() => undefined));
    respond.mockResolvedValue({ didRespond: true, text: "back" });
    stop = startProactiveLoop(getToken);
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS + 9_999);
    expect(console.warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(console.warn).toHaveBeenCalledWith(
      "[proactive] tick failed",
      expect.objectContaining({ name: "TimeoutError" }),
    );
    await vi.advanceTimersByTimeAsync(PROACTIVE_TICK_MS);
    expect(frames).toHaveBeenCalledTimes(2);
    expect(texts()).toEqual(["assistant:proactive:back"]);
  });

  it("drops its answer when a manual send starts, even if the answer still arrives", async () => {
    let proactiveSignal: AbortSignal | undefined;
    respond.mockImplementationOnce((_t, _f, _s, signal) => {
      proactiveSignal = signal;
      return new Promise((resolve) => setTimeout(() => resolve({ didRespond: true, text: "stale" }), 1_000));
    });
    vi.mocked(respondManual).mockResolvedValueOnce({ text: "answer" });
    setConversationTokenProvider({ getToken });
    const guard = new InFlightGuard();
    const tick = runProactiveTick(getToken, guard);
    await vi.advanceTimersByTimeAsync(0);
    sendManual("hello");
    expect(proactiveSignal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    await tick;
    expect(texts()).toEqual(["user:manual:hello", "assistant:manual:answer"]);
    expect(console.warn).not.toHaveBeenCalled();
    expect(guard.isInFlight()).toBe(false);
  });
});

describe("apps kept out of pictures", () => {
  it("sends nothing while an excluded app is in front, and says so in the log", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const unlessExcluded = vi.fn(async () => ({ excludedApp: "KeePassXC" }));
    window.pavoChatCapture = { frames, framesUnlessExcludedInFront: unlessExcluded } as never;
    const guard = new InFlightGuard();
    await runProactiveTick(getToken, guard);
    expect(unlessExcluded).toHaveBeenCalledTimes(1);
    expect(frames).not.toHaveBeenCalled();
    expect(respond).not.toHaveBeenCalled();
    expect(info).toHaveBeenCalledWith(expect.stringMatching(/^\[proactive\] .*KeePassXC/));
    // Nothing was looked at, so the sign stays dark; the next tick may run.
    expect(privacyStore.getState().lookCount).toBe(0);
    expect(guard.isInFlight()).toBe(false);
  });

  it("notes a look that leaves the app as a proactive one", async () => {
    respond.mockResolvedValueOnce({ didRespond: false });
    const unlessExcluded = vi.fn(async () => [frame]);
    window.pavoChatCapture = { frames, framesUnlessExcludedInFront: unlessExcluded } as never;
    await runProactiveTick(getToken, new InFlightGuard());
    expect(respond).toHaveBeenCalledWith(getToken, [frame], true, expect.any(AbortSignal));
    expect(privacyStore.getState()).toMatchObject({ lookCount: 1, lastPicture: { kind: "proactive" } });
  });
});
