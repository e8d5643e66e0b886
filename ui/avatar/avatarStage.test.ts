import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdAnimationFrames } from "../../conversation/frameHold";
import { CHARACTERS, type MouthDialect } from "../../client/settings/characters";
import { avatarSpeechStore } from "../../voice/speech/avatarSpeechState";
import { avatarErrorStore } from "./avatarErrorStore";
import {
  CORE_MISSING_TEXT,
  RUNTIME_FAILED_TEXT,
  createAvatarStage,
  type DisplayRuntime,
  type RendererOptions,
  type StageModel,
  type StagePlatform,
} from "./avatarStage";
import { computeFit } from "./fit";
import { MOUTH_DIALECTS, applyMouth } from "./mouth";

describe("fit", () => {
  it.each([
    // The worked example: the model spans the width times 1.5 and is pinned to the top.
    [
      { canvasWidth: 400, canvasHeight: 600, modelCanvasWidth: 2000, modelCanvasHeight: 3000, scaleFactor: 1.5 },
      { scale: 0.3, anchorX: 0.5, anchorY: 0, x: 200, y: 0 },
    ],
    // A short model is centred vertically: 1000 × 0.2 = 200 high in a 600 high area.
    [
      { canvasWidth: 400, canvasHeight: 600, modelCanvasWidth: 2000, modelCanvasHeight: 1000 },
      { scale: 0.2, anchorX: 0.5, anchorY: 0, x: 200, y: 200 },
    ],
    // Exactly as tall as the area still counts as fitting: y 0 from the centring rule.
    [
      { canvasWidth: 300, canvasHeight: 450, modelCanvasWidth: 2000, modelCanvasHeight: 3000 },
      { scale: 0.15, anchorX: 0.5, anchorY: 0, x: 150, y: 0 },
    ],
    // chitose in the compact window: top padding 0.03 and 1.5 × 1.25.
    [
      {
        canvasWidth: 320,
        canvasHeight: 214,
        modelCanvasWidth: 2000,
        modelCanvasHeight: 2500,
        topPadding: 0.03,
        scaleFactor: 1.5 * 1.25,
      },
      { scale: 0.3, anchorX: 0.5, anchorY: 0.03, x: 160, y: 0 },
    ],
  ])("%o", (input, expected) => {
    const result = computeFit(input);
    for (const [key, value] of Object.entries(expected)) {
      expect(result[key as keyof typeof result], key).toBeCloseTo(value, 10);
    }
  });
});

/** A model whose parameter writes are recorded in order. */
function recordingModel(width = 2000, height = 3000) {
  const writes: Array<[string, number]> = [];
  const model = {
    internalModel: {
      width,
      height,
      coreModel: { setParameterValueById: (id: string, value: number) => writes.push([id, value]) },
      renderer: {} as { _clippingManager?: unknown },
    },
    scale: {
      x: 0,
      y: 0,
      set(x: number, y = x) {
        this.x = x;
        this.y = y;
      },
    },
    anchor: {
      x: 0,
      y: 0,
      set(x: number, y = x) {
        this.x = x;
        this.y = y;
      },
    },
    position: {
      x: 0,
      y: 0,
      set(x: number, y = x) {
        this.x = x;
        this.y = y;
      },
    },
    destroy: vi.fn(),
  };
  return { model, writes };
}

describe("mouth writes", () => {
  it.each<[MouthDialect, "a" | "u" | "o" | "closed", Array<[string, number]>]>([
    [
      "standard",
      "a",
      [
        ["ParamMouthA", 0],
        ["ParamMouthI", 0],
        ["ParamMouthU", 0],
        ["ParamMouthE", 0],
        ["ParamMouthO", 0],
        ["ParamMouthA", 1],
        ["ParamMouthOpenY", 0.9],
        ["ParamMouthForm", 0],
      ],
    ],
    [
      "standard",
      "u",
      [
        ["ParamMouthA", 0],
        ["ParamMouthI", 0],
        ["ParamMouthU", 0],
        ["ParamMouthE", 0],
        ["ParamMouthO", 0],
        ["ParamMouthU", 1],
        ["ParamMouthOpenY", 0.55],
        ["ParamMouthForm", -0.2],
      ],
    ],
    [
      "standard",
      "o",
      [
        ["ParamMouthA", 0],
        ["ParamMouthI", 0],
        ["ParamMouthU", 0],
        ["ParamMouthE", 0],
        ["ParamMouthO", 0],
        ["ParamMouthO", 1],
        ["ParamMouthOpenY", 0.8],
        ["ParamMouthForm", 0.3],
      ],
    ],
    // Closing writes only the opening: the form stays where the last shape left it.
    [
      "standard",
      "closed",
      [
        ["ParamMouthA", 0],
        ["ParamMouthI", 0],
        ["ParamMouthU", 0],
        ["ParamMouthE", 0],
        ["ParamMouthO", 0],
        ["ParamMouthOpenY", 0],
      ],
    ],
    [
      "vowel",
      "a",
      [
        ["ParamA", 0],
        ["ParamI", 0],
        ["ParamU", 0],
        ["ParamE", 0],
        ["ParamO", 0],
        ["ParamA", 1],
      ],
    ],
    [
      "vowel",
      "u",
      [
        ["ParamA", 0],
        ["ParamI", 0],
        ["ParamU", 0],
        ["ParamE", 0],
        ["ParamO", 0],
        ["ParamU", 1],
      ],
    ],
    [
      "vowel",
      "o",
      [
        ["ParamA", 0],
        ["ParamI", 0],
        ["ParamU", 0],
        ["ParamE", 0],
        ["ParamO", 0],
        ["ParamO", 1],
      ],
    ],
    [
      "vowel",
      "closed",
      [
        ["ParamA", 0],
        ["ParamI", 0],
        ["ParamU", 0],
        ["ParamE", 0],
        ["ParamO", 0],
      ],
    ],
    [
      "legacy",
      "a",
      [
        ["PARAM_MOUTH_OPEN_Y", 0.9],
        ["PARAM_MOUTH_FORM", 0],
      ],
    ],
    [
      "legacy",
      "u",
      [
        ["PARAM_MOUTH_OPEN_Y", 0.55],
        ["PARAM_MOUTH_FORM", -0.2],
      ],
    ],
    [
      "legacy",
      "o",
      [
        ["PARAM_MOUTH_OPEN_Y", 0.8],
        ["PARAM_MOUTH_FORM", 0.3],
      ],
    ],
    ["legacy", "closed", [["PARAM_MOUTH_OPEN_Y", 0]]],
  ])("%s %s", (dialect, shape, expected) => {
    const { model, writes } = recordingModel();
    applyMouth(model, shape, dialect);
    expect(writes).toEqual(expected);
  });

  it("skips a model without a core model", () => {
    expect(() => applyMouth({}, "a", "standard")).not.toThrow();
    expect(() => applyMouth({ internalModel: { coreModel: {} } }, "a", "legacy")).not.toThrow();
  });
});

describe("character dialects", () => {
  // mao's packed model is the release with ParamMouthA … ParamMouthO, so it speaks the standard
  // dialect; with the vowel dialect its mouth would never move.
  it.each([
    ["haru", "standard"],
    ["mao", "standard"],
    ["chitose", "legacy"],
  ])("%s speaks %s", (key, dialect) => {
    expect(CHARACTERS.find((c) => c.key === key)?.mouthDialect).toBe(dialect);
  });

  const modelsDir = process.env.SELKA_LIVE2D_DIR || resolve(import.meta.dirname, "../../../shared/live2d");
  it.skipIf(!existsSync(modelsDir)).each(CHARACTERS.map((c) => [c.key, c] as const))(
    "%s's model has the parameters its dialect opens the mouth with",
    (_key, character) => {
      const settingsPath = join(modelsDir, character.modelPath.replace("./live2d/", ""));
      const settings = JSON.parse(readFileSync(settingsPath, "utf8")) as { FileReferences: { DisplayInfo: string } };
      const info = JSON.parse(readFileSync(join(settingsPath, "..", settings.FileReferences.DisplayInfo), "utf8")) as {
        Parameters: Array<{ Id: string }>;
      };
      const ids = new Set(info.Parameters.map((p) => p.Id));
      const opening = MOUTH_DIALECTS[character.mouthDialect].shapes.a.map(([id]) => id);
      expect(opening.filter((id) => ids.has(id)).length).toBeGreaterThan(0);
    },
  );
});

/** A platform whose display library hands out recording models; loads wait for `finish`. */
function fakePlatform(options: { core?: boolean; runtimeFails?: boolean; rendererFails?: boolean } = {}) {
  let visible = true;
  const visibilityListeners: Array<() => void> = [];
  const resizeListeners: Array<() => void> = [];
  const observed: Element[] = [];
  const rendererOptions: RendererOptions[] = [];
  const shaders = { _shaderSets: ["cached"] as unknown };
  const pendingLoads: Array<{ path: string; resolve: (m: StageModel) => void; reject: (e: unknown) => void }> = [];
  const stageChildren = new Set<unknown>();
  const invalidations = { count: 0 };
  const ticker = {
    maxFPS: 0,
    started: false,
    start() {
      this.started = true;
    },
    stop() {
      this.started = false;
    },
    add: vi.fn(),
  };
  const runtime: DisplayRuntime = {
    rendererName: "PixiJS",
    ticker,
    createRenderer(opts) {
      rendererOptions.push(opts);
      if (options.rendererFails) throw new Error("no WebGL");
      const screen = { width: opts.width, height: opts.height };
      return {
        view: document.createElement("canvas"),
        screen,
        resize(w, h) {
          screen.width = w;
          screen.height = h;
        },
        stage: { addChild: (c: unknown) => stageChildren.add(c), removeChild: (c: unknown) => stageChildren.delete(c) },
        invalidate: () => (invalidations.count += 1),
      };
    },
    loadModel: (path) => new Promise((resolve, reject) => pendingLoads.push({ path, resolve, reject })),
    shaderManager: () => shaders,
  };
  const platform: StagePlatform = {
    hasCore: () => options.core !== false,
    loadRuntime: vi.fn(async () => {
      if (options.runtimeFails) throw new Error("chunk missing");
      return runtime;
    }),
    nextFrame: async () => undefined,
    devicePixelRatio: () => undefined,
    isPageVisible: () => visible,
    onPageVisibilityChange: (l) => visibilityListeners.push(l),
    onWindowResize: (l) => resizeListeners.push(l),
    createSizeObserver: () => ({ observe: (el) => observed.push(el), disconnect: () => observed.splice(0) }),
  };
  return {
    platform,
    ticker,
    shaders,
    rendererOptions,
    pendingLoads,
    stageChildren,
    observed,
    invalidations,
    setVisible(v: boolean) {
      visible = v;
      for (const l of visibilityListeners) l();
    },
  };
}

/** Lets every queued promise step run. */
const settle = () => new Promise((r) => setTimeout(r, 0));

function sizedHost(width: number, height: number) {
  const host = document.createElement("div");
  Object.defineProperty(host, "clientWidth", { value: width });
  Object.defineProperty(host, "clientHeight", { value: height });
  document.body.appendChild(host);
  return host;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("avatar stage initialisation", () => {
  it("runs once for every caller and creates a transparent renderer of the host's size", async () => {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    const host = sizedHost(480, 560);
    void stage.requestModel("./a.model3.json", "standard");
    await Promise.all([stage.attach(host), stage.attach(host)]);
    await settle();
    expect(fake.platform.loadRuntime).toHaveBeenCalledTimes(1);
    expect(fake.pendingLoads).toHaveLength(1);
    expect(fake.rendererOptions).toEqual([
      {
        width: 480,
        height: 560,
        backgroundAlpha: 0,
        antialias: false,
        autoDensity: true,
        resolution: 1,
        powerPreference: "default",
      },
    ]);
    // The shader cache was emptied before the renderer existed.
    expect(fake.shaders._shaderSets).toEqual([]);
    expect(fake.ticker.maxFPS).toBe(30);
  });

  it("gives an area of zero size a renderer of 1 by 1", async () => {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    await stage.attach(sizedHost(0, 0));
    expect(fake.rendererOptions[0]).toMatchObject({ width: 1, height: 1 });
    expect(stage.inspect().renderer?.screen).toEqual({ width: 1, height: 1 });
  });

  it.each([
    ["the Core is missing", { core: false }, CORE_MISSING_TEXT, "Live2D Cubism Core が未ロード。", undefined],
    [
      "the display library does not load",
      { runtimeFails: true },
      RUNTIME_FAILED_TEXT,
      "Live2D ランタイムが読み込めなかった。",
      "[live2d] runtime import failed",
    ],
    [
      "the renderer cannot be created",
      { rendererFails: true },
      "PixiJS 初期化失敗: Error: no WebGL",
      "PixiJS 初期化失敗: ",
      undefined,
    ],
  ])("shows the error for good when %s", async (_what, options, text, prefix, logged) => {
    const fake = fakePlatform(options);
    const stage = createAvatarStage(fake.platform);
    const host = sizedHost(100, 100);
    await stage.attach(host);
    await stage.requestModel("./a.model3.json", "standard");
    expect(avatarErrorStore.getState().error).toBe(text);
    expect(text.startsWith(prefix)).toBe(true);
    if (logged) expect(console.error).toHaveBeenCalledWith(logged, expect.any(Error));
    expect(host.querySelector("canvas")).toBeNull();
    expect(fake.pendingLoads).toEqual([]);
  });
});

describe("attach and detach", () => {
  it("moves the one drawing surface between areas without touching the model", async () => {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    const home = sizedHost(480, 560);
    await stage.attach(home);
    const canvas = home.querySelector("canvas");
    expect(canvas).not.toBeNull();
    const request = stage.requestModel("./a.model3.json", "legacy");
    await settle();
    fake.pendingLoads[0]!.resolve(recordingModel().model as unknown as StageModel);
    await request;

    // The shell detaches the old area before the new one attaches.
    const wipe = sizedHost(320, 214);
    stage.detach(home);
    expect(home.querySelector("canvas")).toBeNull();
    expect(fake.ticker.started).toBe(false);
    await stage.attach(wipe);
    expect(wipe.querySelector("canvas")).toBe(canvas);
    expect(stage.inspect().renderer?.screen).toEqual({ width: 320, height: 214 });
    expect(fake.observed).toEqual([wipe]);
    expect(fake.ticker.started).toBe(true);
    // A late detach of the old area does nothing.
    stage.detach(home);
    expect(wipe.querySelector("canvas")).toBe(canvas);
    expect(stage.stats.modelLoads).toBe(1);
  });

  it("never gives the surface to a host that went away while initialising", async () => {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    const gone = sizedHost(100, 100);
    const pending = stage.attach(gone);
    stage.detach(gone);
    await pending;
    expect(gone.querySelector("canvas")).toBeNull();
    expect(stage.inspect().host).toBeNull();
  });

  it("runs the ticker only while an area is attached and the page is visible", async () => {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    const host = sizedHost(100, 100);
    await stage.attach(host);
    expect(fake.ticker.started).toBe(true);
    fake.setVisible(false);
    expect(fake.ticker.started).toBe(false);
    fake.setVisible(true);
    expect(fake.ticker.started).toBe(true);
    stage.detach(host);
    expect(fake.ticker.started).toBe(false);
    // Coming back into view without an area keeps it stopped.
    fake.setVisible(false);
    fake.setVisible(true);
    expect(fake.ticker.started).toBe(false);

    // A send being prepared pauses it; it comes back when the last hold ends or runs out of time.
    await stage.attach(host);
    await vi.waitFor(() => expect(fake.ticker.started).toBe(true));
    const first = holdAnimationFrames();
    const second = holdAnimationFrames();
    expect(fake.ticker.started).toBe(false);
    first();
    first();
    expect(fake.ticker.started).toBe(false);
    second();
    expect(fake.ticker.started).toBe(true);
    holdAnimationFrames(50);
    expect(fake.ticker.started).toBe(false);
    await vi.waitFor(() => expect(fake.ticker.started).toBe(true));
  });
});

describe("model requests", () => {
  async function readyStage() {
    const fake = fakePlatform();
    const stage = createAvatarStage(fake.platform);
    await stage.attach(sizedHost(400, 600));
    return { fake, stage };
  }

  it("loads queued requests in order and ends with the last one", async () => {
    const { fake, stage } = await readyStage();
    const first = recordingModel();
    const second = recordingModel();
    const done = [
      stage.requestModel("./haru.model3.json", "standard"),
      stage.requestModel("./chitose.model3.json", "legacy"),
    ];
    await settle();
    // The second load starts only once the first has finished.
    expect(fake.pendingLoads.map((l) => l.path)).toEqual(["./haru.model3.json"]);
    fake.pendingLoads[0]!.resolve(first.model as unknown as StageModel);
    await settle();
    expect(fake.pendingLoads.map((l) => l.path)).toEqual(["./haru.model3.json", "./chitose.model3.json"]);
    fake.pendingLoads[1]!.resolve(second.model as unknown as StageModel);
    await Promise.all(done);
    expect(stage.inspect().model).toBe(second.model);
    expect([...fake.stageChildren]).toEqual([second.model]);
    expect(first.model.destroy).toHaveBeenCalledTimes(1);
    // The outgoing model had no clipping manager; the guard gave it one to release.
    expect(first.model.internalModel.renderer._clippingManager).toBeDefined();
    expect(stage.inspect().dialect).toBe("legacy");
    // The new model was fitted and given the current mouth at once.
    expect(second.model.scale.x).toBeCloseTo(0.2);
    expect(second.writes).toEqual([["PARAM_MOUTH_OPEN_Y", 0]]);
  });

  it("loads nothing for the path already shown but takes its dialect", async () => {
    const { fake, stage } = await readyStage();
    const request = stage.requestModel("./haru.model3.json", "standard");
    await settle();
    fake.pendingLoads[0]!.resolve(recordingModel().model as unknown as StageModel);
    await request;
    await stage.requestModel("./haru.model3.json", "vowel");
    expect(fake.pendingLoads).toHaveLength(1);
    expect(stage.stats.modelLoads).toBe(1);
    expect(stage.inspect().dialect).toBe("vowel");
  });

  it("keeps the previous model after a failed load and retries the same path", async () => {
    const { fake, stage } = await readyStage();
    const shown = recordingModel();
    let request = stage.requestModel("./haru.model3.json", "standard");
    await settle();
    fake.pendingLoads[0]!.resolve(shown.model as unknown as StageModel);
    await request;

    request = stage.requestModel("./broken.model3.json", "standard");
    await settle();
    fake.pendingLoads[1]!.reject(new Error("404"));
    await request;
    expect(avatarErrorStore.getState().error).toBe("Live2D モデル読み込み失敗: Error: 404");
    expect(console.error).toHaveBeenCalledWith("[live2d] model load failed", expect.any(Error));
    expect(stage.inspect().model).toBe(shown.model);
    expect(shown.model.destroy).not.toHaveBeenCalled();
    expect(stage.inspect().loadedPath).toBeNull();

    // The same path is tried again, and the error clears as the load begins.
    request = stage.requestModel("./broken.model3.json", "standard");
    await settle();
    expect(fake.pendingLoads).toHaveLength(3);
    expect(avatarErrorStore.getState().error).toBeNull();
    fake.pendingLoads[2]!.resolve(recordingModel().model as unknown as StageModel);
    await request;
    expect(stage.inspect().loadedPath).toBe("./broken.model3.json");
  });

  it("writes every speech state notification into the model with the dialect in force", async () => {
    const { fake, stage } = await readyStage();
    const shown = recordingModel();
    const request = stage.requestModel("./chitose.model3.json", "legacy");
    await settle();
    fake.pendingLoads[0]!.resolve(shown.model as unknown as StageModel);
    await request;
    shown.writes.splice(0);
    avatarSpeechStore.getState().setMouth("a");
    avatarSpeechStore.getState().setMouth("a");
    avatarSpeechStore.getState().setMouth("closed");
    expect(shown.writes).toEqual([
      ["PARAM_MOUTH_OPEN_Y", 0.9],
      ["PARAM_MOUTH_FORM", 0],
      ["PARAM_MOUTH_OPEN_Y", 0.9],
      ["PARAM_MOUTH_FORM", 0],
      ["PARAM_MOUTH_OPEN_Y", 0],
    ]);
  });

  it("refits on a new layout and on resize, and ignores an unchanged layout", async () => {
    const { fake, stage } = await readyStage();
    const shown = recordingModel(2000, 3000);
    const request = stage.requestModel("./a.model3.json", "standard");
    await settle();
    fake.pendingLoads[0]!.resolve(shown.model as unknown as StageModel);
    await request;
    stage.setLayout(0, 1.5);
    expect(shown.model.scale.x).toBeCloseTo(0.3);
    expect(shown.model.position).toMatchObject({ x: 200, y: 0 });
    const scaleSet = vi.spyOn(shown.model.scale, "set");
    stage.setLayout(0, 1.5);
    expect(scaleSet).not.toHaveBeenCalled();
    stage.setLayout(0.04, 1.5 * 1.25);
    expect(shown.model.anchor).toMatchObject({ x: 0.5, y: 0.04 });
    expect(shown.model.scale.x).toBeCloseTo(0.375);
  });

  it("has the next frame drawn whenever the surface or the model's placement changes, and only then", async () => {
    const { fake, stage } = await readyStage();
    const request = stage.requestModel("./a.model3.json", "standard");
    await settle();
    const since = () => {
      const n = fake.invalidations.count;
      fake.invalidations.count = 0;
      return n;
    };
    since();
    fake.pendingLoads[0]!.resolve(recordingModel().model as unknown as StageModel);
    await request;
    expect(since(), "a model swap").toBeGreaterThan(0);
    stage.setLayout(0, 1.5);
    expect(since(), "a new layout").toBeGreaterThan(0);
    stage.setLayout(0, 1.5);
    expect(since(), "the same layout").toBe(0);
    // A resize to the same size still clears the canvas.
    stage.resize();
    expect(since(), "a resize").toBeGreaterThan(0);
    avatarSpeechStore.getState().setMouth("a");
    // A mouth write changes the model's parameters, which the renderer compares itself.
    expect(since(), "a mouth write").toBe(0);
  });
});
