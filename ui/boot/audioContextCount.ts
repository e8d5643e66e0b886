// Under automation, counts the page's live AudioContexts so a long run can tell a context that is
// never closed from one that is reused. Only weak references are kept: the count must not itself
// hold a context alive.
export interface AudioContextCount {
  /** Contexts made so far. */
  created: number;
  /** Contexts neither closed nor collected. */
  live(): number;
}

export function countAudioContexts(target: typeof globalThis = globalThis): AudioContextCount | null {
  const Base = target.AudioContext;
  if (typeof Base !== "function") return null;
  const contexts = new Set<WeakRef<AudioContext>>();
  const count: AudioContextCount = {
    created: 0,
    live() {
      let n = 0;
      for (const ref of contexts) {
        const context = ref.deref();
        if (!context || context.state === "closed") contexts.delete(ref);
        else n += 1;
      }
      return n;
    },
  };
  class CountedAudioContext extends Base {
    constructor(...args: ConstructorParameters<typeof AudioContext>) {
      super(...args);
      count.created += 1;
      contexts.add(new WeakRef(this));
    }
  }
  target.AudioContext = CountedAudioContext;
  return count;
}
