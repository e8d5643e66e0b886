// Privacy the user can see and steer, in the real app on Xvfb against the local stack: a program
// kept out of pictures is blacked out before the picture leaves the host, the settings show the
// very picture that was sent, the eye lights on every look, and an unprompted look is not taken
// while the program is in front.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { waitUntil, x11 } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { it, type E2E } from "../support/fixture";

// The program to keep out: an xmessage whose instance name is "secretpad", painted a magenta
// that nothing else on the test screen shows.
const SECRET = "secretpad";

async function showSecretWindow(e2e: E2E) {
  const appEnv = e2e.environment();
  const secret = spawn(
    "xmessage",
    ["-name", SECRET, "-bg", "#ff00ff", "-fg", "#ff00ff", "-geometry", "900x600+80+60", "秘密 secret 0123456789"],
    { env: appEnv.env, stdio: "ignore" },
  );
  e2e.beforeAppStops(() => secret.kill("SIGKILL"));
  await waitUntil(
    () => {
      try {
        return x11("xdotool", ["search", "--onlyvisible", "--classname", SECRET], appEnv.env).trim() !== "";
      } catch {
        return false;
      }
    },
    10_000,
    "the secret window",
  );
  // Let it paint.
  await new Promise((r) => setTimeout(r, 700));
  return secret;
}

/** Adds a program through the settings field, as a user would, and goes back Home. */
async function keepOut(app: DrivenApp, name: string) {
  await app.click("[role=tab][aria-label=Settings]");
  await app.waitFor(`document.querySelector('input[aria-label="見せないアプリを追加"]')`);
  await app.type('input[aria-label="見せないアプリを追加"]', `${name}\uE007`);
  await app.waitFor(
    `[...document.querySelectorAll('.excluded-app span')].some((s) => s.textContent === ${JSON.stringify(name)})`,
    10_000,
  );
  await app.click("[role=tab][aria-label=Home]");
}

// Page-side helpers: decode JPEG bytes and count the secret's magenta and near-black pixels.
const PIXELS = `
  // Counts the pixels of JPEG bytes, or of an image element as the page shows it.
  window.__countPixels = async (source) => {
    const bitmap = await createImageBitmap(
      source instanceof HTMLImageElement ? source : new Blob([source], { type: "image/jpeg" }),
    );
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let magenta = 0, black = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (r > 180 && g < 90 && b > 180) magenta++;
      if (r < 16 && g < 16 && b < 16) black++;
    }
    return { width: bitmap.width, height: bitmap.height, magenta, black };
  };
  window.__b64 = (bytes) => { let s = ""; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };`;

// Records the header eye's accessible name each time it lights, from now on.
const RECORD_EYE = `
  window.__eye = [];
  new MutationObserver(() => {
    const eye = document.querySelector(".app-header .look-sign");
    if (eye && eye.dataset.lit === "true") window.__eye.push(eye.getAttribute("aria-label"));
  }).observe(document.body, { subtree: true, attributes: true, childList: true });`;

interface Counted {
  width: number;
  height: number;
  magenta: number;
  black: number;
}

/** The host's data folder file that holds the list, wherever under HOME the app keeps it. */
function findListFile(home: string): string | undefined {
  const walk = (dir: string, depth: number): string | undefined => {
    if (depth > 6) return undefined;
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (name === "excluded-apps.json") return path;
      if (statSync(path).isDirectory()) {
        const found = walk(path, depth + 1);
        if (found) return found;
      }
    }
    return undefined;
  };
  return walk(home, 0);
}

describe("apps kept out of pictures", () => {
  it("blacks the program out of frames() and the sent picture, which the settings then show", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); ${PIXELS} return null;`);
    await showSecretWindow(e2e);

    // Before the program is kept out, the pictures show it: the test can see the colour.
    const before = await app.execAsync<Counted>(
      `const [f] = await window.pavoChatCapture.frames(); return window.__countPixels(f.imageBytes);`,
    );
    expect(before.magenta).toBeGreaterThan(100_000);

    await keepOut(app, SECRET);
    const file = findListFile(e2e.home);
    expect(file).toBeDefined();
    expect(JSON.parse(readFileSync(file!, "utf8"))).toEqual({ version: 1, apps: [SECRET] });
    expect(statSync(file!).mode & 0o777).toBe(0o600);

    const after = await app.execAsync<Counted>(
      `const [f] = await window.pavoChatCapture.frames(); return window.__countPixels(f.imageBytes);`,
    );
    // The program was in front, so the picture is the display around it, with its frame black.
    expect(after).toMatchObject({ width: 1920, height: 1080, magenta: 0 });
    expect(after.black).toBeGreaterThan(900 * 600 * 0.9);

    // A typed message still goes, with the window masked; the eye lights for it.
    await app.exec(`
      window.__sent = [];
      const original = window.fetch;
      window.fetch = async (input, init) => {
        if (String(input).includes("/api/respond/") && init && init.body instanceof FormData) {
          for (const part of init.body.getAll("screenImage")) {
            window.__sent.push(window.__b64(new Uint8Array(await part.arrayBuffer())));
          }
        }
        return original(input, init);
      };
      ${RECORD_EYE}
      return null;`);
    await app.type("textarea.text-field-full", "見えてる？\uE007");
    await app.waitFor(
      `window.__selkaStores.conversation.getState().messages.some((m) => m.role === "assistant" && m.kind === "manual")`,
      30_000,
    );
    const eye = await app.exec<string[]>(`return window.__eye;`);
    expect(eye[0]).toBe("画面を見ました（メッセージのため）");
    const sent = await app.exec<string[]>(`return window.__sent;`);
    expect(sent).toHaveLength(1);

    // The settings show exactly the picture that was sent, and it holds none of the colour.
    await app.click("[role=tab][aria-label=Settings]");
    await app.waitFor(`document.querySelector('[aria-label="最後に見た画面"] img')`, 5_000);
    // The document's policy lets no script fetch the image back, so the view's pixels are read
    // from the element itself and its bytes from the record it is made from.
    const shown = await app.execAsync<{ b64: string; src: string; counted: Counted; caption: string }>(`
      const region = document.querySelector('[aria-label="最後に見た画面"]');
      const img = region.querySelector("img");
      await img.decode();
      const bytes = window.__selkaStores.privacy.getState().lastPicture.imageBytes;
      return { b64: window.__b64(bytes), src: img.src, counted: await window.__countPixels(img), caption: region.textContent };`);
    expect(shown.b64).toBe(sent[0]);
    expect(shown.src).toMatch(/^blob:/);
    expect(shown.counted).toMatchObject({ width: 1920, height: 1080, magenta: 0 });
    expect(shown.caption).toContain("メッセージのため");
  });

  it("takes no unprompted look while the program is in front, and lights the eye for the next one", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await keepOut(app, SECRET);
    const secret = await showSecretWindow(e2e);
    // The ticks come every 2 s from here on instead of every 15 s: the program is in front by now.
    await app.exec(`
      ${RECORD_EYE}
      window.__selkaProactive.setTickMs(2_000);
      return null;`);
    // The next tick is logged and sends nothing.
    await app.output.waitFor((line) => line.includes("[proactive] tick sent nothing") && line.includes(SECRET), 40_000);
    expect(await app.exec<number>(`return window.__selkaStores.privacy.getState().lookCount;`)).toBe(0);
    expect(await app.exec<string[]>(`return window.__eye;`)).toEqual([]);

    // With the program gone, the next tick looks, and the eye says so.
    secret.kill("SIGKILL");
    await app.waitFor(`window.__selkaStores.privacy.getState().lookCount > 0`, 40_000);
    await app.waitFor(`window.__eye.length > 0`, 5_000);
    expect(await app.exec<string[]>(`return window.__eye;`)).toContain("画面を見ました（自発発話のため）");
    expect(await app.exec<string>(`return window.__selkaStores.privacy.getState().lastPicture.kind;`)).toBe(
      "proactive",
    );
  });
});
