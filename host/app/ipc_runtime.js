// Injected at document start, before any page script. It is the page's only way to reach the
// host: commands go out through the "selka" script message handler and come back as JSON
// envelopes; host events come in through __dispatch.
(() => {
  "use strict";
  if (window.__SELKA_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.selka) return;

  const invoke = (cmd, args) =>
    handlers.selka
      .postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });

  const listeners = new Map();
  let nextListener = 1;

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
  if (handlers.selkaLog) {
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
    for (const level of ["log", "info", "warn", "error", "debug"]) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        try {
          handlers.selkaLog.postMessage(JSON.stringify({ level, text: args.map(format).join(" ") }));
        } catch {
          // Logging must never break the caller.
        }
        original(...args);
      };
    }
  }

  // The page never moves or resizes its window; the window mode command does that.
  for (const name of ["moveTo", "moveBy", "resizeTo", "resizeBy"]) {
    Object.defineProperty(window, name, { value: () => {}, writable: false, configurable: false });
  }

  // Links meant for a new window (target _blank, or Ctrl/Shift held) open outside the app when
  // they are web, mail or phone links.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!anchor) return;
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
