/** A one-bit lock that keeps a piece of periodic work from overlapping itself. */
export class InFlightGuard {
  private inFlight = false;

  isInFlight(): boolean {
    return this.inFlight;
  }

  /** Answers false when the lock is already held; otherwise takes it and answers true. */
  acquire(): boolean {
    if (this.inFlight) return false;
    this.inFlight = true;
    return true;
  }

  release(): void {
    this.inFlight = false;
  }
}
