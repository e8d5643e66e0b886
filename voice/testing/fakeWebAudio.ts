// Small fakes of the WebAudio nodes the speech graph uses; jsdom has no WebAudio. They record
// the graph's connections so tests can check where the gain stage sits, let a test set the
// spectrum the analyser reports, and let it end or fail a buffer source's playback.

type Connectable = FakeNode;

export class FakeNode {
  readonly outputs = new Set<Connectable>();
  disconnected = false;
  constructor(
    readonly context: FakeAudioContext,
    readonly kind: string,
  ) {
    context.nodes.push(this);
  }
  connect(target: Connectable): Connectable {
    this.outputs.add(target);
    return target;
  }
  disconnect(target?: Connectable): void {
    if (target) this.outputs.delete(target);
    else {
      this.outputs.clear();
      this.disconnected = true;
    }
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

export class FakeAudioBuffer {
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.channels = Array.from({ length: numberOfChannels }, () => new Float32Array(length));
  }
  readonly channels: Float32Array[];
  get duration(): number {
    return this.length / this.sampleRate;
  }
  copyToChannel(source: Float32Array, channel: number): void {
    this.channels[channel]!.set(source);
  }
  getChannelData(channel: number): Float32Array {
    return this.channels[channel]!;
  }
}

export class FakeBufferSource extends FakeNode {
  buffer: FakeAudioBuffer | null = null;
  onended: (() => void) | null = null;
  started = false;
  stopped = false;
  /** The context time the sound was scheduled at. */
  startedAt: number | undefined;
  constructor(context: FakeAudioContext) {
    super(context, "source");
  }
  start(when = 0): void {
    if (this.started) throw new DOMException("started twice", "InvalidStateError");
    this.started = true;
    this.startedAt = when;
  }
  stop(): void {
    if (!this.started) throw new DOMException("not started", "InvalidStateError");
    this.stopped = true;
  }
  /** The buffer played to its end, as the platform reports it. */
  end(): void {
    this.onended?.();
  }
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
  /** How every context decodes compressed data; tests replace it to fail or delay decoding. */
  static decode: (data: ArrayBuffer) => Promise<FakeAudioBuffer> = () =>
    Promise.resolve(new FakeAudioBuffer(1, 4800, 48000));
  /** What resume() answers; a test sets a rejection to play a platform that refuses sound. */
  static resumeResult: () => Promise<void> = () => Promise.resolve();

  readonly sampleRate = 48000;
  readonly nodes: FakeNode[] = [];
  readonly destination: FakeNode = new FakeNode(this, "destination");
  /** The magnitude spectrum every analyser of this context reports (1024 bins at FFT 2048). */
  spectrum: Uint8Array = new Uint8Array(1024);
  state: "running" | "suspended" | "closed" = "suspended";
  /** The audio clock; tests move it on. */
  currentTime = 0;
  closeCalls = 0;
  decodeCalls = 0;

  constructor() {
    FakeAudioContext.instances.push(this);
  }
  get analysers(): FakeAnalyserNode[] {
    return this.nodes.filter((n): n is FakeAnalyserNode => n instanceof FakeAnalyserNode);
  }
  get gains(): FakeGainNode[] {
    return this.nodes.filter((n): n is FakeGainNode => n instanceof FakeGainNode);
  }
  /** The playbacks' gain stages: every gain but the speech output bus, which feeds the speakers. */
  get stageGains(): FakeGainNode[] {
    return this.gains.filter((g) => !g.outputs.has(this.destination));
  }
  get sources(): Array<FakeBufferSource | FakeMediaElementSource> {
    return this.nodes.filter(
      (n): n is FakeBufferSource | FakeMediaElementSource =>
        n instanceof FakeBufferSource || n instanceof FakeMediaElementSource,
    );
  }
  get bufferSources(): FakeBufferSource[] {
    return this.nodes.filter((n): n is FakeBufferSource => n instanceof FakeBufferSource);
  }
  /** Nodes a playback created and has not let go of yet. */
  get connectedNodes(): FakeNode[] {
    return this.nodes.filter((n) => n !== this.destination && !n.disconnected);
  }
  resume(): Promise<void> {
    return FakeAudioContext.resumeResult().then(() => {
      if (this.state !== "closed") this.state = "running";
    });
  }
  suspend(): Promise<void> {
    if (this.state !== "closed") this.state = "suspended";
    return Promise.resolve();
  }
  close(): Promise<void> {
    this.closeCalls += 1;
    if (this.state === "closed") return Promise.reject(new DOMException("already closed", "InvalidStateError"));
    this.state = "closed";
    return Promise.resolve();
  }
  createAnalyser(): FakeAnalyserNode {
    return new FakeAnalyserNode(this, "analyser");
  }
  createGain(): FakeGainNode {
    return new FakeGainNode(this, "gain");
  }
  createBuffer(channels: number, length: number, sampleRate: number): FakeAudioBuffer {
    return new FakeAudioBuffer(channels, length, sampleRate);
  }
  createBufferSource(): FakeBufferSource {
    return new FakeBufferSource(this);
  }
  createMediaElementSource(element: HTMLMediaElement): FakeMediaElementSource {
    return new FakeMediaElementSource(this, element);
  }
  decodeAudioData(data: ArrayBuffer): Promise<FakeAudioBuffer> {
    this.decodeCalls += 1;
    return FakeAudioContext.decode(data);
  }
}

/** Every path from the (last) source to a node that feeds nothing, as the kinds of its nodes. */
export function routesFromSource(context: FakeAudioContext): string[][] {
  const walk = (node: FakeNode): string[][] =>
    node.outputs.size === 0
      ? [[node.kind]]
      : [...node.outputs].flatMap((next) => walk(next).map((r) => [node.kind, ...r]));
  const source = context.sources.at(-1);
  return source ? walk(source) : [];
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
  FakeAudioContext.decode = () => Promise.resolve(new FakeAudioBuffer(1, 4800, 48000));
  FakeAudioContext.resumeResult = () => Promise.resolve();
  (window as unknown as { AudioContext: unknown }).AudioContext = FakeAudioContext;
}

export function removeFakeWebAudio(): void {
  delete (window as unknown as { AudioContext?: unknown }).AudioContext;
}
