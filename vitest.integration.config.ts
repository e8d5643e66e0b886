import { defineConfig } from "vitest/config";

// Integration tests of the real executable under Xvfb (scripts/test-session.sh provides the
// display, D-Bus and keyring). They start real processes, so they run one file at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/integration/**/*.test.ts"],
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
    pool: "forks",
    // A test that fails gets one more try: the real app on a loaded 2-core runner. The test
    // command's summary names every test that needed it, so flakiness stays visible.
    retry: 1,
  },
});
