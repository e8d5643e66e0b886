import { describe, expect, it } from "vitest";
import { halvings, texelDensities, type DrawableMesh } from "./textureDetail";

/** A square of `side` model units at the origin, mapped onto the UV square from `u0, v0` to `u1, v1`. */
function square(textureIndex: number, side: number, [u0, v0, u1, v1]: number[]): DrawableMesh {
  return {
    textureIndex,
    indices: [0, 1, 2, 0, 2, 3],
    positions: [0, 0, side, 0, side, side, 0, side],
    uvs: [u0, v0, u1, v0, u1, v1, u0, v1],
  };
}

describe("texelDensities", () => {
  const sizes = [
    { width: 1024, height: 1024 },
    { width: 2048, height: 1024 },
    { width: 512, height: 512 },
  ];

  it("gives each texture the texels per model pixel of its densest drawable", () => {
    const densities = texelDensities(
      [
        // 1 unit = 100 model pixels, painted on 512 × 512 texels: 5.12 texels per model pixel.
        square(0, 1, [0, 0, 0.5, 0.5]),
        // The same texture painted more sparsely elsewhere: 2.56.
        square(0, 2, [0.5, 0.5, 1, 1]),
        // 1024 × 512 texels over 4 × 4 units: not square, so the geometric mean, 512 / 400 × √2.
        square(1, 4, [0, 0, 0.5, 0.5]),
      ],
      sizes,
      100,
    );
    expect(densities[0]).toBeCloseTo(5.12, 6);
    expect(densities[1]).toBeCloseTo(Math.sqrt(1024 * 512) / 400, 6);
    // No drawable uses the third texture.
    expect(densities[2]).toBe(0);
  });

  it("leaves out slivers, degenerate triangles and drawables of unknown textures", () => {
    const densities = texelDensities(
      [
        square(0, 10, [0, 0, 0.5, 0.5]),
        // A thousandth of the texture's area would count; this is less, at a far higher density.
        square(0, 0.3, [0, 0, 1, 1]),
        { textureIndex: 0, indices: [0, 1, 2], positions: [0, 0, 1, 1, 2, 2], uvs: [0, 0, 1, 1, 0, 1] },
        square(7, 1, [0, 0, 1, 1]),
      ],
      sizes,
      100,
    );
    expect(densities[0]).toBeCloseTo(0.512, 9);
    expect(densities.slice(1)).toEqual([0, 0]);
  });
});

describe("halvings", () => {
  it.each([
    // screen px per model px, texels per model px, shorter edge, halvings
    { screen: 0.36, texels: 1, edge: 2048, expected: 1 },
    { screen: 0.5, texels: 1, edge: 2048, expected: 1 },
    { screen: 0.51, texels: 1, edge: 2048, expected: 0 },
    { screen: 1.44, texels: 1, edge: 2048, expected: 0 },
    { screen: 0.1, texels: 1, edge: 2048, expected: 3 },
    // Never below 64 texels on the shorter edge.
    { screen: 0.001, texels: 1, edge: 256, expected: 2 },
    { screen: 0.001, texels: 1, edge: 64, expected: 0 },
    // Nothing known, nothing halved.
    { screen: 0.36, texels: 0, edge: 2048, expected: 0 },
    { screen: 0, texels: 1, edge: 2048, expected: 0 },
    { screen: Number.NaN, texels: 1, edge: 2048, expected: 0 },
  ])(
    "$screen screen px and $texels texels per model px, $edge texels: $expected",
    ({ screen, texels, edge, expected }) => {
      expect(halvings(screen, texels, edge)).toBe(expected);
    },
  );
});
