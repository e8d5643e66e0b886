// The stage's platform in the browser view: the Cubism Core as a classic script, the 2D renderer
// and the Cubism 4 display library as modules loaded on first use, and the page's own events.
import type { DisplayRuntime, StagePlatform, StageModel } from "./avatarStage";

declare global {
  interface Window {
    Live2DCubismCore?: unknown;
    PIXI?: unknown;
  }
}

interface CubismDisplayModule {
  Live2DModel: { from(path: string, options: object): Promise<StageModel> };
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
      return {
        view: app.view,
        screen: app.screen,
        resize: (width, height) => app.renderer.resize(width, height),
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
    loadModel: (path, options) => display.Live2DModel.from(path, options),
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
