// How an end-to-end test or benchmark gets a running app. An `E2E` holds what a test starts (the
// local stack, a fresh HOME, the driven app, anything else it hands in) and stops it all in the
// right order. `test` gives each test its own `e2e`, stopped after every try, so a retry starts
// from nothing; `sharedE2E` gives the tests of one describe block that only read a single app.
import { afterAll, beforeAll, beforeEach, test as base } from "vitest";
import type { Stack } from "../localstack/stack";
import { appPids, freshEnv, killApps, waitUntil, type AppEnv } from "./app";
import { DrivenApp } from "./driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "./e2e";
import { stopAll } from "./teardown";

export interface AppOptions {
  /** Variables added to the app's environment (a sound server's, a trace switch, a malloc). */
  env?: NodeJS.ProcessEnv;
  /** Arguments of the app, as DrivenApp.start takes them. */
  args?: string[];
  exitFile?: string;
  binary?: string;
}

export interface SignedInOptions extends AppOptions {
  /** Arguments of the local stack, after the ports the app is built for. */
  stackArgs?: string[];
  /** The stack's data folder, for a test that restarts the stack and keeps its accounts. */
  stackData?: string;
  /** Leave the new account's greeting open, for a test that looks at it. */
  keepWelcome?: boolean;
}

type Cleanup = () => unknown;

export class E2E {
  stack?: Stack;
  env?: AppEnv;
  driven?: DrivenApp;
  private beforeApp: Cleanup[] = [];
  private afterApp: Cleanup[] = [];

  /** The HOME of this test's app. */
  get home(): string {
    if (!this.env) throw new Error("no app environment yet: call start() or signedIn() first");
    return this.env.env.HOME!;
  }

  /** The private environment, made on first use: a test may prepare HOME before the app starts. */
  environment(extra: NodeJS.ProcessEnv = {}): AppEnv {
    this.env ??= freshEnv(extra);
    return this.env;
  }

  /** The app in this test's HOME, not signed in. A second call starts it again in the same HOME. */
  async start(options: AppOptions = {}): Promise<DrivenApp> {
    const { env } = this.environment(options.env);
    this.driven = await DrivenApp.start(env, options.args, options.exitFile, options.binary);
    return this.driven;
  }

  /** The local stack at the addresses the app was built with, unless this test has one running. */
  async startStack(args: string[] = [], dataDir?: string): Promise<Stack> {
    this.stack ??= await startDefaultStack(args, dataDir);
    return this.stack;
  }

  /** Quits the app, waits until no instance of its HOME is left, and starts it again there. */
  async restart(options: AppOptions = {}): Promise<DrivenApp> {
    await this.driven?.quit();
    this.driven = undefined;
    killApps(this.home);
    await waitUntil(() => appPids(this.home).length === 0, 10_000, "the app to end");
    return this.start(options);
  }

  /** The local stack and the app, signed in as the demo account with the greeting closed. */
  async signedIn(options: SignedInOptions = {}): Promise<DrivenApp> {
    await this.startStack(options.stackArgs, options.stackData);
    const app = await this.start(options);
    await signInWithPassword(app);
    if (!options.keepWelcome) await dismissWelcome(app);
    return app;
  }

  /** Runs `cleanup` when the test ends, before the app is stopped (an extra window, say). */
  beforeAppStops(cleanup: Cleanup) {
    this.beforeApp.push(cleanup);
  }

  /** Runs `cleanup` when the test ends, after the app and the stack (a sound server, a copy). */
  afterAppStops(cleanup: Cleanup) {
    this.afterApp.push(cleanup);
  }

  /** Stops everything, even when a part fails to stop; then throws the first failure. */
  async stop() {
    const failures: unknown[] = [];
    const run = async (cleanups: Cleanup[]) => {
      for (const cleanup of cleanups.splice(0).reverse()) {
        try {
          await cleanup();
        } catch (error) {
          failures.push(error);
        }
      }
    };
    await run(this.beforeApp);
    try {
      await stopAll({ driven: this.driven, env: this.env, stack: this.stack });
    } catch (error) {
      failures.push(error);
    }
    this.driven = this.env = this.stack = undefined;
    await run(this.afterApp);
    if (failures.length > 0) throw failures[0];
  }
}

/** Vitest's `test` (and `it`) with an `e2e` of the test's own, stopped after each try. */
export const test = base.extend<{ e2e: E2E }>({
  // Vitest reads the fixtures a fixture needs from its first parameter; this one needs none.
  // eslint-disable-next-line no-empty-pattern
  e2e: async ({}, provide) => {
    const e2e = new E2E();
    try {
      await provide(e2e);
    } finally {
      await e2e.stop();
    }
  },
});
export const it = test;

/**
 * One app for every test of the enclosing describe block, started by `start` before the first
 * test and stopped after the last. Only for tests that read: a test that changes what the app
 * shows or stores takes its own `e2e`. Should the app have died (a failed try), the next test
 * or retry gets a new one.
 */
export function sharedE2E(start: (e2e: E2E) => Promise<unknown>): E2E {
  const shared = new E2E();
  const begin = async () => {
    await shared.stop();
    await start(shared);
  };
  beforeAll(begin);
  beforeEach(async () => {
    if (!shared.driven || !(await shared.driven.alive())) await begin();
  });
  afterAll(() => shared.stop());
  return shared;
}
