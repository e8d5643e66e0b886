// A private X display that admits only clients holding its cookie, the way a desktop's display
// manager runs one. The app connects with the cookie in XAUTHORITY; replacing that file with a
// wrong cookie makes every new connection fail ("Invalid MIT-MAGIC-COOKIE-1 key") while the
// connections already open, the app's window among them, go on. A screen capture opens a new
// connection each time, so it fails for real until the right cookie is back.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, openSync, closeSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil } from "./app";

/** One Xauthority entry for any host and any display number (FamilyWild). */
function authorityFile(cookie: Buffer): Buffer {
  const field = (b: Buffer) => {
    const len = Buffer.alloc(2);
    len.writeUInt16BE(b.length);
    return Buffer.concat([len, b]);
  };
  const family = Buffer.from([0xff, 0xff]);
  return Buffer.concat([
    family,
    field(Buffer.alloc(0)),
    field(Buffer.alloc(0)),
    field(Buffer.from("MIT-MAGIC-COOKIE-1")),
    field(cookie),
  ]);
}

export class PrivateDisplay {
  private constructor(
    private readonly dir: string,
    private readonly server: ChildProcess,
    private readonly cookie: Buffer,
    /** ":N" */
    readonly display: string,
  ) {}

  /** DISPLAY and XAUTHORITY for the clients of this display. */
  get env(): NodeJS.ProcessEnv {
    return { DISPLAY: this.display, XAUTHORITY: join(this.dir, "client.auth") };
  }

  static async start(size = "1280x800x24"): Promise<PrivateDisplay> {
    const dir = mkdtempSync(join(tmpdir(), "selka-xdisplay-"));
    const cookie = randomBytes(16);
    writeFileSync(join(dir, "server.auth"), authorityFile(cookie), { mode: 0o600 });
    writeFileSync(join(dir, "client.auth"), authorityFile(cookie), { mode: 0o600 });
    const numberFile = join(dir, "display");
    const fd = openSync(numberFile, "w");
    // -displayfd picks a free display number and writes it once the server accepts clients.
    const server = spawn(
      "Xvfb",
      [
        "-displayfd",
        "3",
        "-auth",
        join(dir, "server.auth"),
        "-screen",
        "0",
        size,
        "-nolisten",
        "tcp",
        "+extension",
        "RANDR",
      ],
      { stdio: ["ignore", "ignore", "ignore", fd] },
    );
    closeSync(fd);
    const read = () => readFileSync(numberFile, "utf8").trim();
    await waitUntil(() => /^\d+$/.test(read()) || server.exitCode !== null, 20_000, "Xvfb");
    if (server.exitCode !== null) throw new Error(`Xvfb ended with ${server.exitCode}`);
    return new PrivateDisplay(dir, server, cookie, `:${read()}`);
  }

  private writeClientCookie(cookie: Buffer) {
    const temporary = join(this.dir, "client.auth.new");
    writeFileSync(temporary, authorityFile(cookie), { mode: 0o600 });
    renameSync(temporary, join(this.dir, "client.auth"));
  }

  /** New connections are refused from now on. */
  refuseNewClients() {
    this.writeClientCookie(randomBytes(16));
  }

  /** New connections are accepted again. */
  admitNewClients() {
    this.writeClientCookie(this.cookie);
  }

  async stop() {
    if (this.server.exitCode === null) {
      const ended = new Promise((r) => this.server.once("exit", r));
      this.server.kill();
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
