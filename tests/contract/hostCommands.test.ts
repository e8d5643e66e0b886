// @vitest-environment node
// The bridge and the host are built separately; these checks keep their command names and the
// host's refusal texts in step, by reading the host's sources.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { HOST_COMMANDS } from "../../client/bridge/hostCommands";
import { FakeIpc, notAllowedError, notFoundError } from "../../client/bridge/testIpc";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function sourceFiles(dir: string, keep: (file: string) => boolean): string[] {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath, entry.name))
    .filter(keep);
}

// The host's production sources; tests and in-memory fakes register names of their own.
const hostSources = sourceFiles(path.join(root, "host"), (file) => {
  if (!/\.(cpp|hpp)$/.test(file) || /_test\.cpp$/.test(file)) return false;
  return !file.split(path.sep).includes("testing");
}).map((file) => readFileSync(file, "utf8"));

const COMMAND_NAME = String.raw`plugin:[a-z][a-z-]*\|[a-z][a-z_]*|[a-z][a-z0-9]*(?:_[a-z0-9]+)+|[a-z][a-z0-9]*`;

/**
 * The names the host registers: a command-name literal that opens a registration, either a call
 * (`add("name", …)`, `add_async("name", …)`) or a row of a handler table (`{"name", …}`).
 */
function registeredNames(): Set<string> {
  const registration = new RegExp(String.raw`(?:\badd(?:_async)?\s*\(|\{)\s*"(${COMMAND_NAME})"\s*,`, "g");
  const names = new Set<string>();
  for (const text of hostSources) {
    for (const match of text.matchAll(registration)) names.add(match[1]!);
  }
  return names;
}

/** Every command name a bridge module passes to `invoke`. */
function bridgeInvocations(): Map<string, string> {
  const dir = path.join(root, "client/bridge");
  const files = sourceFiles(dir, (file) => /\.tsx?$/.test(file) && !/\.test\.tsx?$|testIpc\.ts$/.test(file));
  const names = new Map<string, string>();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    for (const match of text.matchAll(/\binvoke\s*(?:<[^(]*>)?\s*\(\s*["'`]([^"'`]+)["'`]/g)) {
      names.set(match[1]!, path.relative(root, file));
    }
  }
  return names;
}

describe("host command contract", () => {
  it("the host registers every command in the bridge's list", () => {
    const registered = registeredNames();
    // A scan that finds nothing means the host's registration shape changed, not that all is well.
    expect(registered.size).toBeGreaterThan(HOST_COMMANDS.length);
    const missing = HOST_COMMANDS.filter((name) => !registered.has(name));
    expect(missing, `the host registers no command named ${missing.join(", ")}`).toEqual([]);
  });

  it("every command the bridge invokes is in its list", () => {
    const invoked = bridgeInvocations();
    expect(invoked.size).toBeGreaterThan(0);
    const listed = new Set<string>(HOST_COMMANDS);
    const unlisted = [...invoked].filter(([name]) => !listed.has(name)).map(([name, file]) => `${name} (${file})`);
    expect(unlisted, `invoked but not in client/bridge/hostCommands.ts: ${unlisted.join(", ")}`).toEqual([]);
  });

  it.each([
    ["an unknown application command", "no_such_command", notFoundError],
    ["a shell command the host does not grant", "plugin:window|set_size", notAllowedError],
  ])("the test double rejects %s with the host's own text", async (_case, name, error) => {
    const hostText = error("{}");
    expect(
      hostSources.some((text) => text.includes(JSON.stringify(hostText))),
      `the host has no error text "${hostText}"`,
    ).toBe(true);
    await expect(new FakeIpc().invoke(name)).rejects.toBe(error(name));
  });
});
