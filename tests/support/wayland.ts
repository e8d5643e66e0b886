// A private headless Wayland desktop for a test file: scripts/wayland-session.sh started in the
// background (sway with XWayland, PipeWire, WirePlumber, the desktop portal on a private bus),
// its environment read back, and the portal stoppable and restartable.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { repoRoot, waitUntil } from "./app";

export interface WaylandSession {
  /** WAYLAND_DISPLAY, DISPLAY (XWayland), DBUS_SESSION_BUS_ADDRESS, XDG_* and SELKA_WAYLAND_DIR. */
  env: Record<string, string>;
  /** The portal's wlroots backend log (debug level). */
  backendLog(): string;
  stopPortal(): void;
  startPortal(): void;
  stop(): Promise<void>;
}

export async function startWaylandSession(background = "#2060c0"): Promise<WaylandSession> {
  const dir = mkdtempSync(join(tmpdir(), "selka-wl-test-"));
  const envFile = join(dir, "env");
  const script = join(repoRoot, "scripts", "wayland-session.sh");
  const proc: ChildProcess = spawn(
    script,
    ["--env-file", envFile, "--background", background, "--", "sleep", "infinity"],
    { detached: true, stdio: ["ignore", "pipe", "pipe"] },
  );
  let output = "";
  proc.stdout!.on("data", (c) => (output += c));
  proc.stderr!.on("data", (c) => (output += c));
  const exited = new Promise<void>((res) => proc.on("exit", () => res()));
  try {
    await waitUntil(() => existsSync(envFile) || proc.exitCode !== null, 60_000, "the Wayland session");
  } catch (e) {
    process.kill(-proc.pid!, "SIGTERM");
    throw new Error(`${String(e)}\n${output}`, { cause: e });
  }
  if (!existsSync(envFile)) throw new Error(`the Wayland session did not start:\n${output}`);
  const env: Record<string, string> = {};
  for (const line of readFileSync(envFile, "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  const portals = (action: string) =>
    execFileSync(join(repoRoot, "scripts", "wayland-portals.sh"), [action], {
      env: { ...process.env, ...env },
      stdio: ["ignore", "ignore", "pipe"],
    });
  return {
    env,
    backendLog: () => readFileSync(join(env.SELKA_WAYLAND_DIR!, "portal-wlr.log"), "utf8"),
    stopPortal: () => portals("stop"),
    startPortal: () => portals("start"),
    async stop() {
      try {
        process.kill(-proc.pid!, "SIGTERM");
      } catch {
        // already gone
      }
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
