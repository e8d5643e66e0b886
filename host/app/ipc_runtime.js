// @ts-check
// Injected at document start into the top frame, before any page script. It is the page's only
// way to reach the host: requests go out as "selka-ipc-request" events that the host's own script
// world (ipc_channel.js) posts on, and come back as JSON envelopes; host events come in through
// __dispatch. The host embeds this file as it stands, so it stays plain JavaScript; its types are
// JSDoc, checked with the UI layer's (the page's side of them is client/bridge/ipc.ts).

/** @typedef {import("../../client/bridge/ipc").SelkaIpc} SelkaIpc */
/** @typedef {{ ok: true, value: unknown } | { ok: false, error: string }} ReplyEnvelope */
/** @typedef {{ event: string, id: number, payload: unknown }} HostEvent */
/** @typedef {"log" | "info" | "warn" | "error" | "debug"} LogLevel */
(() => {
  "use strict";
  if (window.__SELKA_IPC__) return;

  /** @type {Map<number, (reply: string) => void>} */
  const pending = new Map();
  let nextRequest = 1;

  document.addEventListener("selka-ipc-reply", (event) => {
    const detail = /** @type {CustomEvent<unknown>} */ (event).detail;
    if (typeof detail !== "string") return;
    const colon = detail.indexOf(":");
    const id = Number(detail.slice(0, colon));
    const settle = pending.get(id);
    if (!settle) return;
    pending.delete(id);
    settle(detail.slice(colon + 1));
  });

  /** @type {SelkaIpc["invoke"]} */
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextRequest++;
      const request = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      pending.set(id, (reply) => {
        /** @type {unknown} */
        let parsed;
        try {
          parsed = JSON.parse(reply);
        } catch {
          reject("malformed reply from the host");
          return;
        }
        const envelope = /** @type {ReplyEnvelope} */ (parsed);
        if (envelope.ok) resolve(envelope.value);
        else reject(envelope.error);
      });
      const event = new CustomEvent("selka-ipc-request", { detail: `${id}:${request}`, cancelable: true });
      // The host's world takes the request by cancelling the event; nobody took it, nobody will
      // answer, and the promise must not wait for ever.
      if (document.dispatchEvent(event)) {
        pending.delete(id);
        reject("the host's channel is not available in this document");
      }
    });

  /** @type {Map<number, { event: string, handler: (payload: unknown) => void }>} */
  const listeners = new Map();
  let nextListener = 1;

  /** @type {SelkaIpc["listen"]} */
  const listen = async (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return async () => {
      if (listeners.delete(id)) await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };

  /** @param {HostEvent} message */
  const dispatch = (message) => {
    const entry = listeners.get(message.id);
    if (!entry || entry.event !== message.event) return;
    try {
      entry.handler(message.payload);
    } catch (error) {
      console.error(error);
    }
  };

  Object.defineProperty(window, "__SELKA_IPC__", {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });

  // The UI layer's log lines go to the host's standard output.
  /** @param {unknown} value */
  const format = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    try {
      const text = JSON.stringify(value);
      return text === undefined ? String(value) : text;
    } catch {
      return String(value);
    }
  };
  for (const level of /** @type {LogLevel[]} */ (["log", "info", "warn", "error", "debug"])) {
    const original = console[level].bind(console);
    console[level] = (/** @type {unknown[]} */ ...args) => {
      try {
        const detail = JSON.stringify({ level, text: args.map(format).join(" ") });
        document.dispatchEvent(new CustomEvent("selka-ipc-log", { detail }));
      } catch {
        // Logging must never break the caller.
      }
      original(...args);
    };
  }

  // Anything the document's Content-Security-Policy blocks is logged, so that a run shows it.
  document.addEventListener("securitypolicyviolation", (event) => {
    const blocked = String(event.blockedURI || "").split(/[?#]/)[0];
    console.error("[csp] blocked", event.effectiveDirective, blocked || "(inline)", event.sourceFile || "");
  });

  // The page never moves or resizes its window; the window mode command does that.
  for (const name of ["moveTo", "moveBy", "resizeTo", "resizeBy"]) {
    Object.defineProperty(window, name, { value: () => {}, writable: false, configurable: false });
  }

  // Links meant for a new window (target _blank, or Ctrl/Shift held) open outside the app when
  // they are web, mail or phone links.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    // An SVG link's `href` is no URL string; only HTML links open outside.
    if (!(anchor instanceof HTMLAnchorElement)) return;
    if (!(anchor.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(anchor.href, document.baseURI);
    } catch {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });
})();
