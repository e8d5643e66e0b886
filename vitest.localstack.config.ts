import { defineConfig } from "vitest/config";

// Tests of the local stack: each test file starts the real build/selka-localstack on free
// loopback ports with a throwaway data folder and talks to it over real HTTP and WebSocket.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/localstack/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
