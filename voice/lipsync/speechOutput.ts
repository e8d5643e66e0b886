// Everything the app plays leaves through one node per audio context, so that the echo canceller
// is fed exactly what the speakers get: every sample, after the voice volume.
const buses = new WeakMap<AudioContext, GainNode>();

export function speechOutput(context: AudioContext): AudioNode {
  let bus = buses.get(context);
  if (!bus) {
    bus = context.createGain();
    bus.connect(context.destination);
    buses.set(context, bus);
  }
  return bus;
}
