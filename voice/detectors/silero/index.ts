// The Silero detector's separately loaded part: the model runtime comes with it, so a failure to
// load this chunk is a failure to start the detector and the caller falls back to another.
import type { CaptureCallbacks, StopCapture } from "../captureCallbacks";
import { startSileroWith } from "./sileroDetector";
import { createBrowserSileroPlatform, type SileroRuntimeOverrides } from "./sileroRuntime";

export { loadSileroModel } from "./sileroRuntime";

export function startSileroVoiceCapture(
  callbacks: CaptureCallbacks,
  overrides: SileroRuntimeOverrides = {},
): Promise<StopCapture> {
  return startSileroWith(createBrowserSileroPlatform(overrides), callbacks);
}
