// The stage's platform in the browser view: the Cubism Core as a classic script, the 2D renderer
// and the Cubism 4 display library as modules loaded on first use, and the page's own events.
import type { DisplayRuntime, StagePlatform, StageModel } from "./avatarStage";
import { createFrameGate } from "./frameGate";

declare global {
  interface Window {
    Live2DCubismCore?: unknown;
    PIXI?: unknown;
  }
}

/** What the frame gate reads of a loaded model: its update, and the state a frame is drawn from. */
interface LiveModel extends StageModel {
  textures: ImageTexture[];
  deltaTime: number;
  elapsedTime: number;
  internalModel: NonNullable<StageModel["internalModel"]> & {
    update(dt: number, now: number): void;
    on(event: "beforeModelUpdate", listener: () => void): void;
    coreModel: { getModel(): { parameters: { values: Float32Array }; parts: { opacities: Float32Array } } };
  };
}

/** Marks a model whose drawn state can be read by the frame gate. */
const drawnState = new WeakMap<object, Float32Array[]>();

/** What the image holding is concerned with of a model's textures (pixi's BaseTexture). */
interface ImageTexture {
  baseTexture: {
    destroyed: boolean;
    dirtyId: number;
    _glTextures: Record<number, { dirtyId: number } | undefined>;
    resource?: { source?: unknown; url?: string };
  };
}

// A texture's image keeps its decoded pixels in the page (16 MiB for 2048 × 2048) beside the copy
// the GL holds once uploaded. Once a frame has uploaded it, the image is emptied; a lost and
// restored context loads the file again and uploads it anew. "reloading" lasts until it has.
const imageState = new WeakMap<ImageTexture["baseTexture"], "held" | "emptied" | "reloading">();

function textureImage(texture: ImageTexture): HTMLImageElement | undefined {
  const source = texture.baseTexture.resource?.source;
  return source instanceof HTMLImageElement ? source : undefined;
}

/** Empties the images of the textures that the context `contextId` holds up to date. */
function emptyUploadedImages(textures: readonly ImageTexture[], contextId: number) {
  for (const texture of textures) {
    const base = texture.baseTexture;
    const image = textureImage(texture);
    if (!image || base.destroyed || (imageState.get(base) ?? "held") !== "held") continue;
    if (base._glTextures[contextId]?.dirtyId !== base.dirtyId) continue;
    image.removeAttribute("src");
    imageState.set(base, "emptied");
  }
}

/**
 * Loads the emptied images again. `loaded` gets each texture whose image has arrived; it must drop
 * the texture's GL copy, since the display library uploads a texture only when it has none.
 */
function reloadImages(textures: readonly ImageTexture[], loaded: (base: ImageTexture["baseTexture"]) => void) {
  for (const texture of textures) {
    const base = texture.baseTexture;
    const image = textureImage(texture);
    const url = base.resource?.url;
    if (!image || !url || imageState.get(base) !== "emptied") continue;
    imageState.set(base, "reloading");
    image.addEventListener(
      "load",
      () => {
        if (base.destroyed) return;
        imageState.set(base, "held");
        loaded(base);
      },
      { once: true },
    );
    image.src = url;
  }
}

interface CubismDisplayModule {
  Live2DModel: { from(path: string, options: object): Promise<LiveModel> };
  CubismShader_WebGL: { getInstance(): { _shaderSets?: unknown } };
}

async function loadRuntime(): Promise<DisplayRuntime> {
  const PIXI = await import("pixi.js");
  // The display library finds the shared ticker through this global to update models per frame.
  window.PIXI = PIXI;
  const display = (await import("pixi-live2d-display/cubism4")) as unknown as CubismDisplayModule;
  const ticker = PIXI.Ticker.shared;
  // The stage starts and stops the ticker itself; a model joining must not start it behind its back.
  ticker.autoStart = false;
  ticker.stop();
  return {
    rendererName: "PixiJS",
    ticker,
    createRenderer(options) {
      const app = new PIXI.Application({ ...options, sharedTicker: true, autoStart: false });
      // Models ignore the pointer and a drag region lies above the canvas in wipe mode, so the
      // interaction manager would only cost a frame callback of its own on the system ticker.
      const plugins = app.renderer.plugins as Record<string, { destroy(): void } | undefined>;
      plugins.interaction?.destroy();
      delete plugins.interaction;
      // The character's textures are its only ones and are drawn for as long as it is shown; the
      // renderer's collector would unload them after a while unseen and upload them again from
      // images that are emptied by then.
      const renderer = app.renderer as unknown as {
        CONTEXT_UID: number;
        textureGC?: { mode: number };
        texture: { destroyTexture(base: ImageTexture["baseTexture"]): void };
      };
      if (renderer.textureGC) renderer.textureGC.mode = PIXI.GC_MODES.MANUAL;
      const contextId = () => renderer.CONTEXT_UID;
      // The texture lists of the models on the stage: the character's, or two during a switch.
      const stageTextures = () =>
        app.stage.children.flatMap((child) => {
          const textures = (child as unknown as Partial<LiveModel>).textures;
          return textures ? [textures] : [];
        });
      // The application would draw on every tick; the gate draws only frames that differ.
      const gate = createFrameGate();
      let drawn = 0;
      // The ticker finds a listener by its function and context, as the application added it.
      // eslint-disable-next-line @typescript-eslint/unbound-method
      ticker.remove(app.render, app);
      ticker.add(
        () => {
          const states: Float32Array[] = [];
          for (const child of app.stage.children) {
            const model = child as unknown as LiveModel;
            const state = drawnState.get(model);
            if (!state) {
              gate.invalidate();
              continue;
            }
            // The update the model would run inside its draw; it then skips its own.
            if (model.deltaTime) {
              model.internalModel.update(model.deltaTime, model.elapsedTime);
              model.deltaTime = 0;
            }
            states.push(...state);
          }
          if (!gate.shouldDraw(states)) return;
          app.render();
          drawn += 1;
          for (const textures of stageTextures()) emptyUploadedImages(textures, contextId());
        },
        undefined,
        PIXI.UPDATE_PRIORITY.LOW,
      );
      app.view.addEventListener("webglcontextrestored", () => {
        for (const textures of stageTextures()) {
          reloadImages(textures, (base) => {
            renderer.texture.destroyTexture(base);
            gate.invalidate();
          });
        }
        gate.invalidate();
      });
      return {
        view: app.view,
        screen: app.screen,
        resize: (width, height) => app.renderer.resize(width, height),
        invalidate: () => gate.invalidate(),
        drawnFrames: () => drawn,
        stage: app.stage,
        opaqueShare() {
          // The drawing buffer is not kept after a frame, so draw the stage once more off screen.
          const target = PIXI.RenderTexture.create({ width: app.screen.width, height: app.screen.height });
          app.renderer.render(app.stage, { renderTexture: target });
          const pixels = (app.renderer.plugins.extract as { pixels(t: unknown): Uint8Array }).pixels(target);
          target.destroy(true);
          let covered = 0;
          for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) covered += 1;
          return covered / Math.max(1, pixels.length / 4);
        },
      };
    },
    async loadModel(path, options) {
      const model = await display.Live2DModel.from(path, options);
      // The values every drawable of the frame is computed from, copied just before the model
      // computes them: afterwards it puts back the parameter values it saved before blinking and
      // physics, so the live arrays no longer show what is drawn.
      const core = model.internalModel.coreModel.getModel();
      const live = [core.parameters.values, core.parts.opacities];
      const state = live.map((values) => new Float32Array(values.length));
      model.internalModel.on("beforeModelUpdate", () => {
        live.forEach((values, i) => state[i].set(values));
        drawnState.set(model, state);
      });
      return model;
    },
    shaderManager: () => display.CubismShader_WebGL.getInstance(),
  };
}

export const livePlatform: StagePlatform = {
  hasCore: () => window.Live2DCubismCore !== undefined,
  loadRuntime,
  nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),
  devicePixelRatio: () => window.devicePixelRatio,
  isPageVisible: () => document.visibilityState === "visible",
  onPageVisibilityChange: (listener) => document.addEventListener("visibilitychange", listener),
  onWindowResize: (listener) => window.addEventListener("resize", listener),
  createSizeObserver: (callback) => new ResizeObserver(() => callback()),
};
