import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64ToBytes } from "./base64";
import { BUILD_CONFIG_DEFAULTS, readBuildConfig, type BuildConfig } from "./buildConfig";
import { createCapture, createWindowBridge } from "./hostObjects";
import { InFlightGuard } from "./inFlightGuard";
import { createPavoChat, deriveWebAppUrl, isAuthCallbackUrl, UNTRUSTED_AUTH_URL_ERROR } from "./pavoChat";
import { FakeIpc } from "./testIpc";
import type { WipeMenuOptions } from "./types";

const build = (overrides: Partial<BuildConfig> = {}): BuildConfig => ({ ...BUILD_CONFIG_DEFAULTS, ...overrides });

let ipc: FakeIpc;
beforeEach(() => {
  ipc = new FakeIpc().install();
});
afterEach(() => {
  delete window.__SELKA_IPC__;
});

describe("getConfig", () => {
  it.each([
    ["https://api.selka.example", "https://selka.example"],
    ["https://api.selka.example:8443/v1/?q=1#f", "https://selka.example"],
    ["http://api.selka.example", "http://selka.example"],
    ["https://backend.selka.example", "https://backend.selka.example"],
    ["https://api.api.selka.example", "https://api.selka.example"],
    ["http://127.0.0.1:8787", "http://127.0.0.1:5174"],
    ["http://127.0.0.1", "http://127.0.0.1:5174"],
    ["https://localhost:9999/base", "http://127.0.0.1:5174"],
    ["not a url", ""],
  ])("derives the web app of backend %s as %s", async (backendApiUrl, webAppUrl) => {
    const config = await createPavoChat(build({ backendApiUrl })).getConfig();
    expect(config).toEqual({
      backendApiUrl,
      webAppUrl,
      supabaseUrl: BUILD_CONFIG_DEFAULTS.supabaseUrl,
      supabasePublishableKey: BUILD_CONFIG_DEFAULTS.supabasePublishableKey,
    });
  });

  it("uses the configured development address for a loopback backend", () => {
    expect(deriveWebAppUrl("http://localhost:1", "http://127.0.0.1:6000")).toBe("http://127.0.0.1:6000");
  });

  it("takes defaults for unset build variables and keeps deliberately empty ones", () => {
    expect(readBuildConfig({})).toEqual(BUILD_CONFIG_DEFAULTS);
    expect(BUILD_CONFIG_DEFAULTS.supabasePublishableKey).toMatch(/^[A-Za-z0-9_]{46}$/);
    const config = readBuildConfig({ SELKA_BACKEND_URL: "https://api.x.example", SELKA_PUBLISHABLE_KEY: "" });
    expect(config.backendApiUrl).toBe("https://api.x.example");
    expect(config.supabasePublishableKey).toBe("");
  });
});

describe("openAuthUrl", () => {
  const bridge = () => createPavoChat(build({ supabaseUrl: "https://auth.selka.example" }));

  it("opens an authorize URL of the auth service, serialized again", async () => {
    await bridge().openAuthUrl("https://AUTH.selka.example/auth/v1/authorize?provider=google&x=a b");
    expect(ipc.calls).toEqual([
      {
        cmd: "plugin:opener|open_url",
        args: { url: "https://auth.selka.example/auth/v1/authorize?provider=google&x=a%20b" },
      },
    ]);
  });

  it.each([
    ["another host", "https://evil.example/auth/v1/authorize?provider=google"],
    ["another port", "https://auth.selka.example:444/auth/v1/authorize"],
    ["another scheme", "http://auth.selka.example/auth/v1/authorize"],
    ["a trailing slash", "https://auth.selka.example/auth/v1/authorize/"],
    ["another path", "https://auth.selka.example/auth/v1/token"],
  ])("refuses %s and opens nothing", async (_case, url) => {
    await expect(bridge().openAuthUrl(url)).rejects.toThrow(UNTRUSTED_AUTH_URL_ERROR);
    expect(ipc.calls).toEqual([]);
  });

  it("rejects a non-URL with the URL parser's error", async () => {
    let parserError: unknown;
    try {
      new URL("definitely not a url");
    } catch (error) {
      parserError = error;
    }
    await expect(bridge().openAuthUrl("definitely not a url")).rejects.toThrow((parserError as Error).message);
    expect(ipc.calls).toEqual([]);
  });

  it("passes the shell's error through", async () => {
    ipc.commands.set("plugin:opener|open_url", () => Promise.reject("no browser"));
    await expect(bridge().openAuthUrl("https://auth.selka.example/auth/v1/authorize")).rejects.toBe("no browser");
  });
});

describe("auth callback URLs", () => {
  it.each([
    ["pavochat://auth/callback?code=abc", true],
    ["pavochat://auth/callback", true],
    ["pavochat://auth/callback/?code=abc", false],
    ["pavochat://other/callback?code=abc", false],
    ["pavochat://auth/callbackx", false],
    ["https://auth/callback?code=abc", false],
    ["not a url", false],
  ])("%s is a callback: %s", (url, expected) => {
    expect(isAuthCallbackUrl(url)).toBe(expected);
  });

  it("hands over only the callback URLs of a payload, in order", () => {
    const handler = vi.fn();
    createPavoChat(build()).onAuthCallback(handler);
    return Promise.resolve().then(() => {
      ipc.emit("deep-link://new-url", ["pavochat://auth/callback?code=1", "pavochat://settings/open"]);
      expect(handler.mock.calls).toEqual([["pavochat://auth/callback?code=1"]]);
      ipc.emit("deep-link://new-url", ["pavochat://auth/callback?code=2", "pavochat://auth/callback?code=3"]);
      expect(handler.mock.calls.slice(1)).toEqual([
        ["pavochat://auth/callback?code=2"],
        ["pavochat://auth/callback?code=3"],
      ]);
    });
  });

  it("unsubscribing before the shell confirms leaves no subscription and never calls the handler", async () => {
    ipc.autoConfirm = false;
    const handler = vi.fn();
    const unsubscribe = createPavoChat(build()).onAuthCallback(handler);
    unsubscribe();
    ipc.confirmListens();
    await vi.waitFor(() => expect(ipc.listenerCount("deep-link://new-url")).toBe(0));
    ipc.emit("deep-link://new-url", ["pavochat://auth/callback?code=1"]);
    expect(handler).not.toHaveBeenCalled();
  });

  it("unsubscribing after the shell confirms ends the subscription", async () => {
    const handler = vi.fn();
    const unsubscribe = createPavoChat(build()).onAuthCallback(handler);
    await vi.waitFor(() => expect(ipc.listenerCount("deep-link://new-url")).toBe(1));
    unsubscribe();
    await vi.waitFor(() => expect(ipc.listenerCount("deep-link://new-url")).toBe(0));
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("frames", () => {
  /** Serves each URL of `bodies` once, as the host's frame store does. */
  function serveFrames(bodies: Record<string, number[]>) {
    const fetched: Array<{ url: string; cache?: RequestCache }> = [];
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      fetched.push({ url, cache: init?.cache });
      const body = bodies[url];
      delete bodies[url];
      return body ? new Response(new Uint8Array(body), { status: 200 }) : new Response("Not Found", { status: 404 });
    });
    vi.stubGlobal("fetch", fetchMock);
    return fetched;
  }
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("reads every frame's bytes from its URL and gives all of them one capturedAt taken after the host answered", async () => {
    const fetched = serveFrames({
      "selka://app/__frames/aa": [0xff, 0xd8, 0xff, 0x00],
      "selka://app/__frames/bb": [1, 2, 3],
    });
    let answer!: (frames: unknown) => void;
    ipc.commands.set("capture_frame_urls", () => new Promise((resolve) => (answer = resolve)));
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      vi.setSystemTime(new Date("2026-01-01T00:00:00.000Z"));
      const pending = createCapture().frames();
      vi.setSystemTime(new Date("2026-01-01T00:00:05.123Z"));
      answer([
        { url: "selka://app/__frames/aa", mimeType: "image/jpeg" },
        { url: "selka://app/__frames/bb", mimeType: "image/png" },
      ]);
      const frames = await pending;
      expect(frames.map((f) => [Array.from(f.imageBytes), f.mimeType, f.capturedAt])).toEqual([
        [[0xff, 0xd8, 0xff, 0x00], "image/jpeg", "2026-01-01T00:00:05.123Z"],
        [[1, 2, 3], "image/png", "2026-01-01T00:00:05.123Z"],
      ]);
      expect(frames.every((f) => f.imageBytes instanceof Uint8Array)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["capture_frame_urls"]);
    // Frames are never taken from a cache: each URL names one capture.
    expect(fetched).toEqual([
      { url: "selka://app/__frames/aa", cache: "no-store" },
      { url: "selka://app/__frames/bb", cache: "no-store" },
    ]);
  });

  it("asks the host to skip a look while an excluded app is in front, and tells the two answers apart", async () => {
    serveFrames({ "selka://app/__frames/cc": [0xff, 0xd8] });
    const answers: unknown[] = [
      { excludedApp: "KeePassXC" },
      [{ url: "selka://app/__frames/cc", mimeType: "image/jpeg" }],
    ];
    ipc.commands.set("capture_frame_urls", () => answers.shift());
    const capture = createCapture();
    await expect(capture.framesUnlessExcludedInFront!()).resolves.toEqual({ excludedApp: "KeePassXC" });
    const frames = await capture.framesUnlessExcludedInFront!();
    expect(Array.isArray(frames) && Array.from(frames[0]!.imageBytes)).toEqual([0xff, 0xd8]);
    expect(ipc.calls).toEqual([
      { cmd: "capture_frame_urls", args: { skipWhenExcludedInFront: true } },
      { cmd: "capture_frame_urls", args: { skipWhenExcludedInFront: true } },
    ]);
  });

  it("passes the host's capture error through and fetches nothing", async () => {
    const fetched = serveFrames({});
    ipc.commands.set("capture_frame_urls", () => Promise.reject("no display"));
    await expect(createCapture().frames()).rejects.toBe("no display");
    expect(fetched).toEqual([]);
  });

  it("fails with the status when a frame cannot be read", async () => {
    serveFrames({});
    ipc.commands.set("capture_frame_urls", () => [{ url: "selka://app/__frames/gone", mimeType: "image/jpeg" }]);
    await expect(createCapture().frames()).rejects.toThrow("The captured frame could not be read (HTTP 404).");
  });
});

describe("popupWipeMenu", () => {
  const options = (): WipeMenuOptions & Record<string, unknown> => ({
    onExitWipe: vi.fn(),
    onOpenSettings: vi.fn(),
    muteLabel: "ミュート解除",
    onToggleMute: vi.fn(),
    onQuit: vi.fn(),
  });

  it("builds the menu, then enters menu mode, pops up and leaves menu mode; a choice calls its action", async () => {
    ipc.commands.set("plugin:menu|new", () => 7);
    ipc.commands.set("plugin:menu|popup", () => {
      ipc.emit("menu://activate", { menu: 7, id: "mute" });
      return null;
    });
    const opts = options();
    await createWindowBridge().popupWipeMenu(opts);

    expect(ipc.calls).toEqual([
      {
        cmd: "plugin:menu|new",
        args: {
          items: [
            { id: "exit-wipe", text: "ウィンドウ表示" },
            { id: "settings", text: "設定" },
            { id: "mute", text: "ミュート解除" },
            { separator: true },
            { id: "quit", text: "終了" },
          ],
        },
      },
      { cmd: "set_wipe_menu_mode", args: { enabled: true } },
      { cmd: "plugin:menu|popup", args: { rid: 7 } },
      { cmd: "set_wipe_menu_mode", args: { enabled: false } },
    ]);
    expect(opts.onToggleMute).toHaveBeenCalledTimes(1);
    expect(opts.onExitWipe).not.toHaveBeenCalled();
    expect(opts.onOpenSettings).not.toHaveBeenCalled();
    expect(opts.onQuit).not.toHaveBeenCalled();
  });

  it("closing without a choice calls no action; events of another menu are ignored", async () => {
    ipc.commands.set("plugin:menu|new", () => 3);
    ipc.commands.set("plugin:menu|popup", () => {
      ipc.emit("menu://activate", { menu: 99, id: "quit" });
      return null;
    });
    const opts = options();
    await createWindowBridge().popupWipeMenu(opts);
    for (const key of ["onExitWipe", "onOpenSettings", "onToggleMute", "onQuit"]) {
      expect(opts[key]).not.toHaveBeenCalled();
    }
    expect(ipc.calls.at(-1)).toEqual({ cmd: "set_wipe_menu_mode", args: { enabled: false } });
  });

  it("leaves menu mode when the popup fails and rejects with the popup's error", async () => {
    ipc.commands.set("plugin:menu|new", () => 1);
    ipc.commands.set("plugin:menu|popup", () => Promise.reject("popup failed"));
    await expect(createWindowBridge().popupWipeMenu(options())).rejects.toBe("popup failed");
    expect(ipc.calls.map((c) => [c.cmd, c.args?.enabled])).toEqual([
      ["plugin:menu|new", undefined],
      ["set_wipe_menu_mode", true],
      ["plugin:menu|popup", undefined],
      ["set_wipe_menu_mode", false],
    ]);
  });

  it("never enters menu mode when the menu cannot be built", async () => {
    ipc.commands.set("plugin:menu|new", () => Promise.reject("menu failed"));
    await expect(createWindowBridge().popupWipeMenu(options())).rejects.toBe("menu failed");
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["plugin:menu|new"]);
  });

  it("builds a new menu for every call and keeps one menu event subscription", async () => {
    let next = 10;
    ipc.commands.set("plugin:menu|new", () => next++);
    const bridge = createWindowBridge();
    await bridge.popupWipeMenu(options());
    await bridge.popupWipeMenu(options());
    expect(ipc.calls.filter((c) => c.cmd === "plugin:menu|popup").map((c) => c.args)).toEqual([
      { rid: 10 },
      { rid: 11 },
    ]);
    expect(ipc.listenerCount("menu://activate")).toBe(1);
  });
});

describe("window and storage commands", () => {
  it("forwards to the host commands with their argument names", async () => {
    const windowBridge = createWindowBridge();
    await windowBridge.setWipeMode(true);
    await windowBridge.setWipeMenuMode(false);
    await windowBridge.quit();
    const { createAuthStorage } = await import("./hostObjects");
    const storage = createAuthStorage();
    ipc.commands.set("auth_storage_get", (args) => (args?.key === "sb-a-auth-token" ? "{}" : null));
    expect(await storage.getItem("sb-a-auth-token")).toBe("{}");
    expect(await storage.getItem("sb-b-auth-token")).toBeNull();
    await storage.setItem("sb-a-auth-token", "v");
    await storage.removeItem("sb-a-auth-token");
    expect(ipc.calls).toEqual([
      { cmd: "set_wipe_mode", args: { enabled: true } },
      { cmd: "set_wipe_menu_mode", args: { enabled: false } },
      { cmd: "quit_app", args: undefined },
      { cmd: "auth_storage_get", args: { key: "sb-a-auth-token" } },
      { cmd: "auth_storage_get", args: { key: "sb-b-auth-token" } },
      { cmd: "auth_storage_set", args: { key: "sb-a-auth-token", value: "v" } },
      { cmd: "auth_storage_remove", args: { key: "sb-a-auth-token" } },
    ]);
  });

  it("passes a storage error through unchanged", async () => {
    const { createAuthStorage } = await import("./hostObjects");
    ipc.commands.set("auth_storage_set", () => Promise.reject("Auth session is too large."));
    await expect(createAuthStorage().setItem("sb-a-auth-token", "x")).rejects.toBe("Auth session is too large.");
  });

  it("installs the four objects when the module loads", async () => {
    vi.resetModules();
    delete window.pavoChat;
    await import("./index");
    expect(window.pavoChat).toBeDefined();
    expect(window.pavoChatAuthStorage).toBeDefined();
    expect(window.pavoChatCapture).toBeDefined();
    expect(window.pavoChatWindow).toBeDefined();
  });
});

describe("helpers", () => {
  it.each([
    ["padded", "AP+AfwE=", [0x00, 0xff, 0x80, 0x7f, 0x01]],
    ["unpadded", "AP+AfwE", [0x00, 0xff, 0x80, 0x7f, 0x01]],
    ["with whitespace", " AP+A\nfwE=", [0x00, 0xff, 0x80, 0x7f, 0x01]],
    ["empty", "", []],
    ["a lone character", "A", null],
    ["a foreign character", "AP*A", null],
  ])("decodes base64 byte by byte without the engine's decoder: %s", (_, text, bytes) => {
    if (bytes === null) expect(() => base64ToBytes(text, undefined)).toThrow();
    else expect(Array.from(base64ToBytes(text, undefined))).toEqual(bytes);
  });

  it("in-flight guards are independent one-bit locks", () => {
    const a = new InFlightGuard();
    const b = new InFlightGuard();
    expect(a.acquire()).toBe(true);
    expect(a.isInFlight()).toBe(true);
    expect(a.acquire()).toBe(false);
    expect(b.acquire()).toBe(true);
    a.release();
    expect(a.isInFlight()).toBe(false);
    expect(b.isInFlight()).toBe(true);
    expect(a.acquire()).toBe(true);
  });
});
