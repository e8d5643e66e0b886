import { invoke, listen } from "./ipc";
import type {
  ExcludedInFront,
  FrameUrl,
  PavoChatAuthStorage,
  PavoChatCapture,
  PavoChatWindow,
  ScreenFrame,
  WipeMenuOptions,
} from "./types";

export function createAuthStorage(): PavoChatAuthStorage {
  return {
    async getItem(key) {
      const value = await invoke<string | null>("auth_storage_get", { key });
      return value ?? null;
    },
    async setItem(key, value) {
      await invoke("auth_storage_set", { key, value });
    },
    async removeItem(key) {
      await invoke("auth_storage_remove", { key });
    },
  };
}

/** Reads the bytes of one captured frame; the host serves each frame URL once. */
async function fetchFrame(url: string): Promise<Uint8Array> {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) throw new Error(`The captured frame could not be read (HTTP ${response.status}).`);
  return new Uint8Array(await response.arrayBuffer());
}

/** Turns the host's frame URLs into Screen frames. */
async function fetchFrames(captured: FrameUrl[]): Promise<ScreenFrame[]> {
  // One timestamp for the whole capture, taken once the host has answered.
  const capturedAt = new Date().toISOString();
  return Promise.all(
    captured.map(async (frame) => ({
      imageBytes: await fetchFrame(frame.url),
      mimeType: frame.mimeType,
      capturedAt,
    })),
  );
}

export function createCapture(): PavoChatCapture {
  return {
    async frames(): Promise<ScreenFrame[]> {
      // The JPEG bytes come as a binary body from the asset scheme, not as base64 inside the
      // JSON reply, which the page would have to parse and decode again.
      return fetchFrames(await invoke<FrameUrl[]>("capture_frame_urls"));
    },
    async framesUnlessExcludedInFront(): Promise<ScreenFrame[] | ExcludedInFront> {
      const answer = await invoke<FrameUrl[] | ExcludedInFront>("capture_frame_urls", {
        skipWhenExcludedInFront: true,
      });
      if (!Array.isArray(answer)) return { excludedApp: String(answer.excludedApp) };
      return fetchFrames(answer);
    },
  };
}

type MenuItem = { id: string; text: string } | { separator: true };
type MenuActions = Map<string, () => void>;

const MENU_EVENT = "menu://activate";

/**
 * Chosen menu entries arrive as one shell event for every menu. One subscription serves all popups;
 * each popup registers its actions under the menu id the shell gave it.
 */
class MenuEvents {
  private readonly pending = new Map<number, MenuActions>();
  private subscription: Promise<void> | null = null;

  ensureSubscribed(): Promise<void> {
    if (!this.subscription) {
      this.subscription = listen(MENU_EVENT, (payload) => this.dispatch(payload)).then(
        () => undefined,
        (error: unknown) => {
          // Let the next popup try again instead of failing forever.
          this.subscription = null;
          throw error;
        },
      );
    }
    return this.subscription;
  }

  register(menu: number, actions: MenuActions): void {
    this.pending.set(menu, actions);
  }

  forget(menu: number): void {
    this.pending.delete(menu);
  }

  private dispatch(payload: unknown): void {
    if (typeof payload !== "object" || payload === null) return;
    const { menu, id } = payload as { menu?: unknown; id?: unknown };
    if (typeof menu !== "number" || typeof id !== "string") return;
    const action = this.pending.get(menu)?.get(id);
    if (!action) return;
    try {
      action();
    } catch (error) {
      console.error("[wipe] menu action failed", error);
    }
  }
}

export function createWindowBridge(): PavoChatWindow {
  const menuEvents = new MenuEvents();

  const setWipeMenuMode = async (enabled: boolean) => {
    await invoke("set_wipe_menu_mode", { enabled });
  };

  return {
    async setWipeMode(enabled) {
      await invoke("set_wipe_mode", { enabled });
    },
    setWipeMenuMode,
    async quit() {
      await invoke("quit_app");
    },
    async popupWipeMenu(options: WipeMenuOptions) {
      const entries: Array<{ id: string; text: string; action: () => void } | null> = [
        { id: "exit-wipe", text: "ウィンドウ表示", action: options.onExitWipe },
        { id: "settings", text: "設定", action: options.onOpenSettings },
        { id: "mute", text: options.muteLabel, action: options.onToggleMute },
        null,
        { id: "quit", text: "終了", action: options.onQuit },
      ];
      const items: MenuItem[] = entries.map((entry) =>
        entry ? { id: entry.id, text: entry.text } : { separator: true },
      );
      const actions: MenuActions = new Map();
      for (const entry of entries) {
        if (entry) actions.set(entry.id, entry.action);
      }

      await menuEvents.ensureSubscribed();
      const rid = await invoke<number>("plugin:menu|new", { items });
      menuEvents.register(rid, actions);
      try {
        await setWipeMenuMode(true);
        let popupError: { error: unknown } | null = null;
        try {
          await invoke("plugin:menu|popup", { rid });
        } catch (error) {
          popupError = { error };
        }
        // The host must leave menu mode even when the popup failed; the popup's error then wins.
        try {
          await setWipeMenuMode(false);
        } catch (error) {
          if (!popupError) throw error;
          console.error("[wipe] leaving menu mode failed", error);
        }
        if (popupError) throw popupError.error;
      } finally {
        // The shell emits the chosen entry before the popup call answers, so nothing is lost here.
        menuEvents.forget(rid);
      }
    },
  };
}

/** Shell window and process operations that the wipe layout and the update notice need. */
export async function startWindowDrag(): Promise<void> {
  await invoke("plugin:window|start_dragging", {});
}

export async function toggleWindowMaximize(): Promise<void> {
  await invoke("plugin:window|toggle_maximize", {});
}

export async function restartProcess(): Promise<void> {
  await invoke("plugin:process|restart", {});
}
