// @vitest-environment node
// The project's own ESLint configuration, run on snippets placed in the layers: an import against
// the UI layer's order fails lint, one along it passes.
import path from "node:path";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";
import { UI_LAYERS } from "../../eslint.config.js";
import { layerOf } from "../../scripts/eslint-layer-order.js";

const root = path.resolve(import.meta.dirname, "../..");
const eslint = new ESLint({ cwd: root });

/** The layer-order messages ESLint gives `code` as the content of `file` (an existing file, so that the type-aware rules find it in the project). */
async function layerErrors(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: path.join(root, file) });
  return result!.messages.filter((m) => m.ruleId === "layers/layer-order").map((m) => m.message);
}

describe("the UI layer's order in ESLint", () => {
  it.each([
    [
      "voice reaching up into conversation",
      "voice/voiceController.ts",
      "../conversation/proactiveRequest",
      "sits below",
    ],
    [
      "the API client reaching up into the settings",
      "client/api/apiClient.ts",
      "../settings/settingsStore",
      "sits below",
    ],
    ["the logic reaching a screen", "client/privacy/privacyStore.ts", "../../ui/privacy/LookSign", "sits below"],
    ["conversation reaching the screens", "conversation/conversationStore.ts", "../ui/shell/AppShell", "sits below"],
    ["a shared ui part reaching the shell", "ui/common/icons.tsx", "../shell/HeaderBar", "sits below"],
    ["one screen area reaching a peer", "ui/chat/TextInputs.tsx", "../avatar/SpeechBubble", "are peers"],
    ["a speech module reaching the controller", "voice/speech/speechPlayback.ts", "../voiceController", "sits below"],
  ])("fails %s", async (_name, file, specifier, wording) => {
    const errors = await layerErrors(file, `export { x } from "${specifier}";\n`);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toContain(wording);
  });

  it.each([
    ["conversation using voice", "conversation/conversationStore.ts", "../voice/voiceStore"],
    ["voice using the API client", "voice/voiceController.ts", "../client/api"],
    ["the shell using a screen", "ui/shell/AppShell.tsx", "../settings/SettingsPage"],
    ["a file of its own folder", "client/api/apiClient.ts", "./timeouts"],
    ["a package", "client/api/apiClient.ts", "zustand"],
  ])("passes %s", async (_name, file, specifier) => {
    expect(await layerErrors(file, `export { x } from "${specifier}";\n`)).toEqual([]);
  });

  it("checks dynamic imports and type-only imports too", async () => {
    const code = `export type { X } from "../../ui/shell/AppShell";\nexport const y = () => import("../../conversation/answer");\n`;
    expect(await layerErrors("client/api/apiClient.ts", code)).toHaveLength(2);
  });

  it("places a file in the longest folder that holds it, and nothing outside the layers", () => {
    expect(layerOf("voice/voiceController.ts", UI_LAYERS)?.folder).toBe("voice");
    expect(layerOf("voice/speech/speechPlayback.ts", UI_LAYERS)?.folder).toBe("voice/speech");
    expect(layerOf("voiceover/x.ts", UI_LAYERS)).toBeNull();
    expect(layerOf("assets/main.ts", UI_LAYERS)).toBeNull();
  });
});
