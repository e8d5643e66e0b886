/*
 * The capture path's echo canceller, built to WebAssembly: speexdsp's multidelay block
 * frequency-domain adaptive filter (MDF) takes what the app itself played out of the microphone
 * signal. Its output goes to the voice detectors as it is, with no residual echo suppression: a
 * suppressor takes a user who speaks well below the echo for echo too, and the filter alone
 * leaves the echo 35 to 45 dB down once it has converged. This file only moves samples between
 * the parts:
 *
 *   microphone and reference at the audio context's rate
 *     -> repeated microphone quanta left out (below)
 *     -> WebRTC's sinc resampler, 16 kHz, in 10 ms blocks
 *     -> the reference delayed by the coarse playback-to-capture delay
 *     -> speex_echo_cancellation
 *     -> cleaned 16 kHz samples for the voice detectors
 *
 * The platform's output and input buffering puts the echo 100 ms to a second behind what was
 * played, further than the filter reaches. So the delay is found coarsely by correlating the
 * short-time envelopes of reference and microphone, up to a second, and the reference is held
 * back by it less a margin; a move of the echo beyond the filter's reach moves the coarse delay
 * again.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "webrtc/common_audio/resampler/push_sinc_resampler.h"
extern "C" {
#include <speex/speex_echo.h>
}

#define EC_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

enum {
  RATE = 16000,
  FRAME = 160,        /* 10 ms: the canceller's block */
  MAX_RATE = 96000,   /* highest context rate taken */
  MAX_INPUT = 4096,   /* samples per ec_process call at the context's rate */
  /* At the lowest rate taken, 8 kHz, MAX_INPUT samples make this many 16 kHz samples. */
  MAX_OUTPUT = (MAX_INPUT / 80 + 1) * FRAME,
  REF_RING = 1 << 15, /* 2 s of reference at 16 kHz */
#ifndef EC_TAIL
#define EC_TAIL 2048
#endif
  TAIL = EC_TAIL,     /* the filter's length: 128 ms */
  MARGIN = 480,       /* 30 ms of the filter kept before the coarse echo onset */
  /* The coarse delay moves once the echo's onset is outside the filter's first three quarters. */
  REACH = TAIL * 3 / 4,
  BLOCK = 64,          /* 4 ms envelope blocks for the coarse delay */
  ENV_RING = 1024,     /* 4 s of envelope blocks */
  WINDOW = 250,        /* 1 s of blocks correlated per estimate */
  MAX_LAG = 250,       /* up to 1 s of delay */
  ESTIMATE_EVERY = 32, /* blocks between estimates (128 ms) */
  /* Frames after the reference last played in which its echo may still arrive, whatever the
     delay: the longest delay looked for plus the filter. */
  HANGOVER = (MAX_LAG * BLOCK + TAIL) / FRAME,
  CONVERGE_FRAMES = 60, /* 0.6 s of playback before the figures count */
  SILENT_FRAMES = 150,  /* 1.5 s of playback with no echo to be heard */
  GIVE_UP_FRAMES = 3000, /* 30 s of playback without converging */
};

/* Mean absolute value per BLOCK samples, indexed by 16 kHz time / BLOCK. */
struct Envelope {
  float ring[ENV_RING];
  float acc;
  int n;
  int64_t blocks;

  float operator[](int64_t i) const { return ring[i % ENV_RING]; }
  void push(const float* x, int len) {
    for (int i = 0; i < len; i++) {
      acc += fabsf(x[i]);
      if (++n == BLOCK) {
        ring[blocks % ENV_RING] = acc / BLOCK;
        ++blocks;
        acc = 0.0f;
        n = 0;
      }
    }
  }
};

struct Canceller {
  SpeexEchoState* mdf;
  webrtc::PushSincResampler* mic_rs;
  webrtc::PushSincResampler* ref_rs;
  int block_in; /* context-rate samples per 10 ms */

  float in_mic[MAX_INPUT];
  float in_ref[MAX_INPUT];
  float mic_block[MAX_RATE / 100];
  float ref_block[MAX_RATE / 100];
  int mic_filled, ref_filled;
  /* The last microphone input, to recognise the platform's repeat of it. */
  float last_mic[MAX_INPUT];
  int last_n;
  int64_t mic_in, ref_in; /* context-rate samples ever taken of each */
  int repeats;            /* repeated microphone inputs dropped */

  float ref_ring[REF_RING];
  int64_t ref_written; /* 16 kHz reference samples ever written */
  int64_t mic_taken;   /* 16 kHz microphone samples ever processed */
  int delay;           /* reference delay applied, in 16 kHz samples */

  Envelope mic_env, ref_env;
  Envelope out_env; /* the canceller's output, indexed like the microphone */
  int64_t next_estimate;
  int candidate_lag; /* last confident estimate not yet applied, -1 for none */
  float last_correlation;
  int measured;  /* the last confident estimate of the echo's delay, in 16 kHz samples */
  int estimates; /* coarse delays applied */

  /* Echo return loss enhancement while the reference plays: the microphone against what the
     detectors get, slowly (the figure) and over the last few frames (a lost echo path). */
  double far_mic_power, far_out_power;
  double fast_mic_power, fast_out_power;
  int diverged;
  int relearns;
  int echo_heard;
  double sum_mic, sum_out;
  int far_frames;
  int far_hang;
  int unconverged_frames; /* playback frames since the canceller was last converged */
  int converged;

  float out[MAX_OUTPUT];
  int out_len;
};

/*
 * Normalised cross-correlation of the last `window` microphone blocks with the reference blocks
 * lag blocks earlier, for every lag; the best lag when it is clear enough, else -1.
 */
int estimate_lag(Canceller* c, int window, float* best_out) {
  const int64_t end = c->mic_env.blocks < c->ref_env.blocks ? c->mic_env.blocks : c->ref_env.blocks;
  const int64_t start = end - window;
  if (start - MAX_LAG < 0) return -1;
  double mic_mean = 0.0;
  for (int64_t i = start; i < end; i++) mic_mean += c->mic_env[i];
  mic_mean /= window;
  double mic_var = 0.0;
  for (int64_t i = start; i < end; i++) {
    const double d = c->mic_env[i] - mic_mean;
    mic_var += d * d;
  }
  /* Silence at either end tells nothing about the delay. */
  double ref_level = 0.0;
  for (int64_t i = start - MAX_LAG; i < end; i++) ref_level += c->ref_env[i];
  ref_level /= (double)(window + MAX_LAG);
  if (mic_var <= 1e-12 || ref_level < 1e-3) return -1;

  /* Running sums over the window, slid one block per lag. */
  double ref_sum = 0.0, ref_sq = 0.0;
  for (int64_t i = start; i < end; i++) {
    const double r = c->ref_env[i];
    ref_sum += r;
    ref_sq += r * r;
  }
  double best = -1.0;
  int best_lag = -1;
  for (int lag = 0; lag <= MAX_LAG; lag++) {
    if (lag > 0) {
      const double in = c->ref_env[(start - lag)];
      const double out = c->ref_env[(end - lag)];
      ref_sum += in - out;
      ref_sq += in * in - out * out;
    }
    const double ref_var = ref_sq - ref_sum * ref_sum / window;
    if (ref_var <= 1e-12) continue;
    double cross = 0.0;
    for (int64_t i = start; i < end; i++)
      cross += (c->mic_env[i] - mic_mean) * c->ref_env[(i - lag)];
    const double corr = cross / sqrt(mic_var * ref_var);
    if (corr > best) {
      best = corr;
      best_lag = lag;
    }
  }
  *best_out = (float)best;
  return best >= 0.6 ? best_lag : -1;
}

/*
 * The best normalised correlation, over the last n blocks, of the canceller's output with the
 * reference at any lag looked for: near 1 when what comes out is the echo (wherever a jump of the
 * buffering put it), well below when it is a voice.
 */
double output_echo_correlation(const Canceller* c, int n, int from_lag = 0, int to_lag = MAX_LAG) {
  if (from_lag < 0) from_lag = 0;
  if (to_lag > MAX_LAG) to_lag = MAX_LAG;
  const int64_t end = c->out_env.blocks;
  const int64_t start = end - n;
  if (start - MAX_LAG < 0 || end > c->ref_env.blocks) return 0.0;
  double om = 0.0;
  for (int64_t i = start; i < end; i++) om += c->out_env[i];
  om /= n;
  double ov = 0.0;
  for (int64_t i = start; i < end; i++) ov += (c->out_env[i] - om) * (c->out_env[i] - om);
  if (ov <= 1e-12) return 0.0;
  double best = 0.0;
  for (int lag = from_lag; lag <= to_lag; lag++) {
    double rm = 0.0;
    for (int64_t i = start; i < end; i++) rm += c->ref_env[i - lag];
    rm /= n;
    double cross = 0.0, rv = 0.0;
    for (int64_t i = start; i < end; i++) {
      const double r = c->ref_env[i - lag] - rm;
      cross += (c->out_env[i] - om) * r;
      rv += r * r;
    }
    if (rv > 1e-12 && cross / sqrt(ov * rv) > best) best = cross / sqrt(ov * rv);
  }
  return best;
}

float erle_db(double mic, double out);

void follow_delay(Canceller* c) {
  if (c->mic_env.blocks < c->next_estimate) return;
  /* Lost after a jump of the buffering: the new delay is looked for more often, and over half the
     window, so that it shows once the jump is a quarter of a second old. */
  const int lost = c->relearns > 0 && !c->converged && c->echo_heard;
  c->next_estimate = c->mic_env.blocks + (lost ? ESTIMATE_EVERY / 4 : ESTIMATE_EVERY);
  float corr = 0.0f;
  const int lag = estimate_lag(c, lost ? WINDOW / 2 : WINDOW, &corr);
  if (lag < 0) return;
  /* Once converged, a voice over the playback is the likelier source of a middling correlation:
     only a clear one says the echo moved, or (converged on a quiet microphone) that it came. */
  if (c->converged && corr < (c->echo_heard ? 0.8f : 0.7f)) return;
  c->last_correlation = corr;
  c->measured = lag * BLOCK;
  const int agrees = c->candidate_lag >= 0 && abs(c->candidate_lag - lag) <= 2;
  /* Converged on a quiet microphone (headphones, or an echo that had not come through yet), and
     now the reference shows in it, at the same lag twice: there is an echo after all, to be learnt
     first. */
  if (c->converged && !c->echo_heard) {
    if (agrees) {
      c->converged = 0;
      c->relearns++;
      c->far_frames = 0;
    }
    c->candidate_lag = agrees ? -1 : lag;
    return;
  }
  /* The filter takes the echo anywhere from the margin's start to its reach; only an echo outside
     that span moves the coarse delay, and it has to show twice in a row: a voice over the
     playback can resemble it once, not at the same lag again. */
  /* A filter that takes the echo well down has it where it is: an estimate that says otherwise
     is the envelope's (its peak is broad, and the edges of the speech pull it). */
  if (c->converged && c->echo_heard && erle_db(c->fast_mic_power, c->fast_out_power) >= 15.0f) {
    c->candidate_lag = -1;
    return;
  }
  const int onset = lag * BLOCK - c->delay;
  if (onset >= MARGIN / 2 && onset <= REACH) {
    c->candidate_lag = -1;
    return;
  }
  if (!agrees) {
    c->candidate_lag = lag;
    return;
  }
  int delay = lag * BLOCK - MARGIN;
  if (delay < 0) delay = 0;
  if (delay == c->delay) return;
  c->delay = delay;
  c->estimates++;
  c->candidate_lag = -1;
  /* The figures from before the move say nothing about the filter now; a short stretch of
     playback shows whether it fits. */
  c->far_mic_power = c->far_out_power = 0.0;
  c->far_frames = lost ? CONVERGE_FRAMES - 20 : 0;
}

/* -60 dBFS over a frame (samples at 16-bit scale): the reference is playing. */
const double PLAYING = FRAME * 1.07e3;
/* -50 dBFS over a frame: a microphone this quiet during playback hears no echo worth removing. */
const double NO_ECHO = FRAME * 1.07e4;

float erle_db(double mic, double out) {
  if (out <= 0.0 || mic <= 0.0) return 0.0f;
  return (float)(10.0 * log10(mic / out));
}

void run_frame(Canceller* c, const float* mic16) {
  /* The canceller works on 16-bit samples. */
  spx_int16_t mic[FRAME], far[FRAME], out[FRAME];
  double mic_power = 0.0, far_power = 0.0, out_power = 0.0, now_power = 0.0;
  const int64_t from = c->mic_taken - c->delay;
  for (int i = 0; i < FRAME; i++) {
    const float m = fmaxf(-32768.0f, fminf(32767.0f, mic16[i] * 32768.0f));
    mic[i] = (spx_int16_t)lrintf(m);
    const int64_t at = from + i;
    const float f = (at >= 0 && at < c->ref_written) ? c->ref_ring[at % REF_RING] * 32768.0f : 0.0f;
    far[i] = (spx_int16_t)lrintf(fmaxf(-32768.0f, fminf(32767.0f, f)));
    const int64_t now = c->mic_taken + i;
    const float r_now = now < c->ref_written ? c->ref_ring[now % REF_RING] * 32768.0f : 0.0f;
    mic_power += (double)m * m;
    far_power += (double)f * f;
    now_power += (double)r_now * r_now;
  }
  if (now_power > PLAYING)
    c->far_hang = HANGOVER;
  else if (c->far_hang > 0)
    c->far_hang--;
  c->mic_taken += FRAME;

  speex_echo_cancellation(c->mdf, mic, far, out);
  for (int i = 0; i < FRAME; i++) out_power += (double)out[i] * out[i];
  {
    float scaled[FRAME];
    for (int i = 0; i < FRAME; i++) scaled[i] = out[i] / 32768.0f;
    c->out_env.push(scaled, FRAME);
  }

  if (far_power > PLAYING) {
    c->far_mic_power = 0.97 * c->far_mic_power + 0.03 * mic_power;
    c->far_out_power = 0.97 * c->far_out_power + 0.03 * (out_power + 1.0);
    c->fast_mic_power = 0.8 * c->fast_mic_power + 0.2 * mic_power;
    c->fast_out_power = 0.8 * c->fast_out_power + 0.2 * (out_power + 1.0);
    c->far_frames++;
    /* The platform's output can slip (an underrun on a loaded machine) and its buffering can
       jump: the echo then comes a little or a lot later than where the filter has it, and until
       the filter has learnt it again what comes out is the echo, barely down, following the
       reference. A voice over the echo brings the figure down as much, but what comes out then
       follows the voice. Until the echo is taken down again the detectors are held as before
       convergence. */
    if (c->converged && c->echo_heard && c->fast_out_power * 4.0 > c->fast_mic_power &&
        c->fast_mic_power > NO_ECHO) {
      /* Far off, what comes out is louder than the microphone, and follows the reference at
         some other lag; a little off, it follows the reference closely where the echo was. */
      const int at = (c->delay + MARGIN) / BLOCK;
      const int lost = ++c->diverged >= 10 &&
                       (c->fast_out_power > 1.25 * c->fast_mic_power
                            ? output_echo_correlation(c, 64) >= 0.7
                            : output_echo_correlation(c, 64, at - 8, at + TAIL / BLOCK) >= 0.9);
      if (lost) {
        c->converged = 0;
        c->relearns++;
        c->far_frames = 0;
        c->far_mic_power = c->fast_mic_power;
        c->far_out_power = c->fast_out_power;
      }
    } else {
      c->diverged = 0;
    }
    if (!c->converged && c->far_frames >= SILENT_FRAMES && c->far_mic_power < NO_ECHO)
      c->converged = 1;
    if (c->converged) {
      c->sum_mic += mic_power;
      c->sum_out += out_power + 1.0;
    }
    /* Converged once the detectors get the echo 30 dB down: a voice detector takes what is left
       25 dB down for speech still, and a user 20 dB below the echo is then 10 dB above it. Or
       once the playback has gone on long enough for any echo to have shown and the microphone
       stayed quiet (headphones). */
    if (!c->converged && c->far_frames >= CONVERGE_FRAMES &&
        erle_db(c->far_mic_power, c->far_out_power) >= 30.0f)
      c->converged = c->echo_heard = 1;
    if (c->converged)
      c->unconverged_frames = 0;
    else if (c->unconverged_frames < GIVE_UP_FRAMES)
      c->unconverged_frames++;
  }
  /* Until the canceller has converged, the echo would pass for the user's voice, and a voice
     detector takes speech for speech even 30 dB down: while the echo may be arriving, the
     detectors hear nothing. A room where the filter never gets that far (a long reverberation,
     a distorting speaker) gets what the filter leaves once it has tried for a while, and the
     voice controller's loudness gate then tells a user from the echo, as without a canceller. */
  const float gain =
      (!c->converged && c->far_hang > 0 && c->unconverged_frames < GIVE_UP_FRAMES) ? 0.0f : 1.0f;
  float* dst = c->out + c->out_len;
  for (int i = 0; i < FRAME; i++) dst[i] = gain * out[i] / 32768.0f;
  c->out_len += FRAME;
}

void ec_destroy_state(Canceller* c) {
  if (!c) return;
  if (c->mdf) speex_echo_state_destroy(c->mdf);
  delete c->mic_rs;
  delete c->ref_rs;
  free(c);
}

/* One 10 ms block of reference at the context's rate, into the ring the canceller reads. */
void run_reference_block(Canceller* c) {
  float ref16[FRAME];
  c->ref_rs->Resample(c->ref_block, (size_t)c->block_in, ref16, FRAME);
  for (int i = 0; i < FRAME; i++) c->ref_ring[(c->ref_written + i) % REF_RING] = ref16[i];
  c->ref_written += FRAME;
  c->ref_env.push(ref16, FRAME);
}

/* One 10 ms block of microphone at the context's rate, through the canceller. */
void run_microphone_block(Canceller* c) {
  float mic16[FRAME];
  c->mic_rs->Resample(c->mic_block, (size_t)c->block_in, mic16, FRAME);
  c->mic_env.push(mic16, FRAME);
  run_frame(c, mic16);
}

/* Appends n samples to a block at the context's rate, running each block that fills. */
void fill(Canceller* c, float* block, int* filled, const float* in, int n, void (*run)(Canceller*)) {
  for (int at = 0; at < n;) {
    const int take = n - at < c->block_in - *filled ? n - at : c->block_in - *filled;
    memcpy(block + *filled, in + at, (size_t)take * sizeof(float));
    *filled += take;
    at += take;
    if (*filled == c->block_in) {
      *filled = 0;
      run(c);
    }
  }
}

/*
 * WebKit hands the audio graph the microphone through a queue, and when the queue runs dry it
 * gives the last render quantum again: every later sample of the microphone is then a quantum
 * later against the reference, and the filter would have to learn the echo path anew. A
 * non-silent input exactly equal to the one before cannot come from a microphone, so it is left
 * out, which keeps microphone and reference as they were. The reference may run ahead of the
 * microphone by at most this much for it (a longer run of repeats is left to the delay search).
 */
int is_repeat(Canceller* c, int n) {
  const int same = n == c->last_n && n > 0 && memcmp(c->in_mic, c->last_mic, (size_t)n * sizeof(float)) == 0;
  c->last_n = n;
  if (same) {
    for (int i = 0; i < n; i++)
      if (c->in_mic[i] != 0.0f) return c->ref_in - c->mic_in + n <= (int64_t)c->block_in * 50;
    return 0;
  }
  memcpy(c->last_mic, c->in_mic, (size_t)n * sizeof(float));
  return 0;
}

}  // namespace


EC_EXPORT(ec_create) Canceller* ec_create(int input_rate) {
  if (input_rate < 8000 || input_rate > MAX_RATE || input_rate % 100 != 0) return nullptr;
  Canceller* c = static_cast<Canceller*>(calloc(1, sizeof(Canceller)));
  if (!c) return nullptr;
  c->block_in = input_rate / 100;
  c->mic_rs = new (std::nothrow) webrtc::PushSincResampler((size_t)c->block_in, FRAME);
  c->ref_rs = new (std::nothrow) webrtc::PushSincResampler((size_t)c->block_in, FRAME);
  c->mdf = speex_echo_state_init(FRAME, TAIL);
  if (!c->mic_rs || !c->ref_rs || !c->mdf) {
    ec_destroy_state(c);
    return nullptr;
  }
  int rate = RATE;
  speex_echo_ctl(c->mdf, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  c->candidate_lag = -1;
  c->next_estimate = WINDOW + MAX_LAG;
  return c;
}

EC_EXPORT(ec_destroy) void ec_destroy(Canceller* c) { ec_destroy_state(c); }

EC_EXPORT(ec_mic_input) float* ec_mic_input(Canceller* c) { return c->in_mic; }
EC_EXPORT(ec_ref_input) float* ec_ref_input(Canceller* c) { return c->in_ref; }
EC_EXPORT(ec_output) float* ec_output(Canceller* c) { return c->out; }
EC_EXPORT(ec_converged) int ec_converged(Canceller* c) { return c->converged; }
EC_EXPORT(ec_estimates) int ec_estimates(Canceller* c) { return c->estimates; }
EC_EXPORT(ec_measured) int ec_measured(Canceller* c) { return c->measured; }
EC_EXPORT(ec_relearns) int ec_relearns(Canceller* c) { return c->relearns; }
EC_EXPORT(ec_repeats) int ec_repeats(Canceller* c) { return c->repeats; }

EC_EXPORT(ec_correlation) float ec_correlation(Canceller* c) { return c->last_correlation; }
EC_EXPORT(ec_max_input) int ec_max_input(void) { return MAX_INPUT; }
EC_EXPORT(ec_max_output) int ec_max_output(void) { return MAX_OUTPUT; }
EC_EXPORT(ec_frame) int ec_frame(void) { return FRAME; }

/* The reference delay applied, in 16 kHz samples. */
EC_EXPORT(ec_delay) int ec_delay(Canceller* c) { return c->delay; }

/* Echo return loss enhancement while the reference plays, in dB: what the detectors get. */
EC_EXPORT(ec_erle) float ec_erle(Canceller* c) { return erle_db(c->far_mic_power, c->far_out_power); }

/* The same over all playback while converged. */
EC_EXPORT(ec_erle_converged) float ec_erle_converged(Canceller* c) { return erle_db(c->sum_mic, c->sum_out); }

/* Samples the resampler holds back, in 16 kHz samples: part of the delay the path adds. */
EC_EXPORT(ec_resampler_latency) int ec_resampler_latency(Canceller* c) {
  return (int)lrintf(webrtc::PushSincResampler::AlgorithmicDelaySeconds(c->block_in * 100) * RATE);
}

/* Starts from a delay known from an earlier run, in 16 kHz samples. */
EC_EXPORT(ec_set_delay) void ec_set_delay(Canceller* c, int delay) {
  if (delay < 0) delay = 0;
  if (delay > REF_RING - 2 * MAX_INPUT) delay = REF_RING - 2 * MAX_INPUT;
  c->delay = delay;
}

/*
 * Takes n samples of microphone and reference at the context's rate from the input buffers;
 * returns how many cleaned 16 kHz samples the output buffer holds (read them, the next call
 * starts it anew).
 */
EC_EXPORT(ec_process) int ec_process(Canceller* c, int n) {
  if (n < 0) n = 0;
  if (n > MAX_INPUT) n = MAX_INPUT;
  c->out_len = 0;
  /* The reference first: the microphone's blocks read it. */
  fill(c, c->ref_block, &c->ref_filled, c->in_ref, n, run_reference_block);
  c->ref_in += n;
  if (is_repeat(c, n)) {
    c->repeats++;
  } else {
    fill(c, c->mic_block, &c->mic_filled, c->in_mic, n, run_microphone_block);
    c->mic_in += n;
  }
  follow_delay(c);
  return c->out_len;
}
