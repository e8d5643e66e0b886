import { defineConfig } from "vitest/config";

// The soak: one long run of the real app, kept apart from the other benchmarks because of its length.
export default defineConfig({
  test: {
    root: new URL("../..", import.meta.url).pathname,
    environment: "node",
    include: ["bench/soak/*.soak.ts"],
    hookTimeout: 120_000,
  },
});
