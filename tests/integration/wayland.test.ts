// The app on a Wayland desktop: sway (headless, with XWayland) showing a solid background,
// PipeWire and WirePlumber, and the desktop portal with its wlroots backend set to share the one
// output without a dialog, all on a private bus started by scripts/wayland-session.sh. The window
// goes through XWayland; the pictures come through the portal's screen cast (from shared memory
// where there is no GPU render node, see scripts/wayland-shm-screencast.c).
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { freshEnv, killApps, x11, type AppEnv } from "../support/app";
import { DrivenApp } from "../support/driver";
import { startWaylandSession, type WaylandSession } from "../support/wayland";

const BACKGROUND = [0x20, 0x60, 0xc0];

const TOKEN_FILE = ".local/share/dev.selkarezi.companion/screencast-restore-token";

let session: WaylandSession;
let env: AppEnv;
let driven: DrivenApp | undefined;

/** Portal sessions the backend has started so far, as its own log tells. */
function backendSessions(): number {
  return session.backendLog().match(/create session method invoked/g)?.length ?? 0;
}

interface Picture {
  w: number;
  h: number;
  mime: string;
  px: number[][];
}

/** One frames() call; its JPEG decoded in the page and sampled at `points`. */
function picture(app: DrivenApp, points: number[][]): Promise<Picture> {
  return app.execAsync<Picture>(
    `
    const frames = await window.pavoChatCapture.frames();
    if (frames.length !== 1) throw new Error("frames: " + frames.length);
    const bitmap = await createImageBitmap(new Blob([frames[0].imageBytes], { type: "image/jpeg" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    return { w: bitmap.width, h: bitmap.height, mime: frames[0].mimeType,
             px: a[0].map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))) };`,
    points,
  );
}

const isBackground = (px: number[]) => px.every((v, i) => Math.abs(v - BACKGROUND[i]!) <= 12);
// Corners and edge middles: clear of the app's floating window in the middle of the output.
const EDGES = [
  [20, 20],
  [1900, 20],
  [20, 1060],
  [1900, 1060],
  [960, 15],
];

function startApp(): Promise<DrivenApp> {
  return DrivenApp.start(env.env);
}

beforeAll(async () => {
  session = await startWaylandSession("#2060c0");
  // The desktop's variables as a Wayland session hands them to its programs. GDK_BACKEND from
  // the outer test session would hide whether the app chose XWayland itself.
  // The compositor's runtime folder belongs to its own user, so the app gets a folder of its own
  // and the Wayland socket by its full path.
  const { WAYLAND_DISPLAY, DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP } = session.env;
  env = freshEnv({
    WAYLAND_DISPLAY: join(XDG_RUNTIME_DIR!, WAYLAND_DISPLAY!),
    DISPLAY,
    DBUS_SESSION_BUS_ADDRESS,
    XDG_CURRENT_DESKTOP,
    XDG_SESSION_TYPE: "wayland",
  });
  delete env.env.GDK_BACKEND;
  delete env.env.SELKA_CAPTURE_PATH;
}, 120_000);

afterAll(async () => {
  await driven?.quit();
  if (env) {
    killApps(env.env.HOME!);
    env.cleanup();
  }
  await session?.stop();
}, 60_000);

describe("the app on a Wayland desktop", () => {
  it("runs its window through XWayland and says so once", async () => {
    driven = await startApp();
    const notes = driven.output.lines.filter((l) => l.startsWith("[window] Wayland session"));
    expect(notes).toHaveLength(1);
    expect(notes[0]).toContain(`DISPLAY=${session.env.DISPLAY}`);
    // An X11 client of XWayland: the window manager's list there names it.
    const xenv = { ...process.env, DISPLAY: session.env.DISPLAY };
    const ids = x11("xdotool", ["search", "--name", "^Selka Rezi$"], xenv).split("\n").filter(Boolean);
    expect(ids.length).toBeGreaterThan(0);
  });

  it("frames() answers one JPEG of the output whose pixels show the background", async () => {
    // The window is mapped before the browser view first paints it; the stream sends a new
    // picture when the screen changes, so ask until the window's content shows.
    let res = await picture(driven!, [...EDGES, [960, 540]]);
    const deadline = Date.now() + 30_000;
    while (isBackground(res.px[EDGES.length]!) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 500));
      res = await picture(driven!, [...EDGES, [960, 540]]);
    }
    expect(res.mime).toBe("image/jpeg");
    expect([res.w, res.h]).toEqual([1920, 1080]);
    const edges = res.px.slice(0, EDGES.length);
    expect(edges.map(isBackground), JSON.stringify(edges)).toEqual(edges.map(() => true));
    // The app's own window is in the middle of the monitor and in the picture.
    expect(isBackground(res.px[EDGES.length]!), JSON.stringify(res.px)).toBe(false);
  });

  it("keeps one stream open across ten requests in a row", async () => {
    const before = backendSessions();
    expect(before).toBe(1);
    for (let i = 0; i < 10; i++) {
      const res = await picture(driven!, [[20, 20]]);
      expect(isBackground(res.px[0]!), `request ${i}: ${JSON.stringify(res.px)}`).toBe(true);
    }
    expect(backendSessions()).toBe(before);
  });

  it("stores the consent 0600 and hands it back after a restart", async () => {
    const file = join(env.env.HOME!, TOKEN_FILE);
    expect(statSync(file).mode & 0o777).toBe(0o600);
    const first = readFileSync(file, "utf8");
    expect(session.backendLog()).not.toContain("restore data available");
    await driven!.quit();
    killApps(env.env.HOME!);
    driven = await startApp();
    const res = await picture(driven, EDGES);
    expect(res.px.map(isBackground)).toEqual(EDGES.map(() => true));
    // The backend received the stored token and the session was restored without asking; the
    // portal (1.16) hands the same token back, and the file still holds a usable one.
    expect(session.backendLog()).toContain("restore data available");
    expect(readFileSync(file, "utf8")).toBe(first);
    expect(statSync(file).mode & 0o777).toBe(0o600);
  });

  it("fails clearly while the portal is away, once in the log, and recovers when it is back", async () => {
    await picture(driven!, [[20, 20]]);
    session.stopPortal();
    const failures: string[] = [];
    for (let i = 0; i < 2; i++) {
      try {
        await picture(driven!, [[20, 20]]);
        failures.push("succeeded");
      } catch (e) {
        failures.push(String(e));
      }
    }
    for (const f of failures) {
      expect(f).toContain("the desktop portal's ScreenCast interface is not available");
      expect(f).toContain("org.freedesktop.portal.Desktop");
    }
    const logged = driven!.output.lines.filter((l) =>
      l.startsWith("[capture] screen capture through the desktop portal failed"),
    );
    expect(logged).toHaveLength(1);

    session.startPortal();
    const res = await picture(driven!, EDGES);
    expect(res.px.map(isBackground)).toEqual(EDGES.map(() => true));
  });
});
