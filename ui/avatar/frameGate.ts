// Software GL pays for every frame drawn, and the browser view then composites the canvas again.
// A frame is only drawn when what it shows can differ from the frame before: a model's state
// (the values its drawables are computed from) changed, or the stage was told that size, layout
// or models changed. An idle character between blinks then costs almost nothing.

export interface FrameGate {
  /** The next frame is drawn whatever the states say (resize, refit, model swap, lost context). */
  invalidate(): void;
  /**
   * Answers whether to draw a frame showing these states, and remembers them as drawn when so.
   * `states` are the arrays a frame is computed from, in a fixed order (for a Live2D model: its
   * parameter values and part opacities after the frame's update).
   */
  shouldDraw(states: ReadonlyArray<ArrayLike<number>>): boolean;
}

export function createFrameGate(): FrameGate {
  let dirty = true;
  let drawn: Float32Array[] = [];

  const same = (states: ReadonlyArray<ArrayLike<number>>) => {
    if (states.length !== drawn.length) return false;
    for (let i = 0; i < states.length; i++) {
      const now = states[i];
      const then = drawn[i];
      if (now.length !== then.length) return false;
      for (let j = 0; j < now.length; j++) {
        // Object.is, so that a NaN written into a parameter counts as unchanged only against NaN.
        if (!Object.is(Math.fround(now[j]), then[j])) return false;
      }
    }
    return true;
  };

  return {
    invalidate() {
      dirty = true;
    },
    shouldDraw(states) {
      if (!dirty && same(states)) return false;
      dirty = false;
      drawn = states.map((s) => Float32Array.from(s));
      return true;
    },
  };
}
