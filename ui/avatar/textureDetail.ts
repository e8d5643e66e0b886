// How much of a texture's detail the screen can show. A character's textures are painted for its
// largest use; drawn at a third of that size, the GL samples only their smaller mipmap levels and
// holds the full-size level for nothing (16 MiB of a 2048 × 2048 texture, in the process's own
// memory where the GL renders in software). So a texture is uploaded halved as often as every
// screen pixel still gets at least one texel, and again with more detail when drawn larger.

/** One drawable's mesh, as the Cubism core holds it. */
export interface DrawableMesh {
  textureIndex: number;
  /** Corner indices of the triangles into the vertex arrays. */
  indices: ArrayLike<number>;
  /** x, y pairs in model units. */
  positions: ArrayLike<number>;
  /** u, v pairs, each from 0 to 1 across the texture. */
  uvs: ArrayLike<number>;
}

/** A drawable whose area is under this share of its texture's total says little about density. */
const SLIVER_SHARE = 1 / 1000;

function triangleAreas(mesh: DrawableMesh, uScale: number, vScale: number): { texels: number; model: number } {
  let texels = 0;
  let model = 0;
  const { indices, positions: p, uvs: t } = mesh;
  for (let i = 0; i + 2 < indices.length; i += 3) {
    const a = indices[i] * 2;
    const b = indices[i + 1] * 2;
    const c = indices[i + 2] * 2;
    model += Math.abs((p[b] - p[a]) * (p[c + 1] - p[a + 1]) - (p[c] - p[a]) * (p[b + 1] - p[a + 1])) / 2;
    texels +=
      (Math.abs((t[b] - t[a]) * (t[c + 1] - t[a + 1]) - (t[c] - t[a]) * (t[b + 1] - t[a + 1])) / 2) * uScale * vScale;
  }
  return { texels, model };
}

/**
 * Texels per model pixel of each texture, as finely as its densest drawable is painted; drawables
 * too small to count are left out. 0 for a texture that no drawable uses.
 */
export function texelDensities(
  meshes: Iterable<DrawableMesh>,
  textureSizes: readonly { width: number; height: number }[],
  pixelsPerUnit: number,
): number[] {
  const found = textureSizes.map(() => [] as { density: number; area: number }[]);
  for (const mesh of meshes) {
    const size = textureSizes[mesh.textureIndex];
    if (!size) continue;
    const { texels, model } = triangleAreas(mesh, size.width, size.height);
    const area = model * pixelsPerUnit * pixelsPerUnit;
    if (area > 0 && texels > 0) found[mesh.textureIndex].push({ density: Math.sqrt(texels / area), area });
  }
  return found.map((drawables) => {
    const total = drawables.reduce((sum, d) => sum + d.area, 0);
    return drawables.reduce((max, d) => (d.area >= total * SLIVER_SHARE ? Math.max(max, d.density) : max), 0);
  });
}

/** The fewest texels a halved texture keeps along its shorter edge. */
const MIN_EDGE = 64;

/**
 * How many times a texture of `shortEdge` texels, `texelsPerModelPixel` dense, can be halved while
 * drawn at `screenPixelsPerModelPixel` and still give every screen pixel at least one texel.
 */
export function halvings(screenPixelsPerModelPixel: number, texelsPerModelPixel: number, shortEdge: number): number {
  if (!(screenPixelsPerModelPixel > 0) || !(texelsPerModelPixel > 0)) return 0;
  const spare = Math.floor(Math.log2(texelsPerModelPixel / screenPixelsPerModelPixel));
  const most = Math.floor(Math.log2(Math.max(1, shortEdge / MIN_EDGE)));
  return Math.max(0, Math.min(spare, most));
}
