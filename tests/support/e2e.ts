// End-to-end helpers: the local stack on the ports the app is built for, a stand-in default
// browser that records the URLs the app opens, and the sign-in steps a user takes.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startStack, DEMO_EMAIL, DEMO_PASSWORD, type Stack } from "../localstack/stack";
import type { DrivenApp } from "./driver";

export { DEMO_EMAIL, DEMO_PASSWORD };

/** The local stack at the addresses the app was built with (see the Makefile's defaults). */
export function startDefaultStack(args: string[] = [], dataDir?: string): Promise<Stack> {
  return startStack({
    args: ["--backend-port", "8787", "--auth-port", "54321", "--web-port", "5174", ...args],
    dataDir,
  });
}

/**
 * Makes a recording script the user's default web browser in `home`: GIO hands it the URL that
 * the app asks the desktop to open, and the script appends it to the returned file.
 */
export function installRecordingBrowser(home: string): string {
  const log = join(home, "opened-urls.txt");
  const bin = join(home, "record-url.sh");
  writeFileSync(bin, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(bin, 0o755);
  const apps = join(home, ".local/share/applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, "recording-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${bin} %u\n` +
      `MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  const config = join(home, ".config");
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n",
  );
  return log;
}

export function openedUrls(log: string): string[] {
  return existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
}

export const SHELL = "document.querySelector('[role=tablist]')";
export const SIGN_IN = "document.querySelector('input[type=email]')";

export async function signInWithPassword(app: DrivenApp, email = DEMO_EMAIL, password = DEMO_PASSWORD) {
  await app.waitFor(SIGN_IN);
  await app.type("input[type=email]", email);
  await app.type("input[type=password]", password);
  await app.click("button[type=submit]");
  await app.waitFor(SHELL);
}

/** New accounts are greeted once; tests that go on to use the shell close the greeting. */
export async function dismissWelcome(app: DrivenApp) {
  await app.waitFor("document.querySelector('[role=dialog] .welcome-ok')", 10_000);
  await app.click("[role=dialog] .welcome-ok");
  await app.waitFor("!document.querySelector('[role=dialog]')");
}

/**
 * Switches the proactive comments off through the settings page, as a user would, and comes back
 * to Home: their captures and answers every 15 s would land inside a benchmark's measurements.
 */
export async function switchProactiveOff(app: DrivenApp) {
  await app.click("[role=tab][aria-label=Settings]");
  await app.waitFor(`document.querySelector(".settings-page")`);
  await app.execAsync(`
    const box = [...document.querySelectorAll(".settings-row")].find((row) => row.textContent.includes("自発的"))
      .querySelector("input[type=checkbox]");
    if (box.checked) box.click();`);
  await app.waitFor(`window.__selkaStores.settings.getState().proactiveEnabled === false`);
  await app.click("[role=tab][aria-label=Home]");
}
