// Start-up while the keyring is locked: the key lookup waits at the keyring's unlock prompt, and
// the app must paint its window, show the loading screen and still close on SIGTERM meanwhile.
// The test brings its own D-Bus session with a locked login keyring, so the shared session's
// keyring stays unlocked for the other tests.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { appPids, waitUntil, windowsOf, withTimeout } from "../support/app";
import { DrivenApp } from "../support/driver";
import { it, type E2E } from "../support/fixture";

/** Processes (other than the bus itself) whose environment names the private bus. */
function processesOnBus(address: string): number[] {
  const out: number[] = [];
  for (const name of ["gnome-keyring-daemon", "gcr-prompter"]) {
    let list: string;
    try {
      list = execFileSync("pgrep", ["-f", name], { encoding: "utf8" });
    } catch {
      continue;
    }
    for (const pid of list.split("\n").filter(Boolean).map(Number)) {
      try {
        if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`DBUS_SESSION_BUS_ADDRESS=${address}`))
          out.push(pid);
      } catch {
        // gone
      }
    }
  }
  return out;
}

/**
 * A private session bus, ended after the app; gnome-keyring and its prompter are started on it
 * on demand.
 */
async function startBus(e2e: E2E, envVars: NodeJS.ProcessEnv): Promise<string> {
  const bus: ChildProcess = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env: envVars,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = new Promise<string>((res, rej) => {
    let text = "";
    bus.stdout!.on("data", (c: Buffer) => {
      text += c.toString();
      const line = text.split("\n")[0]!;
      if (text.includes("\n")) res(line.trim());
    });
    bus.on("exit", () => rej(new Error("dbus-daemon ended")));
  });
  e2e.afterAppStops(async () => {
    // The keyring daemon and the prompter leave with their bus; end them first all the same.
    const started = await address.catch(() => "");
    for (const pid of started ? processesOnBus(started) : []) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    bus.kill();
  });
  return address;
}

function sh(script: string, envVars: NodeJS.ProcessEnv, input = ""): string {
  return execFileSync("bash", ["-c", script], { env: envVars, input, encoding: "utf8" });
}

describe("a keyring that asks to be unlocked", () => {
  it("does not hold up the window: it paints, shows 読み込み中… and SIGTERM closes it with 0", async ({ e2e }) => {
    const env = e2e.environment();
    const busAddress = await startBus(e2e, env.env);
    const e: NodeJS.ProcessEnv = { ...env.env, DBUS_SESSION_BUS_ADDRESS: busAddress };
    // Not the shared session's keyring daemon: a new one for this bus and HOME.
    delete e.GNOME_KEYRING_CONTROL;
    delete e.SSH_AUTH_SOCK;
    // A login keyring holding the app's key, then locked: the lookup has to ask for the password.
    sh(`eval "$(gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"`, e, "selka-test");
    sh(`eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"`, e);
    sh(
      `secret-tool store --label=key service dev.selkarezi.companion user auth-storage-key`,
      e,
      Buffer.alloc(32, 7).toString("base64"),
    );
    sh(
      `gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
        --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']"`,
      e,
    );
    // A locked item is listed without its secret.
    const listed = sh(`secret-tool search --all service dev.selkarezi.companion 2>/dev/null`, e);
    expect(listed).toContain("label = key");
    expect(listed).not.toContain("secret = ");

    const exitFile = join(env.dir, "exit-status");
    const driven = (e2e.driven = await DrivenApp.start(e, [], exitFile));
    await driven.waitFor(`document.body.innerText.includes("読み込み中…")`);
    const pid = appPids(e.HOME!)[0]!;
    await waitUntil(() => windowsOf(pid).length === 1, 10_000, "the window");
    // The prompt is open: the lookup is still waiting for the user.
    await waitUntil(
      () => processesOnBus(busAddress).some((p) => readFileSync(`/proc/${p}/cmdline`, "utf8").includes("gcr-prompter")),
      10_000,
      "the unlock prompt",
    );
    expect(await driven.exec(`return document.body.innerText.includes("読み込み中…");`)).toBe(true);

    process.kill(pid, "SIGTERM");
    await withTimeout(
      waitUntil(() => existsSync(exitFile) && readFileSync(exitFile, "utf8").trim() !== "", 15_000, "exit"),
      20_000,
      "exit after SIGTERM",
    );
    expect(readFileSync(exitFile, "utf8").trim()).toBe("0");
  });
});
