import type { RendererConfig } from "../bridge";

let slot: RendererConfig | null = null;

export function setRendererConfig(config: RendererConfig): void {
  slot = config;
}

export function getRendererConfig(): RendererConfig {
  if (!slot) {
    throw new Error("RendererConfig is not initialized yet.");
  }
  return slot;
}

/** Empties the slot so that tests can boot again. */
export function resetRendererConfigForTests(): void {
  slot = null;
}
