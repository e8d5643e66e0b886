// A long run of the real app signed in against the local stack, the way a user leaves it on:
// proactive comments every 15 s on a screen that keeps changing, spoken answers, hands-free voice
// fed a spoken question now and then, the avatar drawn. Every sample records PSS, open descriptors
// and threads of each app process, the page's live AudioContexts and the app's PulseAudio streams;
// the end prints growth after the warm-up and writes a table and a PNG plot of the curves.
//
//   scripts/test-session.sh -- npx vitest run --config bench/soak/vitest.config.ts
//   SOAK_MINUTES=480 ... for a working day; SOAK_SAMPLE_SECONDS, SOAK_WARMUP_MINUTES,
//   SOAK_SPEECH_SECONDS and SOAK_OUT (default bench/results/soak) change the rest.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, it } from "vitest";
import { appPids, repoRoot, windowsOf, withTimeout, x11 } from "../../tests/support/app";
import { speech, VirtualAudio } from "../../tests/support/audio";
import type { DrivenApp } from "../../tests/support/driver";
import { E2E } from "../../tests/support/fixture";
import {
  plot,
  ProcessNames,
  pulseStreams,
  report,
  sampleProcesses,
  summarise,
  writeTable,
  type Sample,
} from "./measure";

const MINUTES = Number(process.env.SOAK_MINUTES ?? 30);
const SAMPLE_SECONDS = Number(process.env.SOAK_SAMPLE_SECONDS ?? 60);
const WARMUP_MINUTES = Number(process.env.SOAK_WARMUP_MINUTES ?? Math.min(10, MINUTES / 3));
const SPEECH_SECONDS = Number(process.env.SOAK_SPEECH_SECONDS ?? 90);
const OUT = process.env.SOAK_OUT ?? join(repoRoot, "bench", "results", "soak");
const PHRASES = ["今日の天気を教えて", "明日の予定はありますか", "少し休憩しましょう"];
// Seven colours, changed every 5 s: two captures 15 s apart always see different ones, so the
// backend always has something new to comment on.
const COLOURS = ["red", "white", "blue", "black", "yellow", "green", "magenta"];
const COLOUR_MS = 5_000;

for (const [name, value] of Object.entries({ MINUTES, SAMPLE_SECONDS, WARMUP_MINUTES, SPEECH_SECONDS }))
  if (!Number.isFinite(value) || value <= 0) throw new Error(`SOAK_${name} must be a positive number`);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const e2e = new E2E();
let app: DrivenApp | undefined;
let backdrop: ChildProcess | undefined;
let stopWork = () => {};
e2e.beforeAppStops(() => {
  stopWork();
  backdrop?.kill();
});
afterAll(() => e2e.stop());

/** A window beside the app whose colour changes every few seconds. */
function changeScreenForever(): () => void {
  let i = 0;
  const next = () => {
    const old = backdrop;
    backdrop = spawn("xmessage", ["-geometry", "880x1000+1010+30", "-bg", COLOURS[i % COLOURS.length]!, " "], {
      stdio: "ignore",
    });
    i += 1;
    // The old one goes once the new one covers it, so the screen never shows the bare root between.
    if (old) setTimeout(() => old.kill(), 500);
  };
  next();
  const timer = setInterval(next, COLOUR_MS);
  return () => clearInterval(timer);
}

/** Counts what the app said: proactive comments and answers, seen on every conversation change. */
const COUNT_ANSWERS = `
  window.__soak = { proactive: 0, answers: 0, userMessages: 0 };
  let lastId = null;
  window.__selkaStores.conversation.subscribe((s) => {
    const m = s.messages.at(-1);
    if (!m || m.id === lastId) return;
    lastId = m.id;
    if (m.role === "user") window.__soak.userMessages += 1;
    else if (m.kind === "proactive") window.__soak.proactive += 1;
    else window.__soak.answers += 1;
  });
  return null;`;

interface PageState {
  contexts: number | null;
  created: number | null;
  proactive: number;
  answers: number;
  userMessages: number;
  avatarFrames: number;
  voice: string | undefined;
}

async function pageState(driven: DrivenApp): Promise<PageState | null> {
  try {
    return await withTimeout(
      driven.exec<PageState>(`
        const c = window.__selkaAudioContexts;
        return { contexts: c ? c.live() : null, created: c ? c.created : null, ...window.__soak,
                 avatarFrames: window.__selkaAvatar.stats.frames,
                 voice: document.querySelector("button.voice-toggle")?.dataset.status };`),
      30_000,
      "the page's counters",
    );
  } catch (error) {
    console.log(`  page did not answer: ${String(error)}`);
    return null;
  }
}

it("soak", { timeout: (MINUTES * 60 + 600) * 1000 }, async () => {
  const audio = await VirtualAudio.start();
  e2e.afterAppStops(() => audio.stop());
  mkdirSync(OUT, { recursive: true });
  const scriptFile = join(OUT, "script.json");
  writeFileSync(scriptFile, JSON.stringify(PHRASES));
  app = await e2e.signedIn({
    stackArgs: ["--recognizer", "scripted", "--script-file", scriptFile],
    env: audio.env,
  });
  const driven = app;
  const hostPid = appPids(e2e.home)[0];
  if (hostPid === undefined) throw new Error("the app's process is not found");
  x11("xdotool", ["windowmove", windowsOf(hostPid)[0]!, "0", "0"]);

  // Proactive comments on, answers spoken, voice capture on, the avatar drawn.
  const settings = await driven.exec<{ proactiveEnabled: boolean; isMuted: boolean; voiceVolume: number }>(
    `const { proactiveEnabled, isMuted, voiceVolume } = window.__selkaStores.settings.getState();
     return { proactiveEnabled, isMuted, voiceVolume };`,
  );
  if (!settings.proactiveEnabled || settings.isMuted || settings.voiceVolume <= 0)
    throw new Error(`the soak needs proactive comments and spoken answers on: ${JSON.stringify(settings)}`);
  await driven.waitFor(`window.__selkaVoice.detector !== null`, 120_000);
  await driven.waitFor(`window.__selkaAvatar.inspect().model && window.__selkaAvatar.stats.frames > 10`, 120_000);
  await driven.exec(COUNT_ANSWERS);

  const clips = PHRASES.map((p) => speech(p));
  const stopScreen = changeScreenForever();
  let spoken = 0;
  const speechTimer = setInterval(() => {
    if (audio.speaking) return;
    audio.say(clips[spoken % clips.length]!);
    spoken += 1;
  }, SPEECH_SECONDS * 1000);
  stopWork = () => {
    stopScreen();
    clearInterval(speechTimer);
  };

  const names = new ProcessNames();
  const samples: Sample[] = [];
  let last: PageState | null = null;
  const started = Date.now();
  console.log(
    `\nsoak: ${MINUTES} min, a sample every ${SAMPLE_SECONDS} s, warm-up ${WARMUP_MINUTES} min, ` +
      `a spoken question every ${SPEECH_SECONDS} s`,
  );
  for (let n = 0; ; n += 1) {
    const due = started + n * SAMPLE_SECONDS * 1000;
    if (due > started + MINUTES * 60_000 + 1000) break;
    await sleep(Math.max(0, due - Date.now()));
    if (appPids(e2e.home)[0] !== hostPid) throw new Error("the app's process went away during the soak");
    const page = await pageState(driven);
    if (page) last = page;
    const sample: Sample = {
      minute: (Date.now() - started) / 60_000,
      processes: sampleProcesses(hostPid, names),
      audioContexts: page?.contexts ?? null,
      ...pulseStreams(audio.env),
    };
    samples.push(sample);
    console.log(
      `  ${sample.minute.toFixed(1).padStart(6)} min  ` +
        sample.processes
          .map(
            (p) =>
              `${p.name} ${(p.pssKiB / 1024).toFixed(1)}/${(p.ussKiB / 1024).toFixed(1)}/${(p.anonKiB / 1024).toFixed(1)} MiB/${p.fds} fd/${p.threads} thr`,
          )
          .join(", ") +
        `; contexts ${sample.audioContexts ?? "?"} (made ${page?.created ?? "?"}), streams ${sample.sinkInputs}+${sample.sourceOutputs}` +
        `; said ${page?.proactive ?? "?"} proactive, ${page?.answers ?? "?"} answers to ${page?.userMessages ?? "?"}; voice ${page?.voice ?? "?"}`,
    );
  }
  stopWork();

  const summary = summarise(samples, WARMUP_MINUTES);
  const table = join(OUT, "soak.tsv");
  const png = join(OUT, "soak.png");
  const columns = writeTable(samples, table);
  const title = `Soak: ${MINUTES} min of the app signed in, proactive every 15 s, voice and avatar on`;
  plot(table, columns, png, title, WARMUP_MINUTES);
  const activity =
    `  the app said ${last?.proactive ?? 0} proactive comments and ${last?.answers ?? 0} answers to ` +
    `${last?.userMessages ?? 0} messages; ${spoken} spoken questions went into the microphone; ` +
    `${last?.created ?? "?"} AudioContexts were made in all; the avatar drew ${last?.avatarFrames ?? 0} frames`;
  const text = `${report(summary, `soak figures (${MINUTES} min, ${samples.length} samples)`)}\n${activity}\n  table ${table}\n  plot  ${png}\n`;
  writeFileSync(join(OUT, "soak.txt"), text);
  console.log(`\n${text}`);

  // A run in which the app did not do what a user's day does measured nothing.
  if (!last || last.proactive === 0) throw new Error("no proactive comment was made during the soak");
  if (MINUTES * 60 >= 2 * SPEECH_SECONDS && last.answers === 0) throw new Error("no spoken question was answered");
});
