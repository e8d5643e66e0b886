// A fault-injecting proxy between the app and one service of the local stack. It listens on the
// port the app was built for and forwards to the stack; a test switches it, per request path, to
// answer 500, answer garbage, never answer, cut a WebSocket mid-stream, or stop listening
// altogether (the service is down: connections are refused).
import { createServer, request, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { connect, type Socket } from "node:net";

export type Fault =
  | { kind: "pass" }
  /** Nothing listens on the port: connections are refused. */
  | { kind: "down" }
  /** A 500 whose body is not JSON. */
  | { kind: "status500" }
  /** A 200 whose body is cut-off JSON. */
  | { kind: "garbage" }
  /** The request is read and never answered. */
  | { kind: "hang" }
  /** The service's own answer, held back for `ms`. */
  | { kind: "late"; ms: number }
  /** A WebSocket is forwarded until the client has sent `afterBytes`, then both ends are cut. */
  | { kind: "cutSocket"; afterBytes: number };

export interface FaultProxy {
  /** Applies `fault` to requests whose path starts with `pathPrefix` (all when omitted). */
  set(fault: Fault, pathPrefix?: string): Promise<void>;
  /** Paths of the requests seen, in order, with what was done to them. */
  seen: Array<{ method: string; path: string; fault: Fault["kind"] }>;
  close(): Promise<void>;
}

export async function startFaultProxy(port: number, upstream: string): Promise<FaultProxy> {
  const target = new URL(upstream);
  let fault: Fault = { kind: "pass" };
  let prefix = "/";
  const seen: FaultProxy["seen"] = [];
  const open = new Set<Socket>();
  const hung = new Set<ServerResponse>();

  const faultFor = (path: string): Fault => (path.startsWith(prefix) ? fault : { kind: "pass" });
  // Answers the browser view can read: a fault must look like the service's answer, not like a
  // cross-origin refusal.
  const cors = (req: IncomingMessage) => ({
    "access-control-allow-origin": req.headers.origin ?? "*",
    "access-control-allow-credentials": "true",
  });

  const forward = (req: IncomingMessage, res: ServerResponse, delayMs = 0) => {
    const out = request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        const pass = () => {
          if (res.destroyed) return answer.resume();
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        };
        if (delayMs > 0) {
          answer.pause();
          setTimeout(pass, delayMs);
        } else {
          pass();
        }
      },
    );
    out.on("error", () => res.destroy());
    req.pipe(out);
  };

  const server: Server = createServer((req, res) => {
    const path = req.url ?? "/";
    // Preflights always pass: the faults are in the answers to the requests themselves.
    const f = req.method === "OPTIONS" ? ({ kind: "pass" } as Fault) : faultFor(path);
    seen.push({ method: req.method ?? "", path, fault: f.kind });
    switch (f.kind) {
      case "status500":
        req.resume();
        res.writeHead(500, { "content-type": "text/html", ...cors(req) });
        res.end("<html><body>Internal Server Error</body></html>");
        return;
      case "garbage":
        req.resume();
        res.writeHead(200, { "content-type": "application/json", ...cors(req) });
        res.end('{"text": "half an ans');
        return;
      case "hang":
        req.resume();
        hung.add(res);
        return;
      case "late":
        forward(req, res, f.ms);
        return;
      default:
        forward(req, res);
    }
  });
  server.on("connection", (s) => {
    open.add(s);
    s.on("close", () => open.delete(s));
  });
  server.on("upgrade", (req: IncomingMessage, client: Socket, head: Buffer) => {
    const path = req.url ?? "/";
    const f = faultFor(path);
    seen.push({ method: "UPGRADE", path, fault: f.kind });
    const up = connect(Number(target.port), target.hostname, () => {
      const lines = [`${req.method} ${path} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      up.write(lines.join("\r\n") + "\r\n\r\n");
      if (head.length) up.write(head);
      up.pipe(client);
      if (f.kind !== "cutSocket") {
        client.pipe(up);
        return;
      }
      let sent = 0;
      client.on("data", (chunk: Buffer) => {
        sent += chunk.length;
        up.write(chunk);
        if (sent >= f.afterBytes) {
          client.destroy();
          up.destroy();
        }
      });
    });
    const end = () => {
      client.destroy();
      up.destroy();
    };
    up.on("error", end);
    client.on("error", end);
    client.on("close", () => up.destroy());
    up.on("close", () => client.destroy());
  });

  const listen = () =>
    new Promise<void>((res, rej) => {
      server.once("error", rej);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", rej);
        res();
      });
    });
  const stopListening = () =>
    new Promise<void>((res) => {
      if (!server.listening) return res();
      server.close(() => res());
      for (const s of open) s.destroy();
    });

  await listen();
  return {
    seen,
    async set(next, pathPrefix = "/") {
      for (const res of hung) res.destroy();
      hung.clear();
      if (next.kind === "down") await stopListening();
      else if (!server.listening) await listen();
      fault = next;
      prefix = pathPrefix;
    },
    async close() {
      for (const res of hung) res.destroy();
      await stopListening();
    },
  };
}
