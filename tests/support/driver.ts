// A small W3C WebDriver client for WebKitWebDriver, which starts the app as its browser binary
// and scripts the app's own browser view.
import { spawn, type ChildProcess } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";
import { appBinary, Output, repoRoot, waitUntil } from "./app";

const recordExitScript = join(repoRoot, "tests", "support", "record-exit.sh");

async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      srv.close(() => (typeof addr === "object" && addr ? res(addr.port) : rej(new Error("no port"))));
    });
  });
}

export class DrivenApp {
  constructor(
    private base: string,
    private sessionId: string,
    private driver: ChildProcess,
    /** The app's output: it inherits the driver's standard streams. */
    readonly output: Output,
  ) {}

  /**
   * Starts the app under WebKitWebDriver. With `exitFile`, a wrapper records the app's exit
   * status in that file.
   */
  static async start(
    env: NodeJS.ProcessEnv,
    args: string[] = [],
    exitFile?: string,
    /** The executable to run, for a test that renames it. */
    binary: string = appBinary,
  ): Promise<DrivenApp> {
    const port = await freePort();
    const output = new Output();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: exitFile
        ? { ...env, SELKA_AUTOMATION: "1", SELKA_APP_UNDER_TEST: binary, SELKA_EXIT_FILE: exitFile }
        : { ...env, SELKA_AUTOMATION: "1" },
      cwd: env.HOME,
      stdio: ["ignore", "pipe", "pipe"],
    });
    driver.stdout!.on("data", (c) => output.push(c));
    driver.stderr!.on("data", (c) => output.push(c));
    const base = `http://127.0.0.1:${port}`;
    await waitUntil(
      async () => {
        try {
          return (await fetch(`${base}/status`)).ok;
        } catch {
          return false;
        }
      },
      10_000,
      "WebKitWebDriver",
    );
    const res = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: exitFile ? recordExitScript : binary, args },
          },
        },
      }),
    });
    const body = (await res.json()) as { value: { sessionId?: string; message?: string } };
    if (!body.value.sessionId) {
      driver.kill();
      throw new Error(`cannot start a session: ${JSON.stringify(body)}`);
    }
    const app = new DrivenApp(base, body.value.sessionId, driver, output);
    await app.waitFor("document.readyState === 'complete' && !!window.pavoChat");
    return app;
  }

  private async call(method: string, path: string, body?: unknown): Promise<unknown> {
    const res = await fetch(`${this.base}/session/${this.sessionId}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await res.json()) as { value: unknown };
    if (!res.ok) throw new Error(`WebDriver ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  /** Whether the driver and the app still answer: false once either has gone. */
  async alive(): Promise<boolean> {
    if (this.driver.exitCode !== null) return false;
    try {
      return (await this.exec<number>("return 1;")) === 1;
    } catch {
      return false;
    }
  }

  /** Runs `script` as a function body in the page; `return` gives the result. */
  exec<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  /** Runs an async function body `script` in the page and resolves with its result. */
  execAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${script} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`;
    return (
      this.call("POST", "/execute/async", { script: wrapped, args }) as Promise<{ ok: boolean; v: T; e: string }>
    ).then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
  }

  /** Invokes a host command the way the page does; resolves to {ok, value|error}. */
  invoke(cmd: string, args: Record<string, unknown> = {}) {
    return this.execAsync<{ ok: boolean; value?: unknown; error?: unknown }>(
      `try { return { ok: true, value: await window.__SELKA_IPC__.invoke(a[0], a[1]) }; }
       catch (e) { return { ok: false, error: e }; }`,
      cmd,
      args,
    );
  }

  async waitFor(expression: string, timeoutMs = 20_000) {
    await waitUntil(async () => Boolean(await this.exec(`return !!(${expression});`)), timeoutMs, expression);
  }

  async findCss(selector: string): Promise<string> {
    const v = (await this.call("POST", "/element", { using: "css selector", value: selector })) as Record<
      string,
      string
    >;
    return Object.values(v)[0]!;
  }

  async click(selector: string) {
    await this.call("POST", `/element/${await this.findCss(selector)}/click`, {});
  }

  async type(selector: string, text: string) {
    await this.call("POST", `/element/${await this.findCss(selector)}/value`, { text });
  }

  /** Scripts run in the page's `index`-th frame from now on, or in the top document again with null. */
  async switchToFrame(index: number | null) {
    await this.call("POST", "/frame", { id: index });
  }

  /** The page's Content-Security-Policy violations, as the app logged them. */
  cspViolations(): string[] {
    return this.output.lines.filter((line) => line.includes("[csp] blocked"));
  }

  /** Set by a test that provokes violations on purpose; every other test fails on one. */
  expectsCspViolations = false;

  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.call("GET", "/screenshot")) as string, "base64");
  }

  /**
   * Ends the session and the driver; the app goes with them. Fails afterwards when the page's
   * Content-Security-Policy blocked anything the test did not provoke on purpose: the app's own
   * document must never run into its policy.
   */
  async quit() {
    try {
      await fetch(`${this.base}/session/${this.sessionId}`, { method: "DELETE" });
    } catch {
      // The app may already be gone.
    }
    this.driver.kill();
    await new Promise((r) => (this.driver.exitCode !== null ? r(null) : this.driver.on("exit", r)));
    const violations = this.expectsCspViolations ? [] : this.cspViolations();
    if (violations.length > 0) {
      throw new Error(`the page's Content-Security-Policy blocked something:\n${violations.join("\n")}`);
    }
  }
}
