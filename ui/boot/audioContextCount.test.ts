import { describe, expect, it } from "vitest";
import { countAudioContexts } from "./audioContextCount";

class FakeContext {
  state: "running" | "suspended" | "closed" = "running";
  constructor(readonly options?: { sampleRate?: number }) {}
  close() {
    this.state = "closed";
    return Promise.resolve();
  }
}

const fakeWindow = () => ({ AudioContext: FakeContext }) as unknown as typeof globalThis;

describe("countAudioContexts", () => {
  it("counts contexts made and those not yet closed, and leaves them working", async () => {
    const target = fakeWindow();
    const count = countAudioContexts(target)!;
    expect(count.live()).toBe(0);
    const a = new target.AudioContext({ sampleRate: 16000 });
    const b = new target.AudioContext();
    expect(a).toBeInstanceOf(FakeContext);
    expect((a as unknown as FakeContext).options).toEqual({ sampleRate: 16000 });
    expect([count.created, count.live()]).toEqual([2, 2]);
    await a.close();
    expect([count.created, count.live()]).toEqual([2, 1]);
    await b.close();
    new target.AudioContext();
    expect([count.created, count.live()]).toEqual([3, 1]);
  });

  it("does nothing where the page has no Web Audio", () => {
    const target = {} as typeof globalThis;
    expect(countAudioContexts(target)).toBeNull();
    expect(target.AudioContext).toBeUndefined();
  });
});
