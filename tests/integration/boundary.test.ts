// The page–host boundary of the real app: the channel answers only the app's own document in the
// top frame, the opener takes only well-formed links, deep links reach the page only as the
// sign-in callback, and the document's Content-Security-Policy stops injected script.
import { describe, expect } from "vitest";
import { startApp, withTimeout } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { installRecordingBrowser, openedUrls } from "../support/e2e";
import { test } from "../support/fixture";

const APP_URL = "selka://app/index.html";
// What a hostile document would ask for: the stored sign-in session.
const STEAL = { key: "sb-127-auth-token" };

interface Started {
  driven: DrivenApp;
  env: NodeJS.ProcessEnv;
  /** The URLs the app asked the desktop to open, through a stand-in default browser. */
  opened: string;
}
// Every test gets an app of its own, holding a session a hostile document would ask for.
const it = test.extend<{ started: Started }>({
  started: async ({ e2e }, provide) => {
    const { env } = e2e.environment();
    const opened = installRecordingBrowser(e2e.home);
    const driven = await e2e.start();
    await driven.invoke("auth_storage_set", { key: STEAL.key, value: "the-session" });
    await provide({ driven, env, opened });
  },
});

const settle = (ms = 1_000) => new Promise((r) => setTimeout(r, ms));

describe("documents other than the app's own", () => {
  it("the view is never taken to another document, and the channel keeps answering the app", async ({
    started: { driven },
  }) => {
    const attempts = [
      ["a blank page", `location.href = "about:blank";`],
      ["a blank page, replacing the history entry", `location.replace("about:blank");`],
      ["a data: document", `location.href = "data:text/html,<p>x</p>";`],
      ["a blob: document", `location.href = URL.createObjectURL(new Blob(["<p>x</p>"], {type: "text/html"}));`],
    ];
    for (const [name, script] of attempts) {
      await driven.exec(`${script} return null;`);
      await settle();
      expect(await driven.exec(`return location.href;`), name).toBe(APP_URL);
      expect(await driven.invoke("auth_storage_get", STEAL), name).toEqual({ ok: true, value: "the-session" });
    }
  });

  it("frames get no channel: a foreign frame, a data: frame and a sandboxed srcdoc frame", async ({
    started: { driven },
  }) => {
    driven.expectsCspViolations = true;
    await driven.exec(`
      for (const attrs of [
        {src: "https://example.com/"},
        {src: "data:text/html,<p>x</p>"},
        {sandbox: "allow-scripts", srcdoc: "<p>x</p>"},
      ]) {
        const frame = document.createElement("iframe");
        Object.assign(frame, attrs);
        if (attrs.sandbox) frame.setAttribute("sandbox", attrs.sandbox);
        document.body.append(frame);
      }
      return null;`);
    await settle();
    for (const index of [0, 1, 2]) {
      await driven.switchToFrame(index);
      const seen = await driven.execAsync<Record<string, unknown>>(
        `
        const out = {
          url: location.href,
          handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.selka),
          runtime: typeof window.__SELKA_IPC__,
        };
        // Posting as the page's runtime does reaches nobody from a frame.
        out.taken = !document.dispatchEvent(new CustomEvent("selka-ipc-request",
          { detail: '1:{"cmd":"auth_storage_get","args":{"key":"sb-127-auth-token"}}', cancelable: true }));
        try {
          out.parent = await parent.__SELKA_IPC__.invoke("auth_storage_get", a[0]);
        } catch (e) {
          out.parent = "refused: " + String(e).slice(0, 40);
        }
        return out;`,
        STEAL,
      );
      await driven.switchToFrame(null);
      expect(seen.url, `frame ${index}`).not.toMatch(/^(https|data):/);
      expect(seen.handler, `frame ${index}`).toBe("undefined");
      expect(seen.runtime, `frame ${index}`).toBe("undefined");
      expect(seen.taken, `frame ${index}`).toBe(false);
      if (index === 2) {
        // The sandboxed frame has an origin of its own and cannot reach the app's objects.
        expect(String(seen.parent)).toMatch(/^refused: /);
      }
    }
    // The policy refused both frames that asked for another document.
    await driven.output.waitFor((l) => l.includes("[csp] blocked frame-src https://example.com"));
    expect(await driven.exec(`return location.href;`)).toBe(APP_URL);
  });

  it("script injected as markup does not run: an <img onerror> and a srcdoc frame's script", async ({
    started: { driven },
  }) => {
    driven.expectsCspViolations = true;
    await driven.exec(`
      document.body.insertAdjacentHTML("beforeend", '<img src="selka://app/missing.png" onerror="window.__ran = 1">');
      document.body.insertAdjacentHTML("beforeend",
        '<iframe srcdoc="<script>parent.__SELKA_IPC__.invoke(\\'auth_storage_get\\', {key: \\'sb-127-auth-token\\'}).then((v) => { parent.__leak = v; })</script>"></iframe>');
      return null;`);
    await driven.output.waitFor((l) => /\[csp\] blocked script-src/.test(l));
    await settle();
    expect(await driven.exec(`return [window.__ran, window.__leak];`)).toEqual([null, null]);
  });
});

describe("the opener", () => {
  it("hands only well-formed web links to the desktop and names no internal path when it refuses", async ({
    started: { driven, opened },
  }) => {
    const refused: Array<[string, string]> = [
      ["http:/etc/passwd", "not a well-formed http: URL"],
      ["http:///etc/passwd", "not a well-formed http: URL"],
      ["http:\\\\evil\\x", "not a well-formed http: URL"],
      ["https://example.com/\u00e4", "not a well-formed https: URL"],
      ["file:///etc/passwd", "opening file: URLs are not allowed"],
      ["https://example.com/" + "a".repeat(8192), "the URL is too long to open (more than 8192 bytes)"],
    ];
    for (const [url, error] of refused) {
      expect(await driven.invoke("plugin:opener|open_url", { url }), url.slice(0, 40)).toEqual({ ok: false, error });
    }
    // A huge URL made in the page itself, so that only the page–host path is measured.
    const huge = await driven.execAsync<{ error: string; ms: number }>(`
      const url = "https://example.com/" + "a".repeat(50 * 1024 * 1024);
      const started = performance.now();
      try {
        await window.__SELKA_IPC__.invoke("plugin:opener|open_url", { url });
        return { error: "", ms: performance.now() - started };
      } catch (e) {
        return { error: String(e), ms: performance.now() - started };
      }`);
    console.log(`a 50 MiB URL was refused in ${Math.round(huge.ms)} ms`);
    expect(huge.error).toBe("command request too large (more than 1 MiB)");
    expect(await driven.invoke("plugin:opener|open_url", { url: "https://example.com/help?a=b" })).toEqual({
      ok: true,
      value: null,
    });
    await settle();
    expect(openedUrls(opened)).toEqual(["https://example.com/help?a=b"]);
  });

  it("says no application could open a link the desktop has no handler for, without its launcher's path", async ({
    started: { driven },
  }) => {
    const result = await driven.invoke("plugin:opener|open_url", { url: "mailto:someone@example.com" });
    // This session has no mail program; GIO's reason stays in the log.
    expect(result).toEqual({ ok: false, error: "no application could open the link" });
    await driven.output.waitFor((l) => l.startsWith("[opener] could not open mailto:someone@example.com: "));
  });
});

describe("deep links", () => {
  async function listen(driven: DrivenApp) {
    await driven.execAsync(`
      window.__links = [];
      await window.__SELKA_IPC__.listen("deep-link://new-url", (p) => window.__links.push(p));`);
  }

  it("a link other than the sign-in callback never reaches the page and is logged without its query", async ({
    started: { driven, env },
  }) => {
    await listen(driven);
    const links = [
      ["pavochat://evil.example/callback?code=abc", "pavochat://evil.example/callback"],
      ["pavochat:javascript:alert(1)", "pavochat:javascript:alert(1)"],
      ["pavochat://auth/callback#code=abc", "pavochat://auth/callback"],
    ];
    for (const [link, logged] of links) {
      expect(await withTimeout(startApp(env, [link!]).exit, 5_000, "second start"), link).toBe(0);
      await driven.output.waitFor(
        (l) => l === `[deep-link] ignored a link that is not the sign-in callback: ${logged}`,
      );
    }
    await settle(500);
    expect(await driven.exec("return window.__links;")).toEqual([]);
    expect(driven.output.lines.some((l) => l.includes("code=abc"))).toBe(false);
  });

  it("the page cannot raise the host's deep-link event on itself", async ({ started: { driven, env } }) => {
    await listen(driven);
    const forged = await driven.invoke("plugin:event|emit", {
      event: "deep-link://new-url",
      payload: ["pavochat://auth/callback?code=forged"],
    });
    expect(forged).toEqual({ ok: false, error: "event deep-link://new-url is raised by the host only" });
    await settle(500);
    expect(await driven.exec("return window.__links;")).toEqual([]);
    // The sign-in callback itself still arrives.
    const url = "pavochat://auth/callback?code=abc123";
    expect(await withTimeout(startApp(env, [url]).exit, 5_000, "second start")).toBe(0);
    await driven.waitFor("window.__links.length >= 1");
    expect(await driven.exec("return window.__links;")).toEqual([[url]]);
  });
});

describe("the document's policy", () => {
  it("is in force from the first byte, and the app itself runs into none of it", async ({ started: { driven } }) => {
    const policy = await driven.exec<string>(
      `return document.querySelector('meta[http-equiv="Content-Security-Policy"]').content;`,
    );
    expect(policy).toContain("script-src 'self' 'wasm-unsafe-eval'");
    expect(policy).toContain("frame-src 'none'");
    expect(policy).not.toMatch(/unsafe-inline|'unsafe-eval'/);
    // Inline script and eval are refused in the app's own document.
    driven.expectsCspViolations = true;
    expect(await driven.exec(`try { return eval("1 + 1"); } catch (e) { return e.name; }`)).toBe("EvalError");
  });
});
