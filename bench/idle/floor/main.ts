// The same-model floor: the avatar's model drawn with the app's libraries (pixi.js, the Cubism 4
// display library, the Cubism Core) at the app's size and placement, and nothing else: no frame
// gate, no texture fitting, no host channel. Query: w, h (CSS pixels), model (path under the
// page), scale, x, y (placement, as the app's fit computed), fps (ticker cap), res (resolution).
// Each second the title reads "frames <drawn> offscreen-webgl <true|false> page <visibility>",
// which the floor program prints.
import * as PIXI from "pixi.js";

const query = new URLSearchParams(location.search);
const number = (key: string, fallback: number) => Number(query.get(key) ?? fallback);

(window as unknown as { PIXI: unknown }).PIXI = PIXI;
const { Live2DModel } = await import("pixi-live2d-display/cubism4");

const app = new PIXI.Application({
  width: number("w", 960),
  height: number("h", 600),
  backgroundAlpha: 0,
  antialias: false,
  autoDensity: true,
  resolution: number("res", window.devicePixelRatio || 1),
  powerPreference: "default",
});
PIXI.Ticker.shared.maxFPS = number("fps", 30);
app.ticker.maxFPS = number("fps", 30);
document.body.appendChild(app.view);
const model = await Live2DModel.from(query.get("model") ?? "./live2d/chitose/chitose.model3.json", {
  autoInteract: false,
});
model.scale.set(number("scale", 0.2));
model.anchor.set(0.5, 0);
model.position.set(number("x", 480), number("y", 0));
app.stage.addChild(model);
let drawn = 0;
app.renderer.on("postrender", () => (drawn += 1));
let offscreenWebgl = "unknown";
setInterval(
  () => (document.title = `frames ${drawn} offscreen-webgl ${offscreenWebgl} page ${document.visibilityState}`),
  1000,
);

// Whether this engine gives a worker WebGL on an OffscreenCanvas: the way to draw off the page's
// main thread.
const probe = new Worker(
  URL.createObjectURL(
    new Blob(
      [
        `let gl = null; try { gl = typeof OffscreenCanvas === "function" && new OffscreenCanvas(4, 4).getContext("webgl"); } catch (e) {}
         postMessage(Boolean(gl));`,
      ],
      { type: "text/javascript" },
    ),
  ),
);
probe.onmessage = (event) => (offscreenWebgl = String(event.data));
