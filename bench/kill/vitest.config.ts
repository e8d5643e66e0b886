import { defineConfig } from "vitest/config";

// The long run of settings-record kills against the real app (bench/kill/run.sh starts it).
export default defineConfig({
  test: {
    root: new URL("../..", import.meta.url).pathname,
    environment: "node",
    include: ["bench/kill/*.kill-bench.ts"],
    testTimeout: 4 * 3_600_000,
    fileParallelism: false,
  },
});
