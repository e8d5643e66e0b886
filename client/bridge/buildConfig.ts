// Deployment values fixed when the UI layer is built. The defaults point at the local stack so that
// a fresh checkout runs end to end on one machine; config/defaults.json holds them for every part
// of the build, and package.json the version.
import defaults from "../../config/defaults.json";
import { version } from "../../package.json";

/** The application's version, as released. */
export const APP_VERSION: string = version;

export interface BuildConfig {
  backendApiUrl: string;
  supabaseUrl: string;
  supabasePublishableKey: string;
  /** The companion web page used when the backend runs on this machine. */
  webAppDevUrl: string;
}

export const BUILD_CONFIG_DEFAULTS: BuildConfig = {
  backendApiUrl: defaults.backendUrl,
  supabaseUrl: defaults.authUrl,
  supabasePublishableKey: defaults.publishableKey,
  webAppDevUrl: defaults.webAppDevUrl,
};

/**
 * Reads the build options from environment variables. An unset variable takes its default; a
 * variable set to an empty string stays empty, so a build can deliberately leave a value out.
 */
export function readBuildConfig(env: Record<string, string | undefined>): BuildConfig {
  return {
    backendApiUrl: env.SELKA_BACKEND_URL ?? BUILD_CONFIG_DEFAULTS.backendApiUrl,
    supabaseUrl: env.SELKA_AUTH_URL ?? BUILD_CONFIG_DEFAULTS.supabaseUrl,
    supabasePublishableKey: env.SELKA_PUBLISHABLE_KEY ?? BUILD_CONFIG_DEFAULTS.supabasePublishableKey,
    webAppDevUrl: env.SELKA_WEB_APP_DEV_URL ?? BUILD_CONFIG_DEFAULTS.webAppDevUrl,
  };
}

// Replaced by the bundler with the deployment variables of the build environment (unset ones
// left out). Unit tests run without the replacement and get the defaults.
declare const __SELKA_BUILD_ENV__: Record<string, string | undefined> | undefined;

export const buildConfig: BuildConfig = readBuildConfig(
  typeof __SELKA_BUILD_ENV__ === "undefined" ? {} : __SELKA_BUILD_ENV__,
);
