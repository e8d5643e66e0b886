// The real executable under Xvfb with openbox: window, document, single instance, deep links,
// exit codes, access rules and the packed asset scheme.
import { spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { dirname, join } from "node:path";
import { describe, expect } from "vitest";
import { appBinary, appPids, appProcesses, startApp, waitUntil, windowsOf, withTimeout, x11 } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { installRecordingBrowser, openedUrls } from "../support/e2e";
import { it, sharedE2E } from "../support/fixture";
import { mappedFiles, webProcesses } from "../support/processTree";

const TITLE = "Selka Rezi";

/** The windows of the single app instance running for `home`. */
function windowIds(home: string): string[] {
  const pids = appPids(home);
  return pids.length === 1 ? windowsOf(pids[0]!, TITLE) : [];
}

function innerSize(id: string): [number, number] {
  const info = x11("xwininfo", ["-id", id]);
  const w = Number(/Width: (\d+)/.exec(info)![1]);
  const h = Number(/Height: (\d+)/.exec(info)![1]);
  return [w, h];
}

describe("main window", () => {
  describe("seen from one app", () => {
    // These tests only look at the app (or try what it must refuse), so one app serves them.
    const shared = sharedE2E((e2e) => e2e.start());
    const app = () => ({ driven: shared.driven!, home: shared.home });

    it("opens titled Selka Rezi at 960 × 600 and shows the packed document", async () => {
      const { driven, home } = app();
      const doc = await driven.exec<[string, string, string, number, boolean]>(
        `return [document.title, location.href, document.documentElement.lang,
                 document.querySelectorAll('#root').length, isSecureContext];`,
      );
      expect(doc).toEqual([TITLE, "selka://app/index.html", "ja", 1, true]);
      await waitUntil(() => windowIds(home).length === 1, 10_000, "the window");
      expect(innerSize(windowIds(home)[0]!)).toEqual([960, 600]);
      // The UI layer's log lines reach standard output.
      await driven.exec(`console.log("[ui] hello from the page", 42);`);
      await driven.output.waitFor((l) => l === "[ui] hello from the page 42");
      // The browser view runs the extension that hands the allocator's free pages back.
      const web = webProcesses(appPids(home)[0]!);
      expect(web.length).toBeGreaterThan(0);
      for (const pid of web) {
        expect(mappedFiles(pid, "libselka-web-extension.so")).toEqual([
          join(dirname(appBinary), "web-extensions", "libselka-web-extension.so"),
        ]);
      }
    });

    it("serves packed files with their types and answers 404 for unknown paths", async () => {
      const { driven } = app();
      const res = await driven.execAsync<Array<[string, number, string | null]>>(`
        const out = [];
        for (const p of ["/index.html", "/vad/ort-wasm-simd-threaded.wasm", "/vad/ort-wasm-simd-threaded.mjs",
                         "/vad/silero_vad_v5.onnx", "/no/such/file.js"]) {
          const r = await fetch(p);
          out.push([p, r.status, r.headers.get("content-type")]);
        }
        return out;`);
      expect(res).toEqual([
        ["/index.html", 200, "text/html; charset=utf-8"],
        ["/vad/ort-wasm-simd-threaded.wasm", 200, "application/wasm"],
        ["/vad/ort-wasm-simd-threaded.mjs", 200, "text/javascript; charset=utf-8"],
        ["/vad/silero_vad_v5.onnx", 200, "application/octet-stream"],
        ["/no/such/file.js", 404, "text/plain; charset=utf-8"],
      ]);
    });

    it("never navigates away from the app's origin", async () => {
      const { driven } = app();
      await driven.exec(`location.href = "https://example.com/"; return null;`);
      await new Promise((r) => setTimeout(r, 1000));
      expect(await driven.exec(`return location.href;`)).toBe("selka://app/index.html");
      expect(await driven.exec(`return window.open("https://example.com/") === null;`)).toBe(true);
    });
  });

  it("refuses shell commands outside the access rules and keeps the window where it is", async ({ e2e }) => {
    const driven = await e2e.start();
    const home = e2e.home;
    for (const cmd of [
      "plugin:window|set_size",
      "plugin:window|set_position",
      "plugin:window|set_always_on_top",
      "plugin:process|exit",
    ]) {
      const r = await driven.invoke(cmd, { value: 1 });
      expect(r.ok, cmd).toBe(false);
      expect(String(r.error)).toContain("not allowed");
    }
    const unknown = await driven.invoke("no_such_command");
    expect(unknown).toEqual({ ok: false, error: "command no_such_command not found" });
    const bad = await driven.invoke("set_wipe_menu_mode", {});
    expect(bad.ok).toBe(false);
    expect(String(bad.error)).toMatch(/`enabled`.*set_wipe_menu_mode/);
    expect(await driven.invoke("set_wipe_menu_mode", { enabled: true })).toEqual({ ok: true, value: null });

    await waitUntil(() => windowIds(home).length === 1, 10_000, "the window");
    const id = windowIds(home)[0]!;
    await driven.exec(`window.resizeTo(300, 300); window.moveTo(0, 0);`);
    await new Promise((r) => setTimeout(r, 500));
    expect(innerSize(id)).toEqual([960, 600]);
  });
});

describe("URL opener", () => {
  it("opens web, mail and phone links meant for a new window in the default browser, and nothing else", async ({
    e2e,
  }) => {
    const env = e2e.environment();
    const opened = installRecordingBrowser(env.env.HOME!);
    const driven = await e2e.start();
    await driven.exec(`
      for (const [href, target] of [["https://example.com/help", "_blank"], ["file:///etc/passwd", "_blank"], ["https://example.com/same-window", ""]]) {
        const a = document.createElement("a");
        a.href = href; a.target = target; a.textContent = href;
        document.body.append(a);
        a.click();
      }
      return null;`);
    const refused = await driven.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" });
    expect(refused.ok).toBe(false);
    const pavochat = await driven.invoke("plugin:opener|open_url", { url: "pavochat://auth/callback?code=x" });
    expect(pavochat.ok).toBe(false);
    await waitUntil(() => openedUrls(opened).length > 0, 10_000, "the browser to open the link");
    await new Promise((r) => setTimeout(r, 1_000));
    expect(openedUrls(opened)).toEqual(["https://example.com/help"]);
    expect(await driven.exec(`return location.href;`)).toBe("selka://app/index.html");
  });
});

describe("single instance and deep links", () => {
  async function listenForDeepLinks(app: DrivenApp) {
    await app.execAsync(`
      window.__links = [];
      await window.__SELKA_IPC__.listen("deep-link://new-url", (p) => window.__links.push(p));`);
  }

  it("a second start exits 0 quickly and leaves one process", async ({ e2e }) => {
    const env = e2e.environment();
    await e2e.start();
    const second = startApp(env.env);
    expect(await withTimeout(second.exit, 5_000, "second start")).toBe(0);
    expect(appPids(env.env.HOME!)).toHaveLength(1);
  });

  it("delivers exactly one deep-link event for program path plus one pavochat URL", async ({ e2e }) => {
    const env = e2e.environment();
    const driven = await e2e.start();
    await listenForDeepLinks(driven);
    const url = "pavochat://auth/callback?code=abc123";
    expect(await withTimeout(startApp(env.env, [url]).exit, 5_000, "second start")).toBe(0);
    await driven.waitFor("window.__links.length >= 1");
    await new Promise((r) => setTimeout(r, 500));
    expect(await driven.exec("return window.__links;")).toEqual([[url]]);
  });

  it.for<[string, string[]]>([
    ["two arguments", ["pavochat://auth/callback?code=1", "pavochat://auth/callback?code=2"]],
    ["a non-URL", ["not a url"]],
    ["another scheme", ["https://example.com/auth/callback?code=1"]],
  ])("delivers nothing for %s", async ([_name, args], { e2e }) => {
    const env = e2e.environment();
    const driven = await e2e.start();
    await listenForDeepLinks(driven);
    expect(await withTimeout(startApp(env.env, args).exit, 5_000, "second start")).toBe(0);
    await new Promise((r) => setTimeout(r, 1000));
    expect(await driven.exec("return window.__links;")).toEqual([]);
  });

  // Arguments and folder names are bytes; Node can only pass text, so bash makes the bytes.
  it.for<[string, string]>([
    ["an argument", `exec "$0" $'a\\377b'`],
    ["a deep link", `exec "$0" $'pavochat://auth/callback?code=\\377'`],
    ["a working folder", `mkdir -p $'caf\\xe9' && cd $'caf\\xe9' && exec "$0"`],
  ])("hands over and exits 0 for %s that is not UTF-8, delivering nothing", async ([_name, script], { e2e }) => {
    const env = e2e.environment();
    const driven = await e2e.start();
    await listenForDeepLinks(driven);
    const second = spawn("bash", ["-c", script, appBinary], { env: env.env, cwd: env.env.HOME, stdio: "ignore" });
    const exit = new Promise<number | null>((res) => second.on("exit", (code) => res(code)));
    expect(await withTimeout(exit, 5_000, "second start")).toBe(0);
    expect(appPids(env.env.HOME!)).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 1000));
    expect(await driven.exec("return window.__links;")).toEqual([]);
  });

  it("registers the pavochat scheme for the user", async ({ e2e }) => {
    const env = e2e.environment();
    await e2e.start();
    const handler = x11("gio", ["mime", "x-scheme-handler/pavochat"], env.env);
    expect(handler).toContain("dev.selkarezi.companion.desktop");
  });
});

describe("browser view data", () => {
  const MARKER = "selka-marker-7f3a";

  /** True when some file below `dir` holds `text` (local storage keeps it as UTF-16 or UTF-8). */
  function holds(dir: string, text: string): boolean {
    if (!existsSync(dir)) return false;
    const needles = [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
    for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
      if (!entry.isFile()) continue;
      const bytes = readFileSync(join(entry.parentPath, entry.name));
      if (needles.some((n) => bytes.includes(n))) return true;
    }
    return false;
  }

  async function quitCleanly(app: DrivenApp, exitFile: string) {
    await app.exec(`setTimeout(() => window.__SELKA_IPC__.invoke("quit_app"), 300); return null;`);
    await waitUntil(() => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim() !== "", 15_000, "exit");
    expect(readFileSync(exitFile, "utf8").trim()).toBe("0");
    rmSync(exitFile);
    await app.quit();
  }

  it("lives under the identifier, survives renaming the executable and is moved from the old folder once", async ({
    e2e,
  }) => {
    const env = e2e.environment();
    const home = env.env.HOME!;
    const dataDir = join(home, ".local/share/dev.selkarezi.companion");
    const oldDir = join(home, ".local/share/selka-rezi");
    const exitFile = join(env.dir, "exit-status");

    let driven = await e2e.start({ exitFile });
    await driven.exec(
      `localStorage.setItem("pavochat.welcomeSeen", "1"); localStorage.setItem("selka.test", "${MARKER}");`,
    );
    await waitUntil(() => holds(dataDir, MARKER), 20_000, "local storage to reach the identifier's folder");
    await quitCleanly(driven, exitFile);
    expect(existsSync(oldDir)).toBe(false);
    expect(existsSync(join(home, ".cache/selka-rezi"))).toBe(false);

    // Renamed (here: started through a link of another name), it still finds its data.
    const renamed = join(env.dir, "renamed-companion");
    symlinkSync(appBinary, renamed);
    driven = await e2e.start({ exitFile, binary: renamed });
    expect(
      await driven.exec(`return [localStorage.getItem("pavochat.welcomeSeen"), localStorage.getItem("selka.test")];`),
    ).toEqual(["1", MARKER]);
    await quitCleanly(driven, exitFile);
    expect(existsSync(join(home, ".local/share/renamed-companion"))).toBe(false);

    // Data an earlier build kept under the executable's name moves over, and only once.
    mkdirSync(oldDir, { recursive: true });
    for (const name of readdirSync(dataDir)) renameSync(join(dataDir, name), join(oldDir, name));
    writeFileSync(join(dataDir, "supabase-auth.json"), "{}");
    driven = await e2e.start({ exitFile });
    expect(await driven.exec(`return localStorage.getItem("selka.test");`)).toBe(MARKER);
    expect(existsSync(oldDir)).toBe(false);
    expect(readFileSync(join(dataDir, "supabase-auth.json"), "utf8")).toBe("{}");
  });
});

describe("media registry", () => {
  it("is built in the background at start, before the page makes any sound", async ({ e2e }) => {
    const env = e2e.environment();
    await e2e.start();
    const cache = join(env.env.HOME!, ".cache", "gstreamer-1.0");
    const registry = () => (existsSync(cache) ? readdirSync(cache).filter((f) => /^registry\..+\.bin$/.test(f)) : []);
    // The sign-in page plays nothing and the web process starts GStreamer only for media, so
    // the registry is the helper's.
    // While the helper runs it is the app's own child, never a second top-level process.
    let topLevel = 0;
    const topLevelNow = () => (topLevel = Math.max(topLevel, appPids(env.env.HOME!).length));
    await waitUntil(() => (topLevelNow(), registry().length === 1), 30_000, "the GStreamer registry");
    // The helper is gone once done; only the app's own processes remain.
    const helperRunning = () =>
      appProcesses(env.env.HOME!).some((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--warm-media-registry");
        } catch {
          return false;
        }
      });
    await waitUntil(() => (topLevelNow(), !helperRunning()), 30_000, "the helper to exit");
    expect(topLevel).toBe(1);
    expect(appProcesses(env.env.HOME!)).toHaveLength(1);
  });
});

describe("exit codes", () => {
  it("closing the window exits 0", async ({ e2e }) => {
    const env = e2e.environment();
    const app = startApp(env.env);
    await waitUntil(() => windowIds(env.env.HOME!).length === 1, 15_000, "the window");
    // The window exists before the window manager lists it; wmctrl closes only listed windows.
    await waitUntil(() => x11("wmctrl", ["-l"]).includes(TITLE), 15_000, "the managed window");
    x11("wmctrl", ["-c", TITLE]);
    expect(await withTimeout(app.exit, 10_000, "exit after close")).toBe(0);
  });

  it("quit_app answers null and the process then exits 0", async ({ e2e }) => {
    const env = e2e.environment();
    const exitFile = join(env.dir, "exit-status");
    const driven = await e2e.start({ exitFile });
    // The process may be gone before WebDriver's own reply travels back, so the command is
    // invoked just after this script has returned, and its answer is not awaited.
    await driven.exec(`setTimeout(() => window.__SELKA_IPC__.invoke("quit_app"), 300); return null;`);
    await waitUntil(() => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim() !== "", 10_000, "exit");
    expect(readFileSync(exitFile, "utf8").trim()).toBe("0");
  });

  it("SIGTERM closes the app cleanly with 0", async ({ e2e }) => {
    const env = e2e.environment();
    const app = startApp(env.env);
    await waitUntil(() => windowIds(env.env.HOME!).length === 1, 15_000, "the window");
    app.proc.kill("SIGTERM");
    expect(await withTimeout(app.exit, 10_000, "exit")).toBe(0);
  });

  it("fails with 101 and one line on standard error when the scheme cannot be registered", async ({ e2e }) => {
    const env = e2e.environment();
    const notAFolder = join(env.dir, "data-file");
    writeFileSync(notAFolder, "x");
    const app = startApp({ ...env.env, XDG_DATA_HOME: notAFolder });
    expect(await withTimeout(app.exit, 15_000, "failed start")).toBe(101);
    const lines = app.stderr.lines.filter((l) => l.trim() !== "");
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^error while running application: /);
  });
});
