import { act, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PavoChatBridge, RendererConfig } from "../../client/bridge/types";

vi.mock("../../client/auth/authClient", () => ({ createAuthClient: vi.fn() }));
vi.mock("../../client/auth/AuthProvider", () => ({
  AuthProvider: ({ children }: { children: ReactNode }) => <div data-testid="auth-provider">{children}</div>,
}));
vi.mock("../shell/RootView", () => ({ RootView: () => <p>root view</p> }));

import { createAuthClient } from "../../client/auth/authClient";
import { boot } from "./boot";
import { CONFIG_ERROR_TEXT } from "./ConfigErrorScreen";
import { getRendererConfig } from "../../client/config/rendererConfig";

const goodConfig: RendererConfig = {
  backendApiUrl: "http://127.0.0.1:8787",
  webAppUrl: "http://127.0.0.1:5174",
  supabaseUrl: "http://127.0.0.1:54321",
  supabasePublishableKey: "sb_publishable_selkaLocalDevelopmentKey0000000",
};

function installBridge(getConfig: () => Promise<RendererConfig>): void {
  window.pavoChat = { getConfig, openAuthUrl: vi.fn(), onAuthCallback: vi.fn() } as unknown as PavoChatBridge;
}

async function runBoot(): Promise<void> {
  await act(async () => {
    await boot();
  });
}

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  vi.mocked(createAuthClient).mockClear();
});
afterEach(() => {
  delete window.pavoChat;
  document.body.innerHTML = "";
});

describe("boot", () => {
  it("mounts the auth provider around the root view with the configuration stored", async () => {
    installBridge(async () => goodConfig);
    await runBoot();
    expect(screen.getByTestId("auth-provider").textContent).toBe("root view");
    expect(getRendererConfig()).toEqual(goodConfig);
    expect(createAuthClient).toHaveBeenCalledExactlyOnceWith(goodConfig);
  });

  it("boots without a backend URL; only the auth values are required", async () => {
    installBridge(async () => ({ ...goodConfig, backendApiUrl: "", webAppUrl: "" }));
    await runBoot();
    expect(screen.getByText("root view")).toBeTruthy();
  });

  it.each([
    ["an empty publishable key", { ...goodConfig, supabasePublishableKey: "" }],
    ["an empty auth URL", { ...goodConfig, supabaseUrl: "" }],
    ["no auth URL at all", { ...goodConfig, supabaseUrl: undefined as unknown as string }],
  ])("shows the configuration error screen for %s and creates no auth client", async (_case, config) => {
    installBridge(async () => config);
    await runBoot();
    expect(document.getElementById("root")?.textContent).toBe(CONFIG_ERROR_TEXT);
    expect(createAuthClient).not.toHaveBeenCalled();
    expect(() => getRendererConfig()).toThrow("RendererConfig is not initialized yet.");
  });

  it("shows the configuration error screen when the bridge is absent", async () => {
    await runBoot();
    expect(document.getElementById("root")?.textContent).toBe(CONFIG_ERROR_TEXT);
    expect(createAuthClient).not.toHaveBeenCalled();
  });

  it("logs a failing getConfig once and renders nothing but the error screen", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const failure = new Error("bridge broke");
    installBridge(() => Promise.reject(failure));
    await runBoot();
    expect(error).toHaveBeenCalledExactlyOnceWith("[boot] getConfig failed", failure);
    expect(document.getElementById("root")?.textContent).toBe(CONFIG_ERROR_TEXT);
    expect(screen.queryByTestId("auth-provider")).toBeNull();
  });

  it("does nothing without a root element", async () => {
    document.body.innerHTML = "";
    const getConfig = vi.fn(async () => goodConfig);
    installBridge(getConfig);
    await runBoot();
    expect(getConfig).not.toHaveBeenCalled();
    expect(document.body.innerHTML).toBe("");
  });
});

describe("renderer configuration slot", () => {
  it("fails before boot has stored the configuration", () => {
    expect(() => getRendererConfig()).toThrow("RendererConfig is not initialized yet.");
  });
});
