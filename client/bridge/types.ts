/** Configuration of the UI layer: three build-time values and the derived web-app origin. */
export interface RendererConfig {
  backendApiUrl: string;
  webAppUrl: string;
  supabaseUrl: string;
  supabasePublishableKey: string;
}

/** One screen image as the host answers it from `capture_frames`. */
export interface CapturedFrame {
  imageBase64: string;
  mimeType: string;
}

/** One screen image as the host answers it from `capture_frame_urls`: a one-time URL of its bytes. */
export interface FrameUrl {
  url: string;
  mimeType: string;
}

/** One screen image as the rest of the UI layer uses it. */
export interface ScreenFrame {
  imageBytes: Uint8Array;
  mimeType: string;
  /** ISO 8601 UTC with milliseconds; the same for every frame of one capture. */
  capturedAt: string;
}

export interface WipeMenuOptions {
  onExitWipe: () => void;
  onOpenSettings: () => void;
  /** Text of the third entry; it names what choosing it does. */
  muteLabel: string;
  onToggleMute: () => void;
  onQuit: () => void;
}

export interface PavoChatBridge {
  getConfig(): Promise<RendererConfig>;
  openAuthUrl(url: string): Promise<void>;
  onAuthCallback(handler: (url: string) => void): () => void;
}

export interface PavoChatAuthStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

/** A look the host did not take: an app kept out of pictures had its window in front. */
export interface ExcludedInFront {
  excludedApp: string;
}

export interface PavoChatCapture {
  frames(): Promise<ScreenFrame[]>;
  /** Like `frames`, but takes no picture at all while an app kept out of pictures is in front. */
  framesUnlessExcludedInFront?(): Promise<ScreenFrame[] | ExcludedInFront>;
}

export interface PavoChatWindow {
  setWipeMode(enabled: boolean): Promise<void>;
  setWipeMenuMode(enabled: boolean): Promise<void>;
  quit(): Promise<void>;
  popupWipeMenu(options: WipeMenuOptions): Promise<void>;
}

declare global {
  interface Window {
    pavoChat?: PavoChatBridge;
    pavoChatAuthStorage?: PavoChatAuthStorage;
    pavoChatCapture?: PavoChatCapture;
    pavoChatWindow?: PavoChatWindow;
  }
}
