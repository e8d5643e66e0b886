import { describe, expect, it } from "vitest";
import { createFrameGate } from "./frameGate";

const f32 = (...values: number[]) => Float32Array.from(values);

describe("frame gate", () => {
  it("draws the first frame, then only frames whose state differs from the last one drawn", () => {
    const gate = createFrameGate();
    const params = f32(0, 0.5, 1);
    const parts = f32(1, 1);
    expect(gate.shouldDraw([params, parts])).toBe(true);
    expect(gate.shouldDraw([params, parts])).toBe(false);
    // The state arrays are live: a write into them after the frame is a change.
    params[1] = 0.9;
    expect(gate.shouldDraw([params, parts])).toBe(true);
    expect(gate.shouldDraw([params, parts])).toBe(false);
    parts[0] = 0;
    expect(gate.shouldDraw([params, parts])).toBe(true);
  });

  it.each<[string, number[][], number[][]]>([
    ["a parameter moved", [[0, 0.5]], [[0, 0.51]]],
    ["a model joined", [[0, 0.5]], [[0, 0.5], [1]]],
    ["a model left", [[0, 0.5], [1]], [[0, 0.5]]],
    ["another model of other length took the place", [[0, 0.5]], [[0, 0.5, 0]]],
    ["a NaN became a number", [[Number.NaN]], [[0]]],
    ["a model with no state left (none drawn)", [[]], []],
  ])("draws when %s", (_what, before, after) => {
    const gate = createFrameGate();
    gate.shouldDraw(before.map((s) => f32(...s)));
    expect(gate.shouldDraw(after.map((s) => f32(...s)))).toBe(true);
  });

  it("compares at the precision the model keeps, and holds NaN equal to NaN", () => {
    const gate = createFrameGate();
    gate.shouldDraw([[0.1, Number.NaN]]);
    // The same values read from a float32 array, or given as doubles, are no change.
    expect(gate.shouldDraw([f32(0.1, Number.NaN)])).toBe(false);
    expect(gate.shouldDraw([[0.1, Number.NaN]])).toBe(false);
  });

  it("draws once after an invalidation even when nothing changed", () => {
    const gate = createFrameGate();
    const state = [f32(1, 2)];
    gate.shouldDraw(state);
    gate.invalidate();
    expect(gate.shouldDraw(state)).toBe(true);
    expect(gate.shouldDraw(state)).toBe(false);
  });

  it("keeps its own copy of what was drawn", () => {
    const gate = createFrameGate();
    const state = f32(1);
    gate.shouldDraw([state]);
    state[0] = 2;
    expect(gate.shouldDraw([state])).toBe(true);
    state[0] = 1;
    // Back to the first value is still a change from the last frame drawn (2).
    expect(gate.shouldDraw([state])).toBe(true);
  });
});
