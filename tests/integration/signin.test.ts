// Sign-in and session in the real app against the local stack: e-mail sign-in, the session
// kept encrypted across restarts, refresh of an expired token, the Google-style browser flow
// with its deep link, a failed callback, and sign-out.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { startApp, waitUntil, withTimeout } from "../support/app";
import { dismissWelcome, installRecordingBrowser, openedUrls, SHELL, SIGN_IN } from "../support/e2e";
import { it } from "../support/fixture";

const SESSION_KEY = "sb-127-auth-token";
const sessionFile = (home: string) => join(home, ".local/share/dev.selkarezi.companion/supabase-auth.json");
const readSession = (home: string) =>
  JSON.parse(readFileSync(sessionFile(home), "utf8")) as Record<string, { encrypted: boolean; value: string }>;

describe("e-mail sign-in", () => {
  it("signs in, keeps the session encrypted and is signed in again after a restart", async ({ e2e }) => {
    await e2e.signedIn({ keepWelcome: true });

    const stored = readSession(e2e.home);
    expect(stored[SESSION_KEY]?.encrypted).toBe(true);
    expect(stored[SESSION_KEY]!.value).not.toMatch(/access_token|refresh_token/);

    const driven = await e2e.restart();
    // From the first moment the page can be observed until the shell shows, the sign-in
    // screen must never appear.
    const sawSignIn = await driven.execAsync<boolean>(`
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline) {
        if (${SIGN_IN}) return true;
        if (${SHELL}) return false;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error("neither screen appeared");`);
    expect(sawSignIn).toBe(false);
  });

  it("refreshes an expired access token before using it", async ({ e2e }) => {
    const driven = await e2e.signedIn({ stackArgs: ["--jwt-expiry", "3"], keepWelcome: true });
    const token = () =>
      driven.execAsync<string>(`
      const { data } = await window.__selkaAuthClient.auth.getSession();
      return data.session.access_token;`);
    const status = (t: string) =>
      fetch("http://127.0.0.1:8787/api/settings", { headers: { authorization: `Bearer ${t}` } }).then((r) => r.status);
    const first = await token();
    await new Promise((r) => setTimeout(r, 4_000)); // the first access token has expired
    expect(await status(first)).toBe(401);
    const next = await token();
    expect(next).not.toBe(first);
    expect(await status(next)).toBe(200);
  });
});

describe("Google sign-in through the browser and the deep link", () => {
  it("opens the authorize URL, follows the consent and web pages, and signs in from the deep link", async ({ e2e }) => {
    await e2e.startStack();
    const { env } = e2e.environment();
    const opened = installRecordingBrowser(e2e.home);
    const driven = await e2e.start();
    await driven.waitFor(SIGN_IN);
    await driven.click("button.signin-google");
    await waitUntil(() => openedUrls(opened).length > 0, 15_000, "the browser to be asked to open a URL");
    const authorize = new URL(openedUrls(opened)[0]!);
    expect(authorize.origin).toBe("http://127.0.0.1:54321");
    expect(authorize.pathname).toBe("/auth/v1/authorize");
    expect(authorize.searchParams.get("provider")).toBe("google");

    // The browser's part: the consent page, its form, then the redirects.
    const consent = await fetch(authorize);
    const html = await consent.text();
    const state = /name="state" value="([^"]*)"/.exec(html)![1]!;
    const form = new URLSearchParams({ state, email: "demo@selka.test", password: "selka-demo-123", action: "allow" });
    const afterConsent = await fetch("http://127.0.0.1:54321/auth/v1/provider/google", {
      method: "POST",
      body: form,
      redirect: "manual",
    });
    const webPage = afterConsent.headers.get("location")!;
    expect(new URL(webPage).pathname).toBe("/desktop-auth/callback");
    const toApp = (await fetch(webPage, { redirect: "manual" })).headers.get("location")!;
    expect(toApp).toMatch(/^pavochat:\/\/auth\/callback\?code=/);

    // The desktop starts the program again with the link; the running app finishes sign-in.
    expect(await withTimeout(startApp(env, [toApp]).exit, 5_000, "second start")).toBe(0);
    await driven.waitFor(SHELL);
  });

  it("shows the callback's error_description on the sign-in screen", async ({ e2e }) => {
    await e2e.startStack();
    const driven = await e2e.start();
    await driven.waitFor(SIGN_IN);
    const link = "pavochat://auth/callback?error_description=" + encodeURIComponent("アクセスが拒否されました");
    expect(await withTimeout(startApp(e2e.environment().env, [link]).exit, 5_000, "second start")).toBe(0);
    await driven.waitFor(`document.querySelector('[role=alert]')?.textContent.includes('アクセスが拒否されました')`);
  });
});

describe("sign-out", () => {
  it("returns to the sign-in screen and removes the session from the storage", async ({ e2e }) => {
    const driven = await e2e.signedIn({ keepWelcome: true });
    expect(Object.keys(readSession(e2e.home))).toContain(SESSION_KEY);
    await dismissWelcome(driven);
    await driven.click("button[aria-label=Settings]");
    await driven.execAsync(`
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "サインアウト");
      button.click();`);
    await driven.waitFor(SIGN_IN);
    const keys = Object.keys(readSession(e2e.home));
    expect(keys.filter((k) => k.startsWith(SESSION_KEY))).toEqual([]);
  });

  it("signs this computer out even when the auth service cannot be reached", async ({ e2e }) => {
    const driven = await e2e.signedIn();
    await driven.click("button[aria-label=Settings]");
    await e2e.stack!.stop();
    e2e.stack = undefined;
    await driven.execAsync(`
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "サインアウト");
      button.click();`);
    await driven.waitFor(SIGN_IN);
    const keys = Object.keys(readSession(e2e.home));
    expect(keys.filter((k) => k.startsWith(SESSION_KEY))).toEqual([]);
  });
});
