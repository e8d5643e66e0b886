import { defineConfig } from "vitest/config";

// The app installed from the Debian package (tests/package/test-package.sh runs these after
// dpkg -i, with SELKA_APP pointing at the installed program).
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/package/**/*.test.ts"],
    testTimeout: 120_000,
    hookTimeout: 90_000,
    fileParallelism: false,
    pool: "forks",
  },
});
