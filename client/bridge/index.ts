// The client bridge: the only way the UI layer reaches the host. Importing this module installs the
// four global objects, so the main script imports it before anything else.
import { buildConfig } from "./buildConfig";
import { createAuthStorage, createCapture, createWindowBridge } from "./hostObjects";
import { createPavoChat } from "./pavoChat";

export { base64ToBytes } from "./base64";
export { InFlightGuard } from "./inFlightGuard";
export { startWindowDrag, toggleWindowMaximize, restartProcess } from "./hostObjects";
export { isAuthCallbackUrl, UNTRUSTED_AUTH_URL_ERROR } from "./pavoChat";
export { getExcludedApps, setExcludedApps, type ExcludedApps } from "./privacy";
export type {
  CapturedFrame,
  ExcludedInFront,
  FrameUrl,
  PavoChatAuthStorage,
  PavoChatBridge,
  PavoChatCapture,
  PavoChatWindow,
  RendererConfig,
  ScreenFrame,
  WipeMenuOptions,
} from "./types";

export function installBridge(): void {
  window.pavoChat = createPavoChat(buildConfig);
  window.pavoChatAuthStorage = createAuthStorage();
  window.pavoChatCapture = createCapture();
  window.pavoChatWindow = createWindowBridge();
}

installBridge();
