// The host injects this runtime at document start. It is the only channel to the native side, and
// this file is the only module of the UI layer that touches it directly.
import type { HostCommand } from "./hostCommands";

export type Unlisten = () => Promise<void>;

export interface SelkaIpc {
  /** Resolves with the command's JSON result (null when none); rejects with the host's error string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves once the shell has confirmed the subscription, with a function that ends it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __SELKA_IPC__?: SelkaIpc;
  }
}

function runtime(): SelkaIpc {
  const ipc = window.__SELKA_IPC__;
  if (!ipc) {
    throw new Error("The host IPC runtime is not available.");
  }
  return ipc;
}

/** Invokes a host or shell command. A missing runtime becomes a rejection, never a throw. */
export async function invoke<T = unknown>(cmd: HostCommand, args?: Record<string, unknown>): Promise<T> {
  return (await runtime().invoke(cmd, args)) as T;
}

/** Subscribes to a host event; resolves once the shell has confirmed the subscription. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  return runtime().listen(event, handler);
}
