import { defineConfig } from "vitest/config";

// End-to-end benchmarks of the real app. They print figures and assert nothing about speed.
export default defineConfig({
  test: {
    root: new URL("..", import.meta.url).pathname,
    environment: "node",
    include: ["bench/**/*.e2e-bench.ts"],
    testTimeout: 1_800_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
