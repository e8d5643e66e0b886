// What an end-to-end test may leave running, stopped in the right order: the driven app, any
// app instance of its HOME, the HOME itself, then the local stack.
import type { Stack } from "../localstack/stack";
import { killApps, type AppEnv } from "./app";
import type { DrivenApp } from "./driver";

export async function stopAll(parts: { driven?: DrivenApp; env?: AppEnv; stack?: Stack }) {
  let failure: unknown;
  try {
    await parts.driven?.quit();
  } catch (error) {
    // The app ran into its own policy; everything is still stopped before the test fails.
    failure = error;
  }
  if (parts.env) {
    killApps(parts.env.env.HOME!);
    parts.env.cleanup();
  }
  await parts.stack?.stop();
  if (failure) throw failure;
}
