// The statistics every benchmark and test report uses, defined once so that figures from
// different benchmarks mean the same thing.

/** The median; of an even count, the mean of the middle two. NaN for no values. */
export function median(xs: readonly number[]): number {
  if (!xs.length) return Number.NaN;
  const s = sorted(xs);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
}

/** The nearest-rank quantile (q in [0, 1]): the smallest value with at least q of them at or below it. */
export function quantile(xs: readonly number[], q: number): number {
  if (!xs.length) return Number.NaN;
  const s = sorted(xs);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))]!;
}

/** The element whose `key` is the median one (the lower middle of an even count), for reporting a whole run. */
export function medianBy<T>(items: readonly T[], key: (item: T) => number): T {
  const s = [...items].sort((a, b) => key(a) - key(b));
  return s[Math.floor((s.length - 1) / 2)]!;
}

/** "median 12.3 ms (min 10.1, max 15.0, 5 runs)". */
export function summary(times: readonly number[], unit = "ms"): string {
  const s = sorted(times);
  return (
    `median ${median(s).toFixed(1)} ${unit} ` +
    `(min ${s[0]!.toFixed(1)}, max ${s.at(-1)!.toFixed(1)}, ${s.length} runs)`
  );
}

function sorted(xs: readonly number[]): number[] {
  return [...xs].sort((a, b) => a - b);
}
