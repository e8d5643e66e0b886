// Fills the X server's client table, so that it refuses every new connection ("Maximum number of
// clients reached") while the connections already open, the app's window among them, go on.
// This is how a screen capture, which opens its own display connection, fails for real.
import { connect, type Socket } from "node:net";

// The connection setup of the X protocol: little-endian, version 11.0, no authorisation.
const SETUP = Buffer.from([0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0]);

/** Opens one connection; resolves with it when the server accepts, with null when it refuses. */
function openClient(path: string): Promise<Socket | null> {
  return new Promise((res) => {
    const socket = connect(path);
    let settled = false;
    const done = (accepted: boolean) => {
      if (settled) return;
      settled = true;
      socket.removeAllListeners("data");
      if (accepted) {
        // Events and errors of this idle client are of no interest.
        socket.on("data", () => {});
        socket.on("error", () => {});
        res(socket);
      } else {
        socket.destroy();
        res(null);
      }
    };
    socket.on("connect", () => socket.write(SETUP));
    socket.on("data", (chunk: Buffer) => done(chunk[0] === 1));
    socket.on("error", () => done(false));
    socket.on("close", () => done(false));
  });
}

export interface XClientFlood {
  /** How many connections it holds. */
  count: number;
  release(): void;
}

/** Takes every free client slot of `display` (":N"). */
export async function fillXClientTable(display: string, limit = 4096): Promise<XClientFlood> {
  const match = /^:(\d+)/.exec(display);
  if (!match) throw new Error(`not a local display: ${display}`);
  const path = `/tmp/.X11-unix/X${match[1]}`;
  const held: Socket[] = [];
  for (;;) {
    if (held.length >= limit) throw new Error(`the X server accepted ${limit} clients`);
    const socket = await openClient(path);
    if (!socket) break;
    held.push(socket);
  }
  if (held.length === 0) throw new Error(`the X server at ${display} accepted no client`);
  return {
    count: held.length,
    release: () => {
      for (const s of held.splice(0)) s.destroy();
    },
  };
}
