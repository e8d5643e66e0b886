// Timing lines share one form across the UI layer so that a run's steps can be grepped together:
// "[timing:<run id>] <label> <ms>ms".

export function makeRunId(): string {
  return crypto.randomUUID().slice(0, 8);
}

export function logTiming(runId: string, label: string, startedAt: number): void {
  console.log(`[timing:${runId}] ${label} ${Math.round(performance.now() - startedAt)}ms`);
}
