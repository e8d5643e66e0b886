import { defineConfig } from "vitest/config";

// Unit tests of the UI layer: no display, no host. The bridge is mocked per test.
export default defineConfig({
  oxc: { jsx: { runtime: "automatic" } },
  test: {
    environment: "jsdom",
    include: [
      "{client,voice,conversation,ui}/**/*.test.{ts,tsx}",
      "tests/contract/**/*.test.ts",
      "tests/lint/*.test.ts",
      "bench/soak/*.test.ts",
    ],
    setupFiles: ["tests/setup/unitTests.ts"],
    restoreMocks: true,
  },
});
