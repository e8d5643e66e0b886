import { createRoot } from "react-dom/client";
import type { RendererConfig } from "../../client/bridge";
import { AuthProvider } from "../../client/auth/AuthProvider";
import { createAuthClient } from "../../client/auth/authClient";
import { RootView } from "../shell/RootView";
import { ConfigErrorScreen } from "./ConfigErrorScreen";
import { setRendererConfig } from "../../client/config/rendererConfig";

async function readConfig(): Promise<RendererConfig | null> {
  const bridge = window.pavoChat;
  if (!bridge) return null;
  try {
    return await bridge.getConfig();
  } catch (error) {
    console.error("[boot] getConfig failed", error);
    return null;
  }
}

/** Runs once when the main script loads: reads the configuration and mounts the interface. */
export async function boot(): Promise<void> {
  const container = document.getElementById("root");
  if (!container) return;
  const root = createRoot(container);

  const config = await readConfig();
  if (!config || !config.supabaseUrl || !config.supabasePublishableKey) {
    root.render(<ConfigErrorScreen />);
    return;
  }

  setRendererConfig(config);
  createAuthClient(config);
  root.render(
    <AuthProvider>
      <RootView />
    </AuthProvider>,
  );
}
