import { vi } from "vitest";
import { isHostCommand } from "./hostCommands";
import type { SelkaIpc, Unlisten } from "./ipc";

type Handler = (payload: unknown) => void;

/** The host's refusal of a shell command its access rules do not grant. */
export function notAllowedError(cmd: string): string {
  return `${cmd} not allowed. Command not found or not permitted`;
}

/** The host's answer to a command nobody registered. */
export function notFoundError(cmd: string): string {
  return `command ${cmd} not found`;
}

/**
 * A stand-in for the host's IPC runtime: records invocations in order, answers them from a table of
 * handlers (null for a host command without one), rejects names the host does not know with the
 * host's own error strings, and lets a test decide when a subscription is confirmed.
 */
export class FakeIpc implements SelkaIpc {
  readonly calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  readonly subscriptions = new Map<string, Set<Handler>>();
  readonly commands = new Map<string, (args?: Record<string, unknown>) => unknown>();
  /** When false, `listen` waits until `confirmListens` is called. */
  autoConfirm = true;
  private readonly unconfirmed: Array<() => void> = [];

  readonly invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    this.calls.push({ cmd, args });
    if (!isHostCommand(cmd)) {
      throw cmd.startsWith("plugin:") ? notAllowedError(cmd) : notFoundError(cmd);
    }
    const command = this.commands.get(cmd);
    return command ? await command(args) : null;
  });

  readonly listen = vi.fn((event: string, handler: Handler): Promise<Unlisten> => {
    const subscribe = (): Unlisten => {
      const handlers = this.subscriptions.get(event) ?? new Set<Handler>();
      handlers.add(handler);
      this.subscriptions.set(event, handlers);
      return async () => {
        handlers.delete(handler);
      };
    };
    if (this.autoConfirm) return Promise.resolve(subscribe());
    return new Promise((resolve) => this.unconfirmed.push(() => resolve(subscribe())));
  });

  confirmListens(): void {
    for (const confirm of this.unconfirmed.splice(0)) confirm();
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.subscriptions.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.subscriptions.get(event)?.size ?? 0;
  }

  install(): this {
    window.__SELKA_IPC__ = this;
    return this;
  }
}
