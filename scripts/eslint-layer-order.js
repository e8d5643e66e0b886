// @ts-check
// The ESLint rule behind the UI layer's order (HACKING.md): a file imports from its own folder and
// from the folders of lower layers only, so that no two folders depend on each other.
import path from "node:path";

/**
 * @typedef {object} LayerOrderOptions
 * @property {string} root The folder the layer folders are named from (the repository).
 * @property {string[][]} layers Folders from the lowest layer up; the folders of one layer are peers
 *   and do not import each other. A file belongs to the longest folder that holds it.
 */

/**
 * The folder of `file` among the layers and its layer's index, or null outside every layer.
 * @param {string} file a path relative to the root, with forward slashes
 * @param {string[][]} layers
 * @returns {{ folder: string, rank: number } | null}
 */
export function layerOf(file, layers) {
  /** @type {{ folder: string, rank: number } | null} */
  let found = null;
  layers.forEach((folders, rank) => {
    for (const folder of folders) {
      const holds = file === folder || file.startsWith(`${folder}/`);
      if (holds && (!found || folder.length > found.folder.length)) found = { folder, rank };
    }
  });
  return found;
}

/** @type {import("eslint").Rule.RuleModule} */
export const layerOrderRule = {
  meta: {
    type: "problem",
    docs: { description: "Imports follow the UI layer's order: own folder or a lower layer only." },
    schema: [
      {
        type: "object",
        properties: {
          root: { type: "string" },
          layers: { type: "array", items: { type: "array", items: { type: "string" } } },
        },
        required: ["root", "layers"],
        additionalProperties: false,
      },
    ],
    messages: {
      upward:
        "{{from}}/ sits below {{to}}/ in the UI layer's order (HACKING.md) and may not import it; " +
        "move the shared part down or have the caller above pass it in.",
      peer: "{{from}}/ and {{to}}/ are peers in the UI layer's order (HACKING.md) and may not import each other.",
    },
  },
  create(context) {
    // ESLint has checked the options against the schema above.
    /** @type {unknown} */
    const options = context.options[0];
    const { root, layers } = /** @type {LayerOrderOptions} */ (options);
    const relative = (/** @type {string} */ file) => path.relative(root, file).split(path.sep).join("/");
    const from = layerOf(relative(context.filename), layers);
    if (!from) return {};
    const directory = path.dirname(context.filename);

    /** @param {import("estree").Node | null | undefined} source */
    const check = (source) => {
      if (!source || source.type !== "Literal" || typeof source.value !== "string") return;
      const specifier = source.value;
      // Packages and aliases are outside the layers.
      if (!specifier.startsWith(".")) return;
      const to = layerOf(relative(path.resolve(directory, specifier)), layers);
      if (!to || to.folder === from.folder || to.rank < from.rank) return;
      context.report({
        node: source,
        messageId: to.rank === from.rank ? "peer" : "upward",
        data: { from: from.folder, to: to.folder },
      });
    };

    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
    };
  },
};

export default { rules: { "layer-order": layerOrderRule } };
