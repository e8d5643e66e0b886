import { describe, expect, it } from "vitest";
import { contentSecurityPolicy } from "./contentSecurityPolicy";

function directives(policy: string): Map<string, string[]> {
  return new Map(
    policy.split("; ").map((d) => {
      const [name, ...sources] = d.split(" ");
      return [name!, sources];
    }),
  );
}

describe("contentSecurityPolicy", () => {
  it.each([
    [
      "the local stack",
      { backendApiUrl: "http://127.0.0.1:8787", supabaseUrl: "http://127.0.0.1:54321" },
      ["'self'", "http://127.0.0.1:8787", "ws://127.0.0.1:8787", "http://127.0.0.1:54321", "ws://127.0.0.1:54321"],
    ],
    [
      "a deployment on https, with paths",
      { backendApiUrl: "https://api.example.com/v1/", supabaseUrl: "https://auth.example.com:8443/x" },
      [
        "'self'",
        "https://api.example.com",
        "wss://api.example.com",
        "https://auth.example.com:8443",
        "wss://auth.example.com:8443",
      ],
    ],
    ["unparsable or foreign URLs add nothing", { backendApiUrl: "not a url", supabaseUrl: "ftp://x/" }, ["'self'"]],
  ])("lets the page connect only to its own scheme and the configured services: %s", (_name, targets, connect) => {
    expect(directives(contentSecurityPolicy(targets)).get("connect-src")).toEqual(connect);
  });

  it("allows no inline script, no eval, no frames and no plugins", () => {
    const policy = directives(
      contentSecurityPolicy({ backendApiUrl: "http://127.0.0.1:8787", supabaseUrl: "http://127.0.0.1:54321" }),
    );
    expect(policy.get("default-src")).toEqual(["'none'"]);
    expect(policy.get("script-src")).toEqual(["'self'", "'wasm-unsafe-eval'"]);
    for (const name of ["frame-src", "child-src", "object-src", "base-uri", "form-action"]) {
      expect(policy.get(name), name).toEqual(["'none'"]);
    }
    expect([...policy.values()].flat().some((s) => s === "'unsafe-inline'" || s === "'unsafe-eval'")).toBe(false);
  });
});
