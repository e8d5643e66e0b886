export interface FitInput {
  /** The renderer's screen size in CSS pixels. */
  canvasWidth: number;
  canvasHeight: number;
  /** The model's own canvas size in model pixels. */
  modelCanvasWidth: number;
  modelCanvasHeight: number;
  topPadding?: number;
  scaleFactor?: number;
}

export interface FitResult {
  scale: number;
  anchorX: number;
  anchorY: number;
  x: number;
  y: number;
}

/**
 * Places a model so that it spans the area's width times the scale factor, centred horizontally.
 * A model taller than the area is pinned to the top (its feet are cut off, never its head); a
 * shorter one is centred vertically.
 */
export function computeFit({
  canvasWidth,
  canvasHeight,
  modelCanvasWidth,
  modelCanvasHeight,
  topPadding = 0,
  scaleFactor = 1,
}: FitInput): FitResult {
  const scale = (canvasWidth / modelCanvasWidth) * scaleFactor;
  const scaledHeight = modelCanvasHeight * scale;
  const y = scaledHeight <= canvasHeight ? (canvasHeight - scaledHeight) / 2 : 0;
  return { scale, anchorX: 0.5, anchorY: topPadding, x: canvasWidth / 2, y };
}
