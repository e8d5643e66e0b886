// Captured frames reach the page as a binary body over the asset scheme. With a still window in
// front, every capture is the same picture, so the bytes of each path can be compared.
import { spawn } from "node:child_process";
import { describe, expect } from "vitest";
import { waitUntil, x11 } from "../support/app";
import { it } from "../support/fixture";

interface Fetched {
  status: number;
  type: string | null;
  cache: string | null;
  b64: string;
}

describe("captured frames as bytes", () => {
  it("deliver the bytes of the base64 answer, each URL once", async ({ e2e }) => {
    const driven = await e2e.start();
    const { env } = e2e.environment();
    // A still picture with some detail in front of the app.
    const other = spawn(
      "xmessage",
      ["-bg", "#3060a0", "-fg", "#f0e020", "-geometry", "900x600+40+40", "捕獲 frame 0123456789"],
      {
        env,
        stdio: "ignore",
      },
    );
    e2e.beforeAppStops(() => other.kill("SIGKILL"));
    await waitUntil(
      () => {
        try {
          return x11("xdotool", ["search", "--onlyvisible", "--class", "Xmessage"], env).trim() !== "";
        } catch {
          return false;
        }
      },
      10_000,
      "the other window",
    );
    await new Promise((r) => setTimeout(r, 500));

    const res = await driven.execAsync<{
      text: string;
      named: { url: string; mimeType: string }[];
      first: Fetched;
      again: Fetched;
      unknown: Fetched;
      bridge: string[];
    }>(`
      const b64 = (bytes) => { let s = ""; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
      const get = async (url) => {
        const r = await fetch(url, { cache: "no-store" });
        return { status: r.status, type: r.headers.get("Content-Type"), cache: r.headers.get("Cache-Control"),
                 b64: b64(new Uint8Array(await r.arrayBuffer())) };
      };
      const ipc = window.__SELKA_IPC__;
      const text = (await ipc.invoke("capture_frames"))[0].imageBase64;
      const named = await ipc.invoke("capture_frame_urls");
      const first = await get(named[0].url);
      const again = await get(named[0].url);
      const unknown = await get("selka://app/__frames/" + "0".repeat(32));
      const bridge = (await window.pavoChatCapture.frames()).map((f) => b64(f.imageBytes));
      return { text, named, first, again, unknown, bridge };`);

    expect(res.text.length).toBeGreaterThan(1000);
    expect(Buffer.from(res.text, "base64").subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
    expect(res.named).toHaveLength(1);
    expect(res.named[0]!.mimeType).toBe("image/jpeg");
    expect(res.named[0]!.url).toMatch(/^selka:\/\/app\/__frames\/[0-9a-f]{32}$/);
    expect(res.first).toEqual({ status: 200, type: "image/jpeg", cache: "no-store", b64: res.text });
    expect(res.again.status).toBe(404);
    expect(res.unknown.status).toBe(404);
    expect(res.bridge).toEqual([res.text]);
  });
});
