// The stage's platform in the browser view: the Cubism Core as a classic script, the 2D renderer
// and the Cubism 4 display library as modules loaded on first use, and the page's own events.
import type { DisplayRuntime, StagePlatform, StageModel } from "./avatarStage";
import { createFrameGate } from "./frameGate";
import { halvings, texelDensities, type DrawableMesh } from "./textureDetail";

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
  scale: StageModel["scale"] & { x: number };
  internalModel: NonNullable<StageModel["internalModel"]> & {
    update(dt: number, now: number): void;
    on(event: "beforeModelUpdate", listener: () => void): void;
    pixelsPerUnit: number;
    coreModel: {
      update(): void;
      getModel(): {
        parameters: { values: Float32Array };
        parts: { opacities: Float32Array };
        drawables: CoreDrawables;
      };
    };
  };
}

/** The Cubism core's drawables: the meshes that map the textures onto the model. */
interface CoreDrawables {
  count: number;
  textureIndices: Int32Array;
  indices: Uint16Array[];
  vertexPositions: Float32Array[];
  vertexUvs: Float32Array[];
}

/** Marks a model whose drawn state can be read by the frame gate. */
const drawnState = new WeakMap<object, Float32Array[]>();

/** What the image holding is concerned with of a model's textures (pixi's BaseTexture). */
interface ImageTexture {
  baseTexture: {
    destroyed: boolean;
    dirtyId: number;
    _glTextures: Record<number, { dirtyId: number } | undefined>;
    // With createBitmap set, the resource uploads `bitmap` instead of its image and then drops it.
    resource?: { source?: unknown; url?: string; createBitmap?: boolean; bitmap?: HTMLCanvasElement | null };
  };
}

// A texture's image keeps its decoded pixels in the page (16 MiB for 2048 × 2048) beside the copy
// the GL holds once uploaded. Once a frame has uploaded it, the image is emptied; a lost and
// restored context loads the file again and uploads it anew. "reloading" lasts until it has.
const imageState = new WeakMap<ImageTexture["baseTexture"], "held" | "emptied" | "reloading">();

// A texture's halved copy, handed to the display library for its upload; its pixels are released
// with the image's, not whenever the collector gets to the canvas.
const halvedCopies = new WeakMap<ImageTexture["baseTexture"], HTMLCanvasElement>();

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
    const copy = halvedCopies.get(base);
    if (copy) copy.width = copy.height = 0;
    halvedCopies.delete(base);
    // Any later upload is from the image, once it is loaded again.
    if (base.resource) base.resource.createBitmap = false;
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

type Base = ImageTexture["baseTexture"];

/** Texels per model pixel of each of a model's textures, read once its meshes are known. */
const densities = new WeakMap<object, number[]>();

/** Halvings and size of the copy of each texture that the GL holds, or is about to be given. */
const uploaded = new WeakMap<Base, { halvings: number; width: number; height: number }>();

function* meshes(drawables: CoreDrawables): Iterable<DrawableMesh> {
  for (let i = 0; i < drawables.count; i++) {
    yield {
      textureIndex: drawables.textureIndices[i],
      indices: drawables.indices[i],
      positions: drawables.vertexPositions[i],
      uvs: drawables.vertexUvs[i],
    };
  }
}

function measureDensities(model: LiveModel) {
  const images = model.textures.map(textureImage);
  if (images.some((image) => !image?.naturalWidth)) return;
  // The meshes hold positions once the core has computed a pose.
  model.internalModel.coreModel.update();
  const sizes = images.map((image) => ({ width: image!.naturalWidth, height: image!.naturalHeight }));
  densities.set(
    model,
    texelDensities(
      meshes(model.internalModel.coreModel.getModel().drawables),
      sizes,
      model.internalModel.pixelsPerUnit,
    ),
  );
}

/** The image halved `times` times; each step averages 2 × 2 texels, as a mipmap level does. */
function halved(image: HTMLImageElement, times: number): HTMLCanvasElement | null {
  let source: HTMLImageElement | HTMLCanvasElement = image;
  let width = image.naturalWidth;
  let height = image.naturalHeight;
  for (let i = 0; i < times; i++) {
    width = Math.max(1, width >> 1);
    height = Math.max(1, height >> 1);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    // Drawn by the CPU: an accelerated canvas would start the engine's GL context for 2D drawing
    // and keep the full image on it, which holds more than the halving saves.
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return null;
    context.drawImage(source, 0, 0, width, height);
    if (source instanceof HTMLCanvasElement) source.width = source.height = 0;
    source = canvas;
  }
  return source instanceof HTMLCanvasElement ? source : null;
}

/**
 * Gives each texture of `model` that the GL does not hold yet the detail that its drawn size
 * needs, and loads again the image of one drawn with too little, so that it is uploaded anew.
 */
function fitTextureDetail(
  model: LiveModel,
  screenPixelsPerModelPixel: number,
  contextId: number,
  reload: (texture: ImageTexture) => void,
) {
  const measured = densities.get(model);
  model.textures.forEach((texture, index) => {
    const base = texture.baseTexture;
    const image = textureImage(texture);
    const resource = base.resource;
    if (!image || !resource || base.destroyed) return;
    const state = imageState.get(base) ?? "held";
    if (state === "held" && !base._glTextures[contextId] && image.naturalWidth > 0) {
      const wanted = halvings(
        screenPixelsPerModelPixel,
        measured?.[index] ?? 0,
        Math.min(image.naturalWidth, image.naturalHeight),
      );
      const bitmap = wanted > 0 ? halved(image, wanted) : null;
      resource.createBitmap = bitmap !== null;
      resource.bitmap = bitmap;
      if (bitmap) halvedCopies.set(base, bitmap);
      uploaded.set(base, {
        halvings: bitmap ? wanted : 0,
        width: bitmap?.width ?? image.naturalWidth,
        height: bitmap?.height ?? image.naturalHeight,
      });
    } else if (state === "emptied") {
      const held = uploaded.get(base);
      // The file's shorter edge: the image is emptied by now.
      const size = held ? Math.min(held.width, held.height) << held.halvings : 0;
      if (held && halvings(screenPixelsPerModelPixel, measured?.[index] ?? 0, size) < held.halvings) reload(texture);
    }
  });
}

interface CubismDisplayModule {
  Live2DModel: { from(path: string, options: object): Promise<LiveModel> };
  CubismShader_WebGL: { getInstance(): { _shaderSets?: unknown } };
}

async function loadRuntime(): Promise<DisplayRuntime> {
  const PIXI = await import("pixi.js");
  // The document's policy allows no eval; this makes the renderer sync shader uniforms without
  // generating functions from text (and skip its check for that, which would fail).
  const { install } = await import("@pixi/unsafe-eval");
  install(PIXI);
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
      // Drops the texture's GL copy once its image is back, so that the next frame uploads it anew.
      const uploadAgain = (base: Base) => {
        renderer.texture.destroyTexture(base);
        gate.invalidate();
      };
      const reloadForDetail = (texture: ImageTexture) => reloadImages([texture], uploadAgain);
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
          for (const child of app.stage.children) {
            const model = child as unknown as LiveModel;
            if (!model.textures) continue;
            fitTextureDetail(model, Math.abs(model.scale.x) * app.renderer.resolution, contextId(), reloadForDetail);
          }
          app.render();
          drawn += 1;
          for (const textures of stageTextures()) emptyUploadedImages(textures, contextId());
        },
        undefined,
        PIXI.UPDATE_PRIORITY.LOW,
      );
      app.view.addEventListener("webglcontextrestored", () => {
        for (const textures of stageTextures()) {
          // Until its image is back, the display library must find no bitmap to upload instead, and
          // the texture has no copy in the new context.
          for (const { baseTexture } of textures) {
            if (baseTexture.resource) baseTexture.resource.createBitmap = false;
            uploaded.delete(baseTexture);
          }
          reloadImages(textures, uploadAgain);
        }
        gate.invalidate();
      });
      return {
        view: app.view,
        screen: app.screen,
        resize: (width, height) => app.renderer.resize(width, height),
        invalidate: () => gate.invalidate(),
        drawnFrames: () => drawn,
        textureSizes: () =>
          stageTextures()
            .flat()
            .map((texture) => uploaded.get(texture.baseTexture) ?? null),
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
      measureDensities(model);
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
