// Records both inputs of the running echo canceller while the app answers aloud, answer after
// answer, with its own voice in the microphone 6 dB down: to ECHO_RECORDING (microphone.f32 and
// reference.f32, 32-bit floats at the rate in rate.txt) for replay.e2e-bench.ts. Runs only when
// ECHO_RECORDING is set.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, it } from "vitest";
import { startVoiceRoom, stopVoiceRoom } from "./voiceRoom";

const OUT = process.env.ECHO_RECORDING ?? "";
const SECONDS = Number(process.env.RECORD_SECONDS ?? 45);
afterAll(stopVoiceRoom);

it.skipIf(!OUT)(
  "records the canceller's inputs",
  async () => {
    const { audio, app } = await startVoiceRoom(["こんにちは"]);
    audio.setEcho(0.5);
    mkdirSync(OUT, { recursive: true });
    const ask = async () => {
      await app.exec(`window.__talk = false; return null;`);
      await app.type("textarea.text-field-full", `長い答えをお願いします、今日の予定を教えて\uE007`);
      await app.waitFor(`window.__talk`, 60_000);
    };
    await app.exec(
      `window.__selkaStores.avatarSpeech.subscribe((s) => { if (s.talkingCount > 0) window.__talk = true; }); return null;`,
    );
    {
      await ask();
      await app.exec(
        `window.__rec = null; window.__selkaVoice.recordEcho(${SECONDS}).then((r) => { window.__rec = r; }); return null;`,
      );
      // Answers back to back for the whole recording.
      const until = Date.now() + SECONDS * 1000 + 2000;
      while (Date.now() < until) {
        if (!(await app.exec<boolean>(`return window.__selkaStores.avatarSpeech.getState().talkingCount > 0;`)))
          await ask();
        await new Promise((r) => setTimeout(r, 200));
      }
      await app.waitFor(`window.__rec !== null`, 30_000);
      const r = await app.exec<{ microphone: string; reference: string; rate: number }>(`return window.__rec;`);
      writeFileSync(join(OUT, "microphone.f32"), Buffer.from(r.microphone, "base64"));
      writeFileSync(join(OUT, "reference.f32"), Buffer.from(r.reference, "base64"));
      writeFileSync(join(OUT, "rate.txt"), String(r.rate));
      // The running canceller's own figures, to hold against the replay's.
      const state = await app.exec<unknown>(
        `return { last: window.__selkaVoice.echo.last, running: window.__selkaVoice.echo.running };`,
      );
      writeFileSync(join(OUT, "state.json"), JSON.stringify(state, null, 1));
      console.log("running canceller:", JSON.stringify(state));
      await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 120_000);
    }
  },
  600_000,
);
