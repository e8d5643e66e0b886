/**
 * The app document's Content-Security-Policy, written into index.html by the build as the first
 * element of its head. Script comes from the app's own files only (no inline script, no eval;
 * WebAssembly may compile, which the Cubism Core and the voice model's runtime need), the page
 * connects only to the configured backend and auth service and to its own scheme, and it holds
 * no frames and no plugins.
 */
export interface PolicyTargets {
  backendApiUrl: string;
  supabaseUrl: string;
}

/** The origins `url` is reached at: its own, and the WebSocket origin beside it. */
function connectOrigins(url: string): string[] {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    // An unparsable URL is reported by the first request that uses it; it opens nothing here.
    return [];
  }
  if (parsed.protocol === "https:") return [parsed.origin, `wss://${parsed.host}`];
  if (parsed.protocol === "http:") return [parsed.origin, `ws://${parsed.host}`];
  return [];
}

export function contentSecurityPolicy(targets: PolicyTargets): string {
  const connect = new Set(["'self'", ...connectOrigins(targets.backendApiUrl), ...connectOrigins(targets.supabaseUrl)]);
  const directives: Array<[string, string[]]> = [
    ["default-src", ["'none'"]],
    ["script-src", ["'self'", "'wasm-unsafe-eval'"]],
    ["style-src", ["'self'"]],
    ["img-src", ["'self'", "data:", "blob:"]],
    ["media-src", ["'self'", "data:", "blob:"]],
    ["font-src", ["'self'"]],
    ["connect-src", [...connect]],
    ["worker-src", ["'self'"]],
    ["frame-src", ["'none'"]],
    ["child-src", ["'none'"]],
    ["object-src", ["'none'"]],
    ["base-uri", ["'none'"]],
    ["form-action", ["'none'"]],
  ];
  return directives.map(([name, sources]) => `${name} ${sources.join(" ")}`).join("; ");
}
