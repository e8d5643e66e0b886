// The update channel in end-to-end tests: a private copy of the app to be updated, and release
// folders signed by scripts/sign-release.sh with the TEST keys.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { appBinary, repoRoot } from "./app";

/** The newer build (same program, version 0.1.3) that the tests publish as an update. */
export const nextBinary = process.env.SELKA_APP_NEXT ?? join(appBinary, "..", "tests", "selka-rezi-next");
export const NEXT_VERSION = "0.1.3";

export function sha256(path: string): string {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

/** Copies the app into `dir`/bin, so an update replaces the copy and never the build output. */
export function privateAppCopy(dir: string): string {
  mkdirSync(join(dir, "bin"), { recursive: true });
  const copy = join(dir, "bin", "selka-rezi");
  copyFileSync(appBinary, copy);
  chmodSync(copy, 0o755);
  return copy;
}

/** Publishes `program` as `version` in the release folder `dir`, signed with a test key. */
export function publishRelease(dir: string, program: string, version: string, key = "test-release.key") {
  execFileSync(
    join(repoRoot, "scripts", "sign-release.sh"),
    [
      "--version",
      version,
      "--updates-dir",
      dir,
      "--notes",
      "テスト用のリリース",
      "--key",
      join(repoRoot, "tests", "update-keys", key),
      program,
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
}

/** Process ids running the executable at `path`. */
export function pidsOf(path: string): number[] {
  try {
    return execFileSync("pgrep", ["-x", "-f", `${path}( .*)?`], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}
