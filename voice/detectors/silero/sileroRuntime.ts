import * as ort from "onnxruntime-web/wasm";
import { noteEchoCancellerUnavailable, openEchoCancelledFrames } from "../../echo/echoCapture";
import { MICROPHONE_CONSTRAINTS } from "../captureCallbacks";
import type { FrameSource, SileroModel, SileroPlatform } from "./sileroDetector";
import { SILERO } from "./sileroFrames";
import { FRAME_CUTTER_NAME, type FrameCutterOptions } from "./frameCutter";
import frameCutterUrl from "./frameCutter.worklet.ts?worker&url";

/** Where the model and the runtime's files lie in the packed assets. */
export const VAD_ASSETS = Object.freeze({
  model: "/vad/silero_vad_v5.onnx",
  folder: "/vad/",
});

const STATE_SHAPE = [2, 1, 128];

/** Overrides for tests under automation; normal runs use the packed assets. */
export interface SileroRuntimeOverrides {
  modelUrl?: string;
}

function configureRuntime(): void {
  // The browser view gives the page no SharedArrayBuffer, so the runtime cannot use threads.
  ort.env.wasm.numThreads = 1;
  ort.env.wasm.proxy = false;
  ort.env.wasm.wasmPaths = new URL(VAD_ASSETS.folder, document.baseURI).href;
  ort.env.logLevel = "error";
}

export async function loadSileroModel(modelUrl: string = VAD_ASSETS.model): Promise<SileroModel> {
  configureRuntime();
  const response = await fetch(new URL(modelUrl, document.baseURI).href);
  if (!response.ok) throw new Error(`Silero model not available: ${response.status} ${modelUrl}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  const session = await ort.InferenceSession.create(bytes, {
    executionProviders: ["wasm"],
    logSeverityLevel: 3,
  });
  const sr = new ort.Tensor("int64", BigInt64Array.from([BigInt(SILERO.sampleRate)]), [1]);
  return {
    initialState: () => new ort.Tensor("float32", new Float32Array(2 * 128), STATE_SHAPE),
    async run(frame, state) {
      const input = new ort.Tensor("float32", frame, [1, frame.length]);
      const out = await session.run({ input, state: state as ort.Tensor, sr });
      return { probability: (out.output.data as Float32Array)[0], state: out.stateN };
    },
    release() {
      void session.release().catch(() => undefined);
    },
  };
}

/**
 * The microphone through the echo canceller, which hands over 16 kHz frames of 512 samples with
 * the app's own voice removed. Where the canceller cannot run, the frame cutter worklet (frameCutter.ts) resamples
 * the microphone as it is: its processing context runs at the platform's default rate and is
 * shared by the restarts after an utterance cap. Each start opens the microphone anew.
 */
export function createBrowserSileroPlatform(overrides: SileroRuntimeOverrides = {}): SileroPlatform {
  let context: AudioContext | null = null;
  let workletReady: Promise<void> | null = null;

  const ensureContext = async (): Promise<AudioContext> => {
    if (!context) {
      context = new AudioContext();
      workletReady = context.audioWorklet.addModule(new URL(frameCutterUrl, document.baseURI).href);
    }
    await workletReady;
    if (context.state === "suspended") await context.resume().catch(() => undefined);
    return context;
  };

  return {
    loadModel: () => loadSileroModel(overrides.modelUrl),
    async openFrames(onFrame, onEnded): Promise<FrameSource> {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: MICROPHONE_CONSTRAINTS });
      try {
        const cleaned = await openEchoCancelledFrames(stream, SILERO.frameSamples, onFrame);
        return {
          stop() {
            cleaned.stop();
            stream.getTracks().forEach((track) => track.stop());
          },
        };
      } catch (error) {
        noteEchoCancellerUnavailable(error);
      }
      try {
        const ctx = await ensureContext();
        const source = ctx.createMediaStreamSource(stream);
        const processorOptions: FrameCutterOptions = {
          frameSamples: SILERO.frameSamples,
          frameRate: SILERO.sampleRate,
        };
        const cutter = new AudioWorkletNode(ctx, FRAME_CUTTER_NAME, { processorOptions });
        cutter.port.onmessage = (event: MessageEvent<unknown>) => {
          if (event.data instanceof Float32Array) onFrame(event.data);
        };
        source.connect(cutter);
        // Connected to the output so the graph pulls it; the cutter writes silence.
        cutter.connect(ctx.destination);
        for (const track of stream.getTracks()) track.addEventListener("ended", onEnded);
        return {
          stop() {
            for (const track of stream.getTracks()) track.removeEventListener("ended", onEnded);
            cutter.port.onmessage = null;
            cutter.port.postMessage("stop");
            cutter.disconnect();
            source.disconnect();
            stream.getTracks().forEach((track) => track.stop());
          },
        };
      } catch (error) {
        stream.getTracks().forEach((track) => track.stop());
        throw error;
      }
    },
    release() {
      const ctx = context;
      context = null;
      workletReady = null;
      void ctx?.close().catch(() => undefined);
    },
  };
}
