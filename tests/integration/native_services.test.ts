// The host's native services reached through the bridge in the running app: screen capture,
// the encrypted auth storage (with the key in the session's real gnome-keyring) and window modes.
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { appPids, waitUntil, windowsOf, x11 } from "../support/app";
import { it, sharedE2E } from "../support/fixture";

/** Width and height from a JPEG's start-of-frame segment. */
function jpegSize(bytes: Buffer): [number, number] {
  let i = 2;
  while (i < bytes.length) {
    const marker = bytes[i + 1]!;
    const len = bytes.readUInt16BE(i + 2);
    if (marker === 0xc0 || marker === 0xc1 || marker === 0xc2) {
      return [bytes.readUInt16BE(i + 7), bytes.readUInt16BE(i + 5)];
    }
    i += 2 + len;
  }
  throw new Error("no frame header");
}

describe("screen capture through the bridge", () => {
  // Both tests only capture: one app serves them.
  const shared = sharedE2E((e2e) => e2e.start());

  it("frames() answers one JPEG; with only the app on screen it is the whole display", async () => {
    const driven = shared.driven!;
    const res = await driven.execAsync<{ n: number; mime: string; at: string; b64: string }>(`
      const frames = await window.pavoChatCapture.frames();
      let s = ""; for (const b of frames[0].imageBytes) s += String.fromCharCode(b);
      return { n: frames.length, mime: frames[0].mimeType, at: frames[0].capturedAt, b64: btoa(s) };`);
    expect(res.n).toBe(1);
    expect(res.mime).toBe("image/jpeg");
    expect(res.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const jpeg = Buffer.from(res.b64, "base64");
    expect(jpeg.subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
    expect(jpegSize(jpeg)).toEqual([1920, 1080]);
  });

  it("several captures may run at once", async () => {
    const driven = shared.driven!;
    const n = await driven.execAsync<number>(`
      const all = await Promise.all([1, 2, 3].map(() => window.pavoChatCapture.frames()));
      return all.filter((f) => f.length === 1 && f[0].imageBytes.length > 1000).length;`);
    expect(n).toBe(3);
  });
});

describe("screen capture behind the compact window", () => {
  it("shows the window behind the app's own pixels, even one that does not name its process", async ({ e2e }) => {
    const driven = await e2e.start();
    await driven.execAsync(`await window.pavoChatWindow.setWipeMode(true);`);
    const pid = appPids(e2e.home)[0]!;
    await waitUntil(() => windowsOf(pid).length === 1, 10_000, "the window");

    // An Xt program (it sets no _NET_WM_PID) filling most of the screen in a known colour, in
    // front of everything but the compact window, which stays on top.
    const other = spawn("xmessage", ["-bg", "#20c040", "-fg", "#20c040", "-geometry", "1880x1020+0+0", "x"], {
      env: e2e.environment().env,
      stdio: "ignore",
    });
    e2e.beforeAppStops(() => other.kill("SIGKILL"));
    let id = "";
    await waitUntil(
      () => {
        try {
          id = x11("xdotool", ["search", "--onlyvisible", "--class", "Xmessage"]).split("\n").filter(Boolean)[0] ?? "";
        } catch {
          id = "";
        }
        return id !== "";
      },
      10_000,
      "the other window",
    );
    await new Promise((r) => setTimeout(r, 500));
    const info = x11("xwininfo", ["-id", id]);
    const num = (re: RegExp) => Number(re.exec(info)![1]);
    const extents = /= (\d+), (\d+), (\d+), (\d+)/
      .exec(x11("xprop", ["-id", id, "_NET_FRAME_EXTENTS"]))!
      .slice(1)
      .map(Number);
    const frameX = num(/Absolute upper-left X:\s+(-?\d+)/) - extents[0]!;
    const frameY = num(/Absolute upper-left Y:\s+(-?\d+)/) - extents[2]!;
    // The compact window may be between maps while the other window comes up.
    await waitUntil(() => windowsOf(pid).length === 1, 10_000, "the compact window");
    const wipe = x11("xwininfo", ["-id", windowsOf(pid)[0]!]);
    const wx = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(wipe)![1]);
    const wy = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(wipe)![1]);

    // The frame is the other window; where the compact window lies over it, its own green.
    // (Inside the compact window, and just outside it; clear of the other window's widget borders.)
    const points = [
      [10, 10],
      [160, 132],
      [250, 200],
      [-30, 100],
      [160, -30],
    ].map(([dx, dy]) => [wx + dx! - frameX, wy + dy! - frameY]);
    const res = await driven.execAsync<{ w: number; h: number; px: number[][] }>(
      `
      const frames = await window.pavoChatCapture.frames();
      const bitmap = await createImageBitmap(new Blob([frames[0].imageBytes], { type: "image/jpeg" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext("2d");
      ctx.drawImage(bitmap, 0, 0);
      return { w: bitmap.width, h: bitmap.height,
               px: a[0].map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))) };`,
      points,
    );
    expect([res.w, res.h]).toEqual([
      num(/Width: (\d+)/) + extents[0]! + extents[1]!,
      num(/Height: (\d+)/) + extents[2]! + extents[3]!,
    ]);
    const near = (px: number[]) =>
      Math.abs(px[0]! - 0x20) < 16 && Math.abs(px[1]! - 0xc0) < 16 && Math.abs(px[2]! - 0x40) < 16;
    expect(res.px.map(near), JSON.stringify(res.px)).toEqual(res.px.map(() => true));
  });
});

describe("encrypted auth storage through the bridge", () => {
  it("keeps entries encrypted in the session file and reads them back after a restart", async ({ e2e }) => {
    let driven = await e2e.start();
    const key = "sb-integration-test-entry"; // not the auth client's own key, which it manages itself
    const value = JSON.stringify({ access_token: "a".repeat(800), refresh_token: "r" });
    await driven.execAsync(`await window.pavoChatAuthStorage.setItem(a[0], a[1]);`, key, value);
    expect(await driven.execAsync(`return await window.pavoChatAuthStorage.getItem(a[0]);`, key)).toBe(value);
    const refused = await driven.execAsync(`
      try { await window.pavoChatAuthStorage.setItem("no-prefix", "x"); return "accepted"; }
      catch (e) { return String(e); }`);
    expect(refused).toBe("Invalid Supabase auth storage key.");

    const file = join(e2e.home, ".local/share/dev.selkarezi.companion/supabase-auth.json");
    expect(existsSync(file)).toBe(true);
    const stored = JSON.parse(readFileSync(file, "utf8"));
    expect(stored[key].encrypted).toBe(true);
    expect(stored[key].value).not.toContain("access_token");
    expect(Buffer.from(stored[key].value, "base64")).toHaveLength(Buffer.byteLength(value) + 28);

    driven = await e2e.restart();
    expect(await driven.execAsync(`return await window.pavoChatAuthStorage.getItem(a[0]);`, key)).toBe(value);
    await driven.execAsync(`await window.pavoChatAuthStorage.removeItem(a[0]);`, key);
    expect(await driven.execAsync(`return await window.pavoChatAuthStorage.getItem(a[0]);`, key)).toBeNull();
  });
});

describe("window modes through the bridge", () => {
  async function geometry(pid: number) {
    // Switching modes can leave the window between maps for a moment.
    await waitUntil(() => windowsOf(pid).length === 1, 10_000, "the window");
    const id = windowsOf(pid)[0]!;
    const info = x11("xwininfo", ["-id", id]);
    const num = (re: RegExp) => Number(re.exec(info)![1]);
    const props = x11("xprop", ["-id", id, "_NET_WM_STATE", "_NET_FRAME_EXTENTS", "_NET_WM_DESKTOP"]);
    return {
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width: (\d+)/),
      height: num(/Height: (\d+)/),
      above: props.includes("_NET_WM_STATE_ABOVE"),
      // Window managers mark "on every desktop" either way.
      sticky: props.includes("_NET_WM_STATE_STICKY") || props.includes("_NET_WM_DESKTOP(CARDINAL) = 4294967295"),
      frame: /_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/.exec(props)?.slice(1).map(Number) ?? [],
    };
  }

  it("enters the compact overlay at the bottom-right corner and comes back framed where it was", async ({ e2e }) => {
    const driven = await e2e.start();
    const pid = appPids(e2e.home)[0]!;
    await waitUntil(() => windowsOf(pid).length === 1, 10_000, "the window");
    const before = await geometry(pid);
    expect([before.width, before.height]).toEqual([960, 600]);

    await driven.execAsync(`await window.pavoChatWindow.setWipeMode(true);`);
    const wipe = await geometry(pid);
    expect([wipe.width, wipe.height]).toEqual([320, 264]);
    expect([wipe.x, wipe.y]).toEqual([1576, 720]); // no frame: the content is the outer corner
    expect(wipe.above).toBe(true);
    // The window manager applies "every desktop" asynchronously.
    await waitUntil(async () => (await geometry(pid)).sticky, 3_000, "the window to be on every desktop");
    expect(wipe.frame).toEqual([0, 0, 0, 0]);

    await driven.execAsync(`await window.pavoChatWindow.setWipeMode(false);`);
    const after = await geometry(pid);
    expect(after).toEqual(before);
    expect(after.above).toBe(false);
    expect(after.frame.some((v) => v > 0)).toBe(true);
  });
});
