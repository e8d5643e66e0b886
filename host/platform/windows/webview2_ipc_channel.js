// The host's side of the channel on WebView2, injected at document start before the page's
// runtime (app/ipc_runtime.js), which it serves through the same document events as the WebKit
// channel does: a "selka-ipc-request" becomes a message to the host, {"id", "request"}; the
// host's {"reply", "envelope"} comes back as a "selka-ipc-reply", and its {"event", "id",
// "payload"} goes to the runtime's __dispatch. The host answers only the app's own top document
// (it checks each message's source), so this runs in the top frame alone.
(() => {
  "use strict";
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window !== window.top) return;

  const MAX_REQUEST_CHARS = 1024 * 1024;

  const answer = (id, envelope) =>
    document.dispatchEvent(new CustomEvent("selka-ipc-reply", { detail: `${id}:${envelope}` }));

  document.addEventListener("selka-ipc-request", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const colon = detail.indexOf(":");
    const id = Number(detail.slice(0, colon));
    if (colon <= 0 || !Number.isSafeInteger(id)) return;
    event.preventDefault();
    if (detail.length > MAX_REQUEST_CHARS) {
      answer(id, JSON.stringify({ ok: false, error: "command request too large (more than 1 MiB)" }));
      return;
    }
    webview.postMessage(JSON.stringify({ id, request: detail.slice(colon + 1) }));
  });

  document.addEventListener("selka-ipc-log", (event) => {
    if (typeof event.detail !== "string") return;
    try {
      webview.postMessage(JSON.stringify({ log: event.detail }));
    } catch {
      // Logging must never break the caller.
    }
  });

  webview.addEventListener("message", (event) => {
    const message = event.data;
    if (!message || typeof message !== "object") return;
    if (Number.isSafeInteger(message.reply)) {
      answer(message.reply, JSON.stringify(message.envelope));
    } else if (typeof message.event === "string" && window.__SELKA_IPC__) {
      window.__SELKA_IPC__.__dispatch(message);
    }
  });
})();
