import type { RendererConfig } from "../bridge";
import { defineStore } from "../store/store";

/** The configuration the host hands the page at boot; empty until then. */
const rendererConfigStore = defineStore<{ config: RendererConfig | null }>(() => ({ config: null }));

export function setRendererConfig(config: RendererConfig): void {
  rendererConfigStore.setState({ config });
}

export function getRendererConfig(): RendererConfig {
  const { config } = rendererConfigStore.getState();
  if (!config) {
    throw new Error("RendererConfig is not initialized yet.");
  }
  return config;
}
