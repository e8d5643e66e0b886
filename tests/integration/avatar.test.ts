// The Live2D avatar and wipe mode in the real app under Xvfb with Mesa's software GL: every
// character renders, the drawing surface moves between areas without a reload, the mouth follows
// the speech, the compact overlay with its native menu, and no frames while minimised or covered.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { appPids, coverScreen, repoRoot, waitUntil, windowsOf, x11 } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { VirtualAudio } from "../support/audio";
import { it, type E2E } from "../support/fixture";

const artifacts = join(repoRoot, "tests", "artifacts");
mkdirSync(artifacts, { recursive: true });

const MODEL_PATHS = {
  haru: "./live2d/haru/haru_greeter_t05.model3.json",
  mao: "./live2d/mao/mao_pro.model3.json",
  chitose: "./live2d/chitose/chitose.model3.json",
} as const;

// haru is drawn smallest for how finely her textures are painted, so hers are halved twice.
const TEXTURE_WIDTHS_AT_HOME = { chitose: [1024], haru: [512, 512], mao: [1024] } as const;

function appWindow(e2e: E2E): string {
  const pid = appPids(e2e.home)[0]!;
  return windowsOf(pid)[0]!;
}

interface AvatarState {
  loadedPath: string | null;
  error: string | null;
  loads: number;
  frames: number;
  tickerRunning: boolean;
  canvasParent: string | null;
  scale: number;
  x: number;
  y: number;
  screen: { width: number; height: number };
  layout: { topPadding: number; scaleFactor: number };
}

const avatar = (app: DrivenApp) =>
  app.exec<AvatarState>(`
    const s = window.__selkaAvatar.inspect();
    const canvas = s.renderer?.view;
    const area = canvas?.closest("[data-testid=avatar-area]");
    return {
      loadedPath: s.loadedPath,
      error: window.__selkaStores.avatarError.getState().error,
      loads: window.__selkaAvatar.stats.modelLoads,
      frames: window.__selkaAvatar.stats.frames,
      tickerRunning: s.tickerRunning,
      canvasParent: area ? area.className : null,
      scale: s.model ? s.model.scale.x : 0,
      x: s.model ? s.model.position.x : 0,
      y: s.model ? s.model.position.y : 0,
      screen: s.renderer ? { width: s.renderer.screen.width, height: s.renderer.screen.height } : null,
      layout: s.layout,
    };`);

async function waitForModel(app: DrivenApp, path: string) {
  await app.waitFor(
    `window.__selkaAvatar.inspect().loadedPath === ${JSON.stringify(path)} && window.__selkaAvatar.inspect().model` +
      ` && window.__selkaAvatar.stats.frames > 0`,
    60_000,
  );
  // Let a few frames draw the model in full.
  const frames = (await avatar(app)).frames;
  await app.waitFor(`window.__selkaAvatar.stats.frames >= ${frames + 5}`, 30_000);
}

/** What each texture of the stage was uploaded as; null before its first upload. */
const textureSizes = (app: DrivenApp) =>
  app.exec<({ width: number; height: number; halvings: number } | null)[]>(
    `return window.__selkaAvatar.inspect().renderer.textureSizes();`,
  );

const opaqueShare = (app: DrivenApp) =>
  app.exec<number>(`return window.__selkaAvatar.inspect().renderer.opaqueShare();`);

describe("avatar view", () => {
  it("renders every character of the catalogue without reloading the page", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await app.exec(`window.__pageId = Math.random(); return null;`);
    const pageId = await app.exec<number>(`return window.__pageId;`);
    // The default character comes first, once the server settings have arrived.
    await waitForModel(app, MODEL_PATHS.chitose);
    for (const key of ["chitose", "haru", "mao"] as const) {
      await app.exec(`window.__selkaStores.settings.getState().setCharacterType(${JSON.stringify(key)}); return null;`);
      await waitForModel(app, MODEL_PATHS[key]);
      const state = await avatar(app);
      expect(state.error).toBeNull();
      expect(state.canvasParent).toBe("home-avatar");
      // The left half of the 960 × 600 window.
      expect(state.screen).toEqual({ width: 480, height: expect.any(Number) });
      const share = await opaqueShare(app);
      // A character fills a good part of its area, and never all of it: the background shows.
      expect(share, key).toBeGreaterThan(0.08);
      expect(share, key).toBeLessThan(0.95);
      // Every texture file is 2048 × 2048; drawn this size, each is uploaded with less detail.
      const textures = await textureSizes(app);
      expect(
        textures.map((t) => t?.width),
        key,
      ).toEqual(TEXTURE_WIDTHS_AT_HOME[key]);
      x11("import", ["-window", "root", join(artifacts, `avatar-${key}.png`)]);
    }
    expect((await avatar(app)).loads).toBe(3);
    expect(await app.exec<number>(`return window.__pageId;`)).toBe(pageId);
  });

  it("keeps no decoded copy of a drawn texture, and draws the character again after a lost context", async ({
    e2e,
  }) => {
    const app = await e2e.signedIn();
    await waitForModel(app, MODEL_PATHS.chitose);
    const images = `return window.__selkaAvatar.inspect().model.textures.map((t) => t.baseTexture.resource.source.hasAttribute("src"));`;
    // Once drawn, the texture lives in the GL alone.
    await app.waitFor(`(() => { ${images} })().every((held) => !held)`, 10_000);
    expect(await opaqueShare(app)).toBeGreaterThan(0.08);

    const frames = (await avatar(app)).frames;
    await app.execAsync(`
      const gl = window.__selkaAvatar.inspect().renderer.view.getContext("webgl2") ?? window.__selkaAvatar.inspect().renderer.view.getContext("webgl");
      const lose = gl.getExtension("WEBGL_lose_context");
      lose.loseContext();
      await new Promise((r) => setTimeout(r, 200));
      lose.restoreContext();`);
    // The new context gets the file's pixels again, as detailed as before, and the image is
    // emptied once more.
    await app.waitFor(`window.__selkaAvatar.stats.frames > ${frames + 5}`, 30_000);
    await app.waitFor(`(() => { ${images} })().every((held) => !held)`, 10_000);
    expect(await textureSizes(app)).toEqual([{ width: 1024, height: 1024, halvings: 1 }]);
    expect(await opaqueShare(app)).toBeGreaterThan(0.08);
    expect((await avatar(app)).error).toBeNull();
  });

  it("uploads each texture with the detail its drawn size can show, and with more when drawn larger", async ({
    e2e,
  }) => {
    const app = await e2e.signedIn();
    const images = `return window.__selkaAvatar.inspect().model.textures.map((t) => t.baseTexture.resource.source.hasAttribute("src"));`;
    await waitForModel(app, MODEL_PATHS.chitose);
    // At 0.36 screen pixels per model pixel, the 2048 × 2048 texture is uploaded halved.
    expect(await textureSizes(app)).toEqual([{ width: 1024, height: 1024, halvings: 1 }]);
    await app.waitFor(`(() => { ${images} })().every((held) => !held)`, 10_000);
    const home = await opaqueShare(app);
    expect(home).toBeGreaterThan(0.08);
    x11("import", ["-window", "root", join(artifacts, "avatar-texture-halved.png")]);

    // Drawn four times larger, the image is loaded again and uploaded at full size.
    await app.exec(`window.__selkaAvatar.setLayout(0, 6); return null;`);
    await app.waitFor(`window.__selkaAvatar.inspect().renderer.textureSizes()[0]?.width === 2048`, 20_000);
    await app.waitFor(`(() => { ${images} })().every((held) => !held)`, 10_000);
    expect(await opaqueShare(app)).toBeGreaterThan(home);
    // Back at its size, it keeps the detail it has.
    await app.exec(`window.__selkaAvatar.setLayout(0, 1.5); return null;`);
    const frames = (await avatar(app)).frames;
    await app.waitFor(`window.__selkaAvatar.stats.frames >= ${frames + 5}`, 30_000);
    expect(await textureSizes(app)).toEqual([{ width: 2048, height: 2048, halvings: 0 }]);
    expect((await avatar(app)).error).toBeNull();
  });

  it("keeps the model across tabs and wipe mode, and refits it to each area", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await waitForModel(app, MODEL_PATHS.chitose);
    const home = await avatar(app);
    expect(home.loads).toBe(1);
    // chitose: 2000 × 2500 model pixels, scale factor 1.5 at 480 px wide.
    expect(home.scale).toBeCloseTo((480 / 2000) * 1.5, 5);
    expect(home.x).toBe(240);

    await app.click("[role=tab][aria-label=Settings]");
    await app.waitFor(`!document.querySelector(".home-avatar")`);
    const away = await avatar(app);
    expect(away.canvasParent).toBeNull();
    expect(away.tickerRunning).toBe(false);
    await app.click("[role=tab][aria-label=Home]");
    await app.waitFor(`document.querySelector(".home-avatar canvas")`);
    expect((await avatar(app)).tickerRunning).toBe(true);

    await app.click("button[aria-label=ワイプモード]");
    await app.waitFor(`document.querySelector(".wipe-avatar-area canvas")`, 10_000);
    await waitUntil(async () => (await avatar(app)).screen.width === 320, 10_000, "the compact size");
    const wipe = await avatar(app);
    expect(wipe.loads).toBe(1);
    expect(wipe.layout).toEqual({ topPadding: 0.03, scaleFactor: 1.5 * 1.25 });
    expect(wipe.scale).toBeCloseTo((320 / 2000) * 1.5 * 1.25, 5);
    expect(wipe.x).toBe(160);

    await app.exec(
      `document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return null;`,
    );
    await app.waitFor(`document.querySelector(".home-avatar canvas")`, 10_000);
    expect((await avatar(app)).loads).toBe(1);
  });

  it("writes each mouth shape into the model, and moves it with real speech until the speech ends", async ({ e2e }) => {
    const audio = await VirtualAudio.start();
    e2e.afterAppStops(() => audio.stop());
    const app = await e2e.signedIn({ env: audio.env });
    await waitForModel(app, MODEL_PATHS.chitose);
    // Shapes as speech playback sets them, read back from the Cubism core model after two drawn
    // frames: the display library's per-frame update must not undo them.
    const read = await app.execAsync<Array<[string, number, number]>>(`
      const speech = window.__selkaStores.avatarSpeech.getState();
      const core = () => window.__selkaAvatar.inspect().model.internalModel.coreModel;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const out = [];
      for (const shape of ["a", "u", "o", "closed"]) {
        speech.setMouth(shape);
        await frame();
        await frame();
        out.push([shape, core().getParameterValueById("PARAM_MOUTH_OPEN_Y"), core().getParameterValueById("PARAM_MOUTH_FORM")]);
      }
      return out;`);
    const rounded = read.map(([shape, open, form]) => [shape, Number(open.toFixed(3)), Number(form.toFixed(3))]);
    // Closing keeps the form of the last open shape.
    expect(rounded).toEqual([
      ["a", 0.9, 0],
      ["u", 0.55, -0.2],
      ["o", 0.8, 0.3],
      ["closed", 0, 0.3],
    ]);

    // A spoken answer through a normal send: the local stack synthesises real speech, which plays
    // through the speaker (PulseAudio's null sink) while the analyser moves the mouth. Sampled
    // from the Cubism core model on every frame.
    await app.exec(`
      window.__mouth = [];
      const sample = () => {
        const core = window.__selkaAvatar.inspect().model.internalModel.coreModel;
        const { talkingCount, mouth } = window.__selkaStores.avatarSpeech.getState();
        window.__mouth.push([talkingCount, mouth, core.getParameterValueById("PARAM_MOUTH_OPEN_Y")]);
        requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
      return null;`);
    await app.type("textarea.text-field-full", "あいうえお、口を動かしてね\uE007");
    await app.waitFor(`window.__mouth.some(([talking]) => talking > 0)`, 40_000).catch((e) => {
      console.log(app.output.lines.filter((l) => /audio|chat|timing/.test(l)).join("\n"));
      throw e;
    });
    await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 60_000);
    await new Promise((r) => setTimeout(r, 500));
    const samples = await app.exec<Array<[number, string, number]>>(`return window.__mouth;`);
    const talking = samples.filter(([count]) => count > 0);
    // The speech opened the mouth: shapes other than closed came from the sound, and the model
    // showed an opening for them.
    expect(new Set(talking.map(([, mouth]) => mouth))).not.toEqual(new Set(["closed"]));
    expect(talking.some(([, , open]) => open > 0.5)).toBe(true);
    // And closed it after the end.
    expect(samples.at(-1)).toEqual([0, "closed", 0]);
    // Sign-in, a model load and a spoken answer of several seconds, all on a loaded machine.
  }, 180_000);
});

describe("wipe mode", () => {
  it("shows the compact window at the corner with the character and the speech bubble", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await waitForModel(app, MODEL_PATHS.chitose);
    await app.click("button[aria-label=ワイプモード]");
    await app.waitFor(
      `window.__selkaStores.wipe.getState().isWipe && document.querySelector(".wipe-avatar-area canvas")`,
      10_000,
    );
    const win = appWindow(e2e);
    await waitUntil(() => /Width: 320/.test(x11("xwininfo", ["-id", win])), 10_000, "the compact window");
    const info = x11("xwininfo", ["-id", win]);
    // 1920 × 1080 display: the window's left edge 344 px and its top edge 360 px from the corner.
    expect(info).toMatch(/Absolute upper-left X:\s+1576/);
    expect(info).toMatch(/Absolute upper-left Y:\s+720/);
    expect(info).toMatch(/Height: 264/);
    expect((await avatar(app)).layout.scaleFactor).toBe(1.875);
    expect(await opaqueShare(app)).toBeGreaterThan(0.08);

    // An answer appears in the bubble over the character.
    await app.type("textarea.text-field-compact", "ワイプから話しかけるよ\uE007");
    await app.waitFor(
      `document.querySelector(".speech-bubble-visible")?.textContent.includes("ワイプから話しかけるよ")`,
      40_000,
    );
    await new Promise((r) => setTimeout(r, 600));
    x11("import", ["-window", "root", join(artifacts, "wipe-mode.png")]);
  });

  it("offers its five entries on a right-click, and 設定 or Escape lead back to the right tab", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await waitForModel(app, MODEL_PATHS.chitose);
    // Record what the page asks the window bridge for; the bridge builds the native menu from it.
    await app.exec(`
      window.__menus = [];
      const bridge = window.pavoChatWindow;
      const popup = bridge.popupWipeMenu.bind(bridge);
      bridge.popupWipeMenu = (options) => {
        window.__menus.push({ muteLabel: options.muteLabel, actions: Object.keys(options).filter((k) => k.startsWith("on")) });
        return popup(options);
      };
      return null;`);

    // Escape goes back to the tab that was open: Settings here.
    await app.click("[role=tab][aria-label=Settings]");
    await app.click("button[aria-label=ワイプモード]");
    await app.waitFor(`document.querySelector(".wipe-avatar-area canvas")`, 10_000);
    const win = appWindow(e2e);
    await waitUntil(() => /Width: 320/.test(x11("xwininfo", ["-id", win])), 10_000, "the compact window");
    x11("xdotool", ["key", "Escape"]);
    await app.waitFor(`!window.__selkaStores.wipe.getState().isWipe`, 10_000);
    expect(await app.exec(`return window.__selkaStores.navigation.getState().current;`)).toBe("settings");
    await app.click("[role=tab][aria-label=Home]");

    // A real right-click on the character opens the native menu.
    await app.click("button[aria-label=ワイプモード]");
    await app.waitFor(`document.querySelector(".wipe-avatar-area canvas")`, 10_000);
    await waitUntil(() => /Width: 320/.test(x11("xwininfo", ["-id", win])), 10_000, "the compact window");
    x11("xdotool", ["mousemove", "--window", win, "160", "120", "click", "3"]);
    await app.waitFor(`window.__menus.length === 1`, 10_000);
    expect(await app.exec(`return window.__menus[0];`)).toEqual({
      muteLabel: "ミュート",
      actions: ["onExitWipe", "onOpenSettings", "onToggleMute", "onQuit"],
    });
    // The host is in menu mode while the native menu is open (the screenshot shows its entries).
    await new Promise((r) => setTimeout(r, 1_000));
    x11("import", ["-window", "root", join(artifacts, "wipe-menu.png")]);
    // The second entry, 設定, chosen with the keyboard inside the real menu.
    x11("xdotool", ["key", "Down", "Down", "Return"]);
    await app.waitFor(`!window.__selkaStores.wipe.getState().isWipe`, 10_000);
    expect(await app.exec(`return window.__selkaStores.navigation.getState().current;`)).toBe("settings");
    await app.waitFor(`document.querySelector(".settings-page")`);
    await waitUntil(() => /Width: 960/.test(x11("xwininfo", ["-id", win])), 10_000, "the normal window");
  });
});

describe("rendering cost", () => {
  it("draws no frames while the window is minimised or wholly covered, and resumes on return", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await waitForModel(app, MODEL_PATHS.chitose);
    const win = appWindow(e2e);
    const expectNoFrames = async () => {
      expect((await avatar(app)).tickerRunning).toBe(false);
      const before = (await avatar(app)).frames;
      await new Promise((r) => setTimeout(r, 2_000));
      expect((await avatar(app)).frames).toBe(before);
      return before;
    };
    // The window manager may still be settling the freshly shown window; ask again until it is
    // iconified.
    await waitUntil(
      async () => {
        x11("xdotool", ["windowminimize", win]);
        await new Promise((r) => setTimeout(r, 500));
        return (await app.exec<string>(`return document.visibilityState;`)) === "hidden";
      },
      20_000,
      "the page to be hidden",
    );
    let before = await expectNoFrames();
    x11("xdotool", ["windowactivate", "--sync", win]);
    await app.waitFor(`document.visibilityState === "visible"`, 10_000);
    await app.waitFor(`window.__selkaAvatar.stats.frames > ${before + 5}`, 20_000);

    // Another program's opaque window over the whole screen. The X server never reports the app's
    // window (which has an alpha visual) as obscured; the host sees it from the stacking order.
    const uncover = coverScreen();
    try {
      await app.waitFor(`document.visibilityState === "hidden"`, 10_000);
      before = await expectNoFrames();
    } finally {
      await uncover();
    }
    await app.waitFor(`document.visibilityState === "visible"`, 10_000);
    await app.waitFor(`window.__selkaAvatar.stats.frames > ${before + 5}`, 20_000);
  });
});
