// Faults on every outside connection of the real app. Fault proxies sit on the backend's and
// the auth service's ports in front of the local stack; the app runs on a private X display whose
// cookie can be taken away, so that its screen captures are refused by the X server itself; the
// keyring is locked over D-Bus. For each fault: the app lives on, the failure is the one the
// conversation or the transcription names, the send status never stays "sending", and once the
// fault is gone the next request succeeds.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStack, type Stack } from "../localstack/stack";
import { appPids, freshEnv, waitUntil, type AppEnv } from "../support/app";
import { speech, VirtualAudio } from "../support/audio";
import { DrivenApp } from "../support/driver";
import { dismissWelcome, signInWithPassword } from "../support/e2e";
import { startFaultProxy, type FaultProxy } from "../support/faultProxy";
import { stopAll } from "../support/teardown";
import { PrivateDisplay } from "../support/xDisplay";

// The ports the app is built for (config/defaults.json); the stack itself listens elsewhere.
const BACKEND_PORT = 8787;
const AUTH_PORT = 54321;
// Short enough that a token runs out within a test, so getToken has to refresh it. The app takes
// its token just before each request, so even a short lifetime outlasts the request.
const TOKEN_LIFETIME_S = 8;
// Well above what the local stack needs for an answer on a loaded machine.
const ANSWER_LIMIT_MS = 20_000;
// The limit while the backend is made late: the answer is held past it whatever the machine, so
// it need not leave room for a real answer.
const LATE_LIMIT_MS = 3_000;
// How far past that limit the held answer arrives.
const LATE_BY_MS = 2_000;
// What the scripted recogniser answers, in order, whichever request (stream or batch) asks.
const SCRIPT = ["最初の発話です", "二つ目の発話です", "三つ目の発話です", "四つ目の発話です"];

let stack: Stack | undefined;
let backend: FaultProxy | undefined;
let auth: FaultProxy | undefined;

beforeAll(async () => {
  stack = await startStack({ args: ["--jwt-expiry", String(TOKEN_LIFETIME_S)], script: SCRIPT });
  backend = await startFaultProxy(BACKEND_PORT, stack.backendUrl);
  auth = await startFaultProxy(AUTH_PORT, stack.authUrl);
});
afterAll(async () => {
  await backend?.close();
  await auth?.close();
  await stack?.stop();
});

async function signedInApp(env: AppEnv): Promise<DrivenApp> {
  const app = await DrivenApp.start(env.env);
  await signInWithPassword(app);
  await dismissWelcome(app);
  // Only the sends of the test reach the backend.
  await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);
  await app.exec(`window.__selkaTimeLimits.set({ answerMs: ${ANSWER_LIMIT_MS} }); return null;`);
  return app;
}

const sendStatus = (app: DrivenApp) =>
  app.exec<string>(`return window.__selkaStores.conversation.getState().sendStatus;`);
const messages = (app: DrivenApp) =>
  app.exec<Array<{ role: string; text: string }>>(
    `return window.__selkaStores.conversation.getState().messages.map(({ role, text }) => ({ role, text }));`,
  );
const USER_TEXTS = `window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user").map((m) => m.text)`;
const LISTENING = `document.querySelector("button.voice-toggle")?.dataset.status === "listening"`;

async function send(app: DrivenApp, text: string) {
  await app.waitFor(`!document.querySelector("textarea.text-field-full").disabled`);
  await app.type("textarea.text-field-full", `${text}\uE007`);
}

async function retry(app: DrivenApp) {
  await app.execAsync(`
    [...document.querySelectorAll(".send-failed button")].find((b) => b.textContent.includes("もう一度送る")).click();`);
}

/** The app process is still there and its page still answers. */
async function expectAlive(app: DrivenApp, env: AppEnv) {
  expect(appPids(env.env.HOME!)).toHaveLength(1);
  expect(await app.exec(`return 1 + 1;`)).toBe(2);
}

let display: PrivateDisplay | undefined;
let audio: VirtualAudio | undefined;

interface FaultCase {
  name: string;
  inject(app: DrivenApp): Promise<void>;
  clear(app: DrivenApp): Promise<void>;
  /** How the user reaches the backend: a typed line, or an utterance into the microphone. */
  by: "typing" | "speaking";
  /**
   * What the failure's log line carries. A typed send fails with "[chat] manual send failed"; a
   * spoken one loses only its stream, and the batch upload still delivers the utterance.
   */
  error: RegExp;
  /** Longest a failure may take to show; beyond it the status counts as stuck. */
  failsWithinMs: number;
  /** Waits, after the fault is gone, until the app can have noticed (e.g. a refresh cool-down). */
  recovered?(app: DrivenApp): Promise<void>;
  /** What the answer after recovery must say beyond echoing the user's text. */
  answerSays?: RegExp;
}

const cases: FaultCase[] = [
  {
    name: "backend down",
    by: "typing",
    inject: () => backend!.set({ kind: "down" }),
    clear: () => backend!.set({ kind: "pass" }),
    // WebKit's text for a refused connection.
    error: /TypeError: Could not connect to the server|TypeError: Load failed/,
    failsWithinMs: 30_000,
  },
  {
    name: "backend answering 500 with a body that is not JSON",
    by: "typing",
    inject: () => backend!.set({ kind: "status500" }, "/api/respond/"),
    clear: () => backend!.set({ kind: "pass" }),
    error: /respond failed: 500/,
    failsWithinMs: 30_000,
  },
  {
    name: "backend answering garbage JSON",
    by: "typing",
    inject: () => backend!.set({ kind: "garbage" }, "/api/respond/"),
    clear: () => backend!.set({ kind: "pass" }),
    error: /SyntaxError/,
    failsWithinMs: 30_000,
  },
  {
    name: "backend answering after the time limit",
    by: "typing",
    inject: async (app) => {
      await app.exec(`window.__selkaTimeLimits.set({ answerMs: ${LATE_LIMIT_MS} }); return null;`);
      await backend!.set({ kind: "late", ms: LATE_LIMIT_MS + LATE_BY_MS }, "/api/respond/");
    },
    clear: async (app) => {
      await backend!.set({ kind: "pass" });
      await app.exec(`window.__selkaTimeLimits.set({ answerMs: ${ANSWER_LIMIT_MS} }); return null;`);
    },
    error: new RegExp(`POST /api/respond/manual timed out after ${LATE_LIMIT_MS} ms`),
    failsWithinMs: LATE_LIMIT_MS + 20_000,
  },
  {
    name: "screen capture refused by the X server",
    by: "typing",
    // The app's window keeps its connection; every capture opens a new one, which is refused.
    inject: async () => display!.refuseNewClients(),
    clear: async () => display!.admitNewClients(),
    error: /cannot open X display/,
    failsWithinMs: 30_000,
    // The send after recovery carries a picture again: the local stack describes it.
    answerSays: /画面は\d+×\d+で/,
  },
  {
    name: "streaming socket closed mid-utterance",
    by: "speaking",
    // Cut once the first audio frames went out: the utterance is still being spoken.
    inject: () => backend!.set({ kind: "cutSocket", afterBytes: 16_000 }, "/api/transcribe/stream"),
    clear: () => backend!.set({ kind: "pass" }),
    error:
      /\[voice\] streaming transcribe failed, falling back to batch.*stream (closed unexpectedly|connection error)/,
    failsWithinMs: 60_000,
  },
  {
    name: "auth service down while the token needs a refresh",
    by: "typing",
    inject: async () => {
      await auth!.set({ kind: "down" });
      // The access token the app holds runs out.
      await new Promise((r) => setTimeout(r, (TOKEN_LIFETIME_S + 2) * 1000));
    },
    clear: () => auth!.set({ kind: "pass" }),
    error: /AuthRetryableFetchError|Could not connect to the server|Load failed/,
    failsWithinMs: 30_000,
    // The auth client waits out a short cool-down after a failed refresh before it asks again;
    // its own refresh then goes through.
    recovered: async () => {
      const before = auth!.seen.length;
      await waitUntil(
        () => auth!.seen.slice(before).some((r) => r.path.includes("grant_type=refresh_token") && r.fault === "pass"),
        120_000,
        "a refresh after the auth service is back",
      );
    },
  },
];

// Without a pause inside: the detector would cut a phrase with one into two utterances.
const PHRASES = ["今日の天気を教えてください", "明日の予定を教えてください"];

/** Speaks into the microphone and waits for the utterance to become one user message. */
async function speak(app: DrivenApp, phrase: string): Promise<string> {
  await app.waitFor(LISTENING, 30_000);
  // Nothing the avatar says may overlap the user's words.
  await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 60_000);
  const before = (await app.exec<string[]>(`return ${USER_TEXTS};`)).length;
  const logFrom = app.output.lines.length;
  audio!.say(speech(phrase));
  try {
    await app.waitFor(`${USER_TEXTS}.length > ${before}`, 60_000);
    await app.waitFor(`${LISTENING} && window.__selkaStores.voice.getState().transcribingCount === 0`, 60_000);
  } catch (error) {
    const lines = app.output.lines.slice(logFrom).filter((l) => /\[(voice|chat|timing|audio)/.test(l));
    const state = await app.exec(`const v = window.__selkaStores.voice.getState();
      return { voice: { ...v }, detector: window.__selkaVoice.detector,
               talking: window.__selkaStores.avatarSpeech.getState().talkingCount,
               contexts: window.__selkaAudioContexts?.live() };`);
    throw new Error(
      `${String(error)}\nthe app said:\n${lines.join("\n")}\nstate: ${JSON.stringify(state)}\n` +
        `requests: ${JSON.stringify(backend!.seen.slice(-6))}`,
      { cause: error },
    );
  }
  const texts = (await app.exec<string[]>(`return ${USER_TEXTS};`)).slice(before);
  expect(texts).toHaveLength(1);
  expect(SCRIPT).toContain(texts[0]);
  return texts[0]!;
}

describe("faults on the backend, the auth service, the capture and the streaming socket", () => {
  let env: AppEnv | undefined;
  let app: DrivenApp | undefined;
  beforeAll(async () => {
    display = await PrivateDisplay.start();
    audio = await VirtualAudio.start();
    env = freshEnv({ ...audio.env, ...display.env });
    app = await signedInApp(env);
    // The answers are not spoken: their speech is not under test here, and the microphone stays
    // shut while the avatar talks, which held each utterance for the ~30 s of the previous answer.
    await app.exec(`
      const settings = window.__selkaStores.settings.getState();
      if (!settings.isMuted) settings.toggleMuted();
      return null;`);
    await app.waitFor(`window.__selkaStores.settings.getState().isMuted === true`);
    await app.waitFor(`window.__selkaVoice.detector !== null`, 120_000);
  }, 240_000);
  afterAll(async () => {
    display?.admitNewClients();
    await backend?.set({ kind: "pass" });
    await auth?.set({ kind: "pass" });
    await stopAll({ driven: app, env });
    await audio?.stop();
    await display?.stop();
  });

  it.each(cases)(
    "$name: no crash, the failure, never stuck, and the next request succeeds",
    async (c) => {
      const driven = app!;
      await driven.waitFor(`window.__selkaStores.conversation.getState().sendStatus !== "sending"`, 60_000);
      const logFrom = driven.output.lines.length;
      const requestsFrom = backend!.seen.length;
      let text = `故障: ${c.name}`;
      await c.inject(driven);
      try {
        if (c.by === "typing") {
          await send(driven, text);
          await driven.waitFor(`window.__selkaStores.conversation.getState().sendStatus === "error"`, c.failsWithinMs);
          await driven.waitFor(`document.querySelector('.send-failed')?.textContent.includes('送れなかったみたい')`);
          await driven.output.waitFor((l) => l.includes("[chat] manual send failed"), 5_000);
          expect(driven.output.lines.slice(logFrom).join("\n")).toMatch(c.error);
          await expectAlive(driven, env!);
          // A late answer arriving now changes nothing: the send has already failed.
          if (c.name.includes("time limit")) await new Promise((r) => setTimeout(r, LATE_BY_MS + 2_000));
          expect(await sendStatus(driven)).toBe("error");
          expect((await messages(driven)).at(-1)).toEqual({ role: "user", text });
        } else {
          // The stream is lost, the batch upload of the same utterance takes over, and the
          // utterance is answered.
          text = await speak(driven, PHRASES[0]!);
          await driven.waitFor(
            `window.__selkaStores.conversation.getState().sendStatus !== "sending"`,
            c.failsWithinMs,
          );
          expect(driven.output.lines.slice(logFrom).join("\n")).toMatch(c.error);
          const requests = backend!.seen.slice(requestsFrom);
          expect(requests.some((r) => r.method === "UPGRADE" && r.fault === "cutSocket")).toBe(true);
          expect(requests.some((r) => r.method === "POST" && r.path === "/api/transcribe")).toBe(true);
          expect(await sendStatus(driven)).toBe("done");
          await driven.waitFor(LISTENING, 30_000);
          await expectAlive(driven, env!);
        }
      } finally {
        await c.clear(driven);
      }
      await c.recovered?.(driven);
      const recoveryFrom = backend!.seen.length;
      if (c.by === "typing") {
        await retry(driven);
      } else {
        // The socket works again: the next utterance is transcribed by the stream alone.
        text = await speak(driven, PHRASES[1]!);
        const after = backend!.seen.slice(recoveryFrom);
        expect(after.some((r) => r.method === "UPGRADE" && r.fault === "pass")).toBe(true);
        expect(after.some((r) => r.method === "POST" && r.path === "/api/transcribe")).toBe(false);
      }
      await driven.waitFor(`window.__selkaStores.conversation.getState().sendStatus === "done"`, 60_000);
      const last = (await messages(driven)).at(-1)!;
      expect(last.role).toBe("assistant");
      expect(last.text).toContain(`「${text}」`);
      if (c.answerSays) expect(last.text).toMatch(c.answerSays);
      await expectAlive(driven, env!);
    },
    240_000,
  );
});

describe("the keyring locked mid-run", () => {
  let env: AppEnv | undefined;
  let app: DrivenApp | undefined;
  let bus: ChildProcess | undefined;
  afterAll(async () => {
    await stopAll({ driven: app, env });
    stopPrivateBus();
  });

  let busAddress = "";
  function keyringProcesses(): number[] {
    const out: number[] = [];
    let list: string;
    try {
      list = execFileSync("pgrep", ["-f", "gnome-keyring-daemon|gcr-prompter"], { encoding: "utf8" });
    } catch {
      return out;
    }
    for (const pid of list.split("\n").filter(Boolean).map(Number)) {
      try {
        if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`DBUS_SESSION_BUS_ADDRESS=${busAddress}`))
          out.push(pid);
      } catch {
        // gone
      }
    }
    return out;
  }
  function stopPrivateBus() {
    if (!bus?.pid) return;
    for (const pid of keyringProcesses()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    bus.kill();
  }
  async function startPrivateBus(vars: NodeJS.ProcessEnv): Promise<string> {
    bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      env: vars,
      stdio: ["ignore", "pipe", "ignore"],
    });
    return new Promise((res, rej) => {
      let text = "";
      bus!.stdout!.on("data", (c: Buffer) => {
        text += c.toString();
        if (text.includes("\n")) res(text.split("\n")[0]!.trim());
      });
      bus!.on("exit", () => rej(new Error("dbus-daemon ended")));
    });
  }
  const sh = (script: string, vars: NodeJS.ProcessEnv, input = "") =>
    execFileSync("bash", ["-c", script], { env: vars, input, encoding: "utf8" });

  it("keeps the session: sends and token refreshes go on, and the session file stays whole and sealed", async () => {
    env = freshEnv();
    busAddress = await startPrivateBus(env.env);
    const e: NodeJS.ProcessEnv = { ...env.env, DBUS_SESSION_BUS_ADDRESS: busAddress };
    delete e.GNOME_KEYRING_CONTROL;
    delete e.SSH_AUTH_SOCK;
    sh(`eval "$(gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"`, e, "selka-test");
    sh(`eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"`, e);
    env.env = e;
    app = await signedInApp(env);
    const file = join(e.HOME!, ".local/share/dev.selkarezi.companion/supabase-auth.json");
    await waitUntil(() => existsSync(file), 10_000, "the session file");

    sh(
      `gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
          --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']"`,
      e,
    );
    const listed = sh(`secret-tool search --all service dev.selkarezi.companion 2>/dev/null`, e);
    expect(listed).toContain("auth-storage-key");
    expect(listed).not.toContain("secret = ");

    // The token runs out and is refreshed: the new session is written with the key the app holds.
    const written = statSync(file).mtimeMs;
    await new Promise((r) => setTimeout(r, (TOKEN_LIFETIME_S + 2) * 1000));
    await send(app, "鍵をかけたあと");
    await app.waitFor(`window.__selkaStores.conversation.getState().sendStatus === "done"`, 60_000);
    await waitUntil(() => statSync(file).mtimeMs > written, 30_000, "the refreshed session on disk");
    const stored = JSON.parse(readFileSync(file, "utf8")) as Record<string, { encrypted: boolean; value: string }>;
    const entries = Object.values(stored);
    expect(entries.length).toBeGreaterThan(0);
    expect(entries.every((entry) => entry.encrypted)).toBe(true);
    expect(readFileSync(file, "utf8")).not.toContain("access_token");
    expect(app.output.lines.join("\n")).not.toContain("[auth-storage]");
    await expectAlive(app, env);
  }, 240_000);
});
