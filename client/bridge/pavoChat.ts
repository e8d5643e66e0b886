import type { BuildConfig } from "./buildConfig";
import { invoke, listen, type Unlisten } from "./ipc";
import type { PavoChatBridge, RendererConfig } from "./types";

export const UNTRUSTED_AUTH_URL_ERROR = "Refusing to open an untrusted authentication URL.";
const AUTHORIZE_PATH = "/auth/v1/authorize";
const DEEP_LINK_EVENT = "deep-link://new-url";

/**
 * The companion web app lives on the backend's domain without its `api.` label. A backend on this
 * machine has no such domain, so the local development address stands in for it. An unparsable
 * backend URL yields an empty origin; the first backend request then reports the bad URL.
 */
export function deriveWebAppUrl(backendApiUrl: string, webAppDevUrl: string): string {
  let url: URL;
  try {
    url = new URL(backendApiUrl);
  } catch {
    return "";
  }
  if (url.hostname === "127.0.0.1" || url.hostname === "localhost") {
    return webAppDevUrl;
  }
  if (url.hostname.startsWith("api.")) {
    url.hostname = url.hostname.slice("api.".length);
  }
  url.port = "";
  return url.origin;
}

export function isAuthCallbackUrl(candidate: string): boolean {
  try {
    const url = new URL(candidate);
    return url.protocol === "pavochat:" && url.host === "auth" && url.pathname === "/callback";
  } catch {
    return false;
  }
}

export function createPavoChat(build: BuildConfig): PavoChatBridge {
  const config: RendererConfig = Object.freeze({
    backendApiUrl: build.backendApiUrl,
    webAppUrl: deriveWebAppUrl(build.backendApiUrl, build.webAppDevUrl),
    supabaseUrl: build.supabaseUrl,
    supabasePublishableKey: build.supabasePublishableKey,
  });

  return {
    async getConfig() {
      return { ...config };
    },

    async openAuthUrl(url: string) {
      // Both parses throw the URL parser's own error for a string that is not a URL.
      const target = new URL(url);
      const authService = new URL(config.supabaseUrl);
      if (target.origin !== authService.origin || target.pathname !== AUTHORIZE_PATH) {
        throw new Error(UNTRUSTED_AUTH_URL_ERROR);
      }
      await invoke("plugin:opener|open_url", { url: target.href });
    },

    onAuthCallback(handler: (url: string) => void) {
      let active = true;
      let shellUnlisten: Unlisten | null = null;

      listen(DEEP_LINK_EVENT, (payload) => {
        if (!active || !Array.isArray(payload)) return;
        for (const entry of payload) {
          if (typeof entry === "string" && isAuthCallbackUrl(entry)) {
            handler(entry);
          }
        }
      }).then(
        (unlisten) => {
          if (active) {
            shellUnlisten = unlisten;
          } else {
            // The caller gave up before the shell confirmed; end the subscription now.
            void unlisten().catch(logUnlistenFailure);
          }
        },
        (error: unknown) => {
          console.error("[auth] deep-link subscription failed", error);
        },
      );

      return () => {
        active = false;
        const unlisten = shellUnlisten;
        shellUnlisten = null;
        if (unlisten) void unlisten().catch(logUnlistenFailure);
      };
    },
  };
}

function logUnlistenFailure(error: unknown): void {
  console.error("[auth] deep-link unsubscribe failed", error);
}
