// Small fakes of the WebAudio nodes the lip-sync graph uses; jsdom has no WebAudio. They record
// the graph's connections so tests can check where the gain stage sits, and let a test set the
// spectrum the analyser reports.

type Connectable = FakeNode;

export class FakeNode {
  readonly outputs = new Set<Connectable>();
  constructor(
    readonly context: FakeAudioContext,
    readonly kind: string,
  ) {}
  connect(target: Connectable): Connectable {
    this.outputs.add(target);
    return target;
  }
  disconnect(target?: Connectable): void {
    if (target) this.outputs.delete(target);
    else this.outputs.clear();
  }
}

export class FakeAnalyserNode extends FakeNode {
  fftSize = 2048;
  get frequencyBinCount(): number {
    return this.fftSize / 2;
  }
  reads = 0;
  getByteFrequencyData(target: Uint8Array): void {
    this.reads += 1;
    target.set(this.context.spectrum.subarray(0, target.length));
  }
}

export class FakeGainNode extends FakeNode {
  readonly gain = { value: 1 };
}

export class FakeMediaElementSource extends FakeNode {
  constructor(
    context: FakeAudioContext,
    readonly mediaElement: HTMLMediaElement,
  ) {
    super(context, "source");
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  readonly sampleRate = 48000;
  readonly destination: FakeNode = new FakeNode(this, "destination");
  readonly analysers: FakeAnalyserNode[] = [];
  readonly gains: FakeGainNode[] = [];
  readonly sources: FakeMediaElementSource[] = [];
  /** The magnitude spectrum every analyser of this context reports (1024 bins at FFT 2048). */
  spectrum: Uint8Array = new Uint8Array(1024);
  state: "running" | "closed" = "running";
  closeCalls = 0;

  constructor() {
    FakeAudioContext.instances.push(this);
  }
  resume(): Promise<void> {
    return Promise.resolve();
  }
  close(): Promise<void> {
    this.closeCalls += 1;
    if (this.state === "closed") return Promise.reject(new DOMException("already closed", "InvalidStateError"));
    this.state = "closed";
    return Promise.resolve();
  }
  createAnalyser(): FakeAnalyserNode {
    const node = new FakeAnalyserNode(this, "analyser");
    this.analysers.push(node);
    return node;
  }
  createGain(): FakeGainNode {
    const node = new FakeGainNode(this, "gain");
    this.gains.push(node);
    return node;
  }
  createMediaElementSource(element: HTMLMediaElement): FakeMediaElementSource {
    const node = new FakeMediaElementSource(this, element);
    this.sources.push(node);
    return node;
  }
}

/** Kinds of nodes along the single path from the media source to the output. */
export function routeFromSource(context: FakeAudioContext): string[] {
  const route: string[] = [];
  let node: FakeNode | undefined = context.sources[0];
  while (node) {
    route.push(node.kind);
    if (node.outputs.size > 1) throw new Error(`${node.kind} feeds ${node.outputs.size} nodes`);
    node = [...node.outputs][0];
  }
  return route;
}

/** A loud spectrum with energy in the speech bands, so the analyser leaves silence. */
export function speechSpectrum(): Uint8Array {
  const spectrum = new Uint8Array(1024);
  for (let bin = 0; bin < spectrum.length; bin += 1) {
    const hz = bin * (48000 / 2048);
    spectrum[bin] = hz > 200 && hz < 2500 ? 230 : hz < 4000 ? 120 : 10;
  }
  return spectrum;
}

export function installFakeWebAudio(): void {
  FakeAudioContext.instances = [];
  (window as unknown as { AudioContext: unknown }).AudioContext = FakeAudioContext;
}

export function removeFakeWebAudio(): void {
  delete (window as unknown as { AudioContext?: unknown }).AudioContext;
}
