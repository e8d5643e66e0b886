// Injected at document start into the top frame only, in the host's own script world. Page
// scripts cannot reach this world, and only this world holds the "selka" and "selkaLog" message
// handlers, so neither a frame nor any other world can post to the host. The page's runtime
// (ipc_runtime.js) hands its requests and log lines over as events on the document; details are
// plain strings so that nothing but text crosses between the worlds.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.selka) return;

  const MAX_REQUEST_CHARS = 1024 * 1024;

  const answer = (id, envelope) =>
    document.dispatchEvent(new CustomEvent("selka-ipc-reply", { detail: `${id}:${envelope}` }));

  document.addEventListener("selka-ipc-request", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const colon = detail.indexOf(":");
    const id = Number(detail.slice(0, colon));
    if (colon <= 0 || !Number.isSafeInteger(id)) return;
    // Taken: the page's runtime learns that the channel exists.
    event.preventDefault();
    // No command takes more than a few kilobytes; a huge request is refused here rather than
    // copied into the host and parsed there. The host applies the same limit.
    if (detail.length > MAX_REQUEST_CHARS) {
      answer(id, JSON.stringify({ ok: false, error: "command request too large (more than 1 MiB)" }));
      return;
    }
    handlers.selka.postMessage(detail.slice(colon + 1)).then(
      (reply) => answer(id, String(reply)),
      (error) => answer(id, JSON.stringify({ ok: false, error: String(error) })),
    );
  });

  if (handlers.selkaLog) {
    document.addEventListener("selka-ipc-log", (event) => {
      if (typeof event.detail !== "string") return;
      try {
        handlers.selkaLog.postMessage(event.detail);
      } catch {
        // Logging must never break the caller.
      }
    });
  }
})();
