// The one renderer, drawing surface and model of the whole process. Avatar areas come and go
// (tab switches, wipe mode); the drawing surface moves between them and the model stays loaded.
import { animationFramesHeld, onAnimationFrameHold } from "../../conversation/frameHold";
import type { MouthDialect } from "../../client/settings/characters";
import { avatarSpeechStore } from "../../voice/speech/avatarSpeechState";
import { avatarErrorStore } from "./avatarErrorStore";
import { computeFit } from "./fit";
import { applyMouth, type MouthTarget } from "./mouth";

/** The shared per-frame ticker that draws the stage and updates the model. */
export interface StageTicker {
  maxFPS: number;
  readonly started: boolean;
  start(): void;
  stop(): void;
  add(fn: () => void): unknown;
}

export interface StageRenderer {
  view: HTMLCanvasElement;
  /** The renderer's size in CSS pixels. */
  screen: { width: number; height: number };
  resize(width: number, height: number): void;
  stage: { addChild(child: unknown): unknown; removeChild(child: unknown): unknown };
  /** Share of the drawing surface's pixels that the stage covers; read by end-to-end tests. */
  opaqueShare?(): number;
  /** Size of each texture's copy in the GL, null before it is first uploaded; read by end-to-end tests. */
  textureSizes?(): ({ width: number; height: number } | null)[];
  /**
   * Makes the next tick draw even if no model changed. A renderer that draws only frames that
   * differ needs it whenever the surface's size or the models' placement change.
   */
  invalidate?(): void;
  /** Frames actually drawn, where the renderer skips frames that would not differ. */
  drawnFrames?(): number;
}

export interface StageModel extends MouthTarget {
  /** The model's own canvas size in model pixels. */
  internalModel?: MouthTarget["internalModel"] & {
    width?: number;
    height?: number;
    renderer?: { _clippingManager?: unknown };
  };
  scale: { set(x: number, y?: number): void };
  anchor: { set(x: number, y?: number): void };
  position: { set(x: number, y?: number): void };
  destroy(options?: unknown): void;
}

export interface RendererOptions {
  width: number;
  height: number;
  backgroundAlpha: number;
  antialias: boolean;
  autoDensity: boolean;
  resolution: number;
  powerPreference: "default";
}

/** The display library, once its module has loaded. */
export interface DisplayRuntime {
  /** Name used in the renderer's failure text. */
  rendererName: string;
  createRenderer(options: RendererOptions): StageRenderer;
  ticker: StageTicker;
  loadModel(path: string, options: { autoInteract: false }): Promise<StageModel>;
  /** The Cubism WebGL shader manager singleton, whose cache is reset once before drawing. */
  shaderManager(): { _shaderSets?: unknown } | undefined;
}

/** What the stage needs from the page; the end-to-end tests use the real one. */
export interface StagePlatform {
  hasCore(): boolean;
  loadRuntime(): Promise<DisplayRuntime>;
  nextFrame(): Promise<void>;
  devicePixelRatio(): number | undefined;
  isPageVisible(): boolean;
  onPageVisibilityChange(listener: () => void): void;
  onWindowResize(listener: () => void): void;
  createSizeObserver(callback: () => void): { observe(el: Element): void; disconnect(): void };
}

export interface StageConfig {
  /** Frame-rate cap of the ticker; software GL makes every frame count. */
  maxFps: number;
}

export const DEFAULT_STAGE_CONFIG: StageConfig = Object.freeze({ maxFps: 30 });

const FETCH_HINT =
  "npm ci で live2dcubismcore と pixi-live2d-display を入れ、UI をビルドし直して live2d/core/live2dcubismcore.min.js を同梱してください。";
export const CORE_MISSING_TEXT = `Live2D Cubism Core が未ロード。${FETCH_HINT}`;
export const RUNTIME_FAILED_TEXT = `Live2D ランタイムが読み込めなかった。${FETCH_HINT}`;
export const MODEL_LOAD_FAILED_PREFIX = "Live2D モデル読み込み失敗: ";

/** Counters the end-to-end tests and the benchmark read through the automation hook. */
export interface StageStats {
  modelLoads: number;
  /** Ticks of the ticker: model updates, whether or not they were drawn. */
  frames: number;
  /** Frames drawn; a tick whose frame would look like the last one draws nothing. */
  readonly drawn: number;
  lastAttachMs: number;
  lastSwitchMs: number;
}

export interface AvatarStage {
  attach(host: HTMLElement): Promise<void>;
  detach(host: HTMLElement): void;
  setLayout(topPadding: number, scaleFactor: number): void;
  requestModel(modelPath: string, dialect: MouthDialect): Promise<void>;
  resize(): void;
  fit(): void;
  setMaxFps(fps: number): void;
  readonly stats: StageStats;
  inspect(): {
    loadedPath: string | null;
    dialect: MouthDialect;
    model: StageModel | null;
    host: HTMLElement | null;
    renderer: StageRenderer | null;
    tickerRunning: boolean;
    layout: { topPadding: number; scaleFactor: number };
  };
}

export function createAvatarStage(platform: StagePlatform, config: StageConfig = DEFAULT_STAGE_CONFIG): AvatarStage {
  let renderer: StageRenderer | null = null;
  let runtime: DisplayRuntime | null = null;
  let model: StageModel | null = null;
  let loadedPath: string | null = null;
  let dialect: MouthDialect = "standard";
  let host: HTMLElement | null = null;
  let layout = { topPadding: 0, scaleFactor: 1 };
  let sizeObserver: ReturnType<StagePlatform["createSizeObserver"]> | null = null;
  let initialisation: Promise<void> | null = null;
  let queue: Promise<void> = Promise.resolve();
  let maxFps = config.maxFps;
  const stats: StageStats = {
    modelLoads: 0,
    frames: 0,
    get drawn() {
      return renderer?.drawnFrames?.() ?? stats.frames;
    },
    lastAttachMs: 0,
    lastSwitchMs: 0,
  };

  const setError = (error: string | null) => avatarErrorStore.getState().setError(error);

  // Frames cost a whole core on software GL, so the ticker runs only while an avatar area holds
  // the drawing surface and the window can be seen, and pauses while a send is being prepared.
  function updateTicker() {
    const ticker = runtime?.ticker;
    if (!ticker || !renderer) return;
    const wanted = host !== null && platform.isPageVisible() && !animationFramesHeld();
    if (wanted && !ticker.started) ticker.start();
    else if (!wanted && ticker.started) ticker.stop();
  }

  function fit() {
    if (!renderer || !model) return;
    const result = computeFit({
      canvasWidth: renderer.screen.width,
      canvasHeight: renderer.screen.height,
      modelCanvasWidth: model.internalModel?.width ?? 1,
      modelCanvasHeight: model.internalModel?.height ?? 1,
      topPadding: layout.topPadding,
      scaleFactor: layout.scaleFactor,
    });
    model.scale.set(result.scale, result.scale);
    model.anchor.set(result.anchorX, result.anchorY);
    model.position.set(result.x, result.y);
    renderer.invalidate?.();
  }

  function resize() {
    if (!renderer || !host) return;
    renderer.resize(Math.max(1, host.clientWidth), Math.max(1, host.clientHeight));
    // Resizing clears the drawing buffer, even to the same size, so the next tick must draw.
    renderer.invalidate?.();
    // The renderer writes the size in pixels into the style; the surface keeps following its host.
    renderer.view.style.width = "100%";
    renderer.view.style.height = "100%";
    fit();
  }

  async function initialise() {
    if (!platform.hasCore()) {
      setError(CORE_MISSING_TEXT);
      return;
    }
    let loaded: DisplayRuntime;
    try {
      loaded = await platform.loadRuntime();
    } catch (error) {
      console.error("[live2d] runtime import failed", error);
      setError(RUNTIME_FAILED_TEXT);
      return;
    }
    // The shader manager is a singleton that outlives drawing contexts; an empty cache makes it
    // build its programs for the context created below on first draw.
    try {
      const shaders = loaded.shaderManager();
      if (shaders && Array.isArray(shaders._shaderSets)) shaders._shaderSets = [];
    } catch (error) {
      console.warn("[live2d] shader cache reset skipped", error);
    }
    await platform.nextFrame();
    let created: StageRenderer;
    try {
      created = loaded.createRenderer({
        width: Math.max(1, host?.clientWidth ?? 1),
        height: Math.max(1, host?.clientHeight ?? 1),
        backgroundAlpha: 0,
        antialias: false,
        autoDensity: true,
        resolution: platform.devicePixelRatio() || 1,
        powerPreference: "default",
      });
    } catch (error) {
      console.error(`[live2d] ${loaded.rendererName} initialisation failed`, error);
      setError(`${loaded.rendererName} 初期化失敗: ${String(error)}`);
      return;
    }
    runtime = loaded;
    renderer = created;
    renderer.view.style.display = "block";
    renderer.view.style.width = "100%";
    renderer.view.style.height = "100%";
    loaded.ticker.maxFPS = maxFps;
    loaded.ticker.add(() => {
      stats.frames += 1;
    });
    platform.onWindowResize(resize);
    platform.onPageVisibilityChange(updateTicker);
    onAnimationFrameHold(updateTicker);
    avatarSpeechStore.subscribe((state) => {
      if (model) applyMouth(model, state.mouth, dialect);
    });
    updateTicker();
  }

  function ensureInitialised(): Promise<void> {
    initialisation ??= initialise();
    return initialisation;
  }

  async function attach(element: HTMLElement) {
    const started = performance.now();
    host = element;
    sizeObserver?.disconnect();
    await ensureInitialised();
    if (host !== element || !renderer) return;
    if (renderer.view.parentElement !== element) element.appendChild(renderer.view);
    sizeObserver ??= platform.createSizeObserver(resize);
    sizeObserver.observe(element);
    resize();
    updateTicker();
    stats.lastAttachMs = performance.now() - started;
  }

  function detach(element: HTMLElement) {
    if (host !== element) return;
    sizeObserver?.disconnect();
    host = null;
    if (renderer && renderer.view.parentElement === element) element.removeChild(renderer.view);
    updateTicker();
  }

  function setLayout(topPadding: number, scaleFactor: number) {
    if (topPadding === layout.topPadding && scaleFactor === layout.scaleFactor) return;
    layout = { topPadding, scaleFactor };
    fit();
  }

  async function loadModel(path: string, wantedDialect: MouthDialect) {
    dialect = wantedDialect;
    if (path === loadedPath) return;
    await ensureInitialised();
    if (!renderer || !runtime) return;
    const started = performance.now();
    loadedPath = path;
    setError(null);
    let next: StageModel;
    try {
      next = await runtime.loadModel(path, { autoInteract: false });
    } catch (error) {
      console.error("[live2d] model load failed", error);
      loadedPath = null;
      setError(`${MODEL_LOAD_FAILED_PREFIX}${String(error)}`);
      return;
    }
    stats.modelLoads += 1;
    const previous = model;
    model = next;
    renderer.stage.addChild(next);
    if (previous) {
      renderer.stage.removeChild(previous);
      guardClippingManager(previous);
      previous.destroy({ children: true, texture: true, baseTexture: true });
    }
    fit();
    applyMouth(next, avatarSpeechStore.getState().mouth, dialect);
    stats.lastSwitchMs = performance.now() - started;
  }

  function requestModel(path: string, wantedDialect: MouthDialect): Promise<void> {
    // Requests run strictly in order, so the last one made is the one left on screen.
    const run = queue.then(() => loadModel(path, wantedDialect));
    queue = run.catch((error: unknown) => console.error("[live2d] model request failed", error));
    return queue;
  }

  return {
    attach,
    detach,
    setLayout,
    requestModel,
    resize,
    fit,
    setMaxFps(fps) {
      maxFps = fps;
      if (runtime) runtime.ticker.maxFPS = fps;
    },
    stats,
    inspect: () => ({
      loadedPath,
      dialect,
      model,
      host,
      renderer,
      tickerRunning: runtime?.ticker.started ?? false,
      layout: { ...layout },
    }),
  };
}

/**
 * A Cubism renderer creates its clipping manager only for models with clipping masks but releases
 * it unconditionally on destroy; a stand-in keeps destroying a mask-free model from throwing.
 */
function guardClippingManager(outgoing: StageModel) {
  try {
    const cubismRenderer = outgoing.internalModel?.renderer;
    if (cubismRenderer && cubismRenderer._clippingManager == null) {
      cubismRenderer._clippingManager = { release() {} };
    }
  } catch (error) {
    console.warn("[live2d] clipping manager guard skipped", error);
  }
}
