/*
 * The capture path's echo canceller, built to WebAssembly: speexdsp's multi-delay block filter
 * (speex_echo_*) and its preprocessor's residual echo suppression remove what the app itself
 * played from the microphone signal. This file only moves samples between them:
 *
 *   microphone and reference at the audio context's rate
 *     -> speexdsp's resampler, 16 kHz
 *     -> the reference delayed by the estimated playback-to-capture delay
 *     -> speex_echo_cancellation, speex_preprocess_run
 *     -> cleaned 16 kHz samples for the voice detectors
 *
 * The delay between a sample leaving the speakers' path and its echo reaching the microphone is
 * found by correlating the short-time envelopes of reference and microphone, and followed while
 * the app plays: the filter then only has to model the room, not the output and input buffering
 * of the platform, which varies from one machine to the next.
 */
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include "fftwrap.h"

#define EC_EXPORT(name) __attribute__((export_name(#name)))

enum {
  RATE = 16000,
  FRAME = 128,         /* 8 ms: the canceller's block */
  FILTER = 2048,       /* 128 ms of room after the estimated delay */
  MAX_INPUT = 4096,    /* samples per ec_process call at the context's rate */
  REF_RING = 1 << 15,  /* 2 s of reference at 16 kHz */
  MARGIN = 480,        /* 30 ms of the filter kept before the estimated echo onset */
  BLOCK = 64,          /* 4 ms envelope blocks for the delay estimate */
  ENV_RING = 1024,     /* 4 s of envelope blocks */
  WINDOW = 250,        /* 1 s of blocks correlated per estimate */
  MAX_LAG = 150,       /* up to 600 ms of delay */
  ESTIMATE_EVERY = 32, /* blocks between estimates (128 ms) */
  /* Frames after the reference last played in which its echo may still arrive, whatever the
     delay: the longest delay looked for plus the filter. */
  HANGOVER = (MAX_LAG * BLOCK + FILTER) / FRAME,
  CONVERGE_FRAMES = 60, /* 0.77 s of playback before the filter's figure counts */
  SILENT_FRAMES = 120,  /* 1.5 s of playback with no echo to be heard */
  FINE = 4096,          /* 256 ms of microphone for the sample-exact echo position */
  FINE_FFT = 8192,
  MIC_RING = 1 << 13,
  FINE_EVERY = 64, /* frames between positions taken while converged (0.5 s) */
};

typedef struct {
  SpeexEchoState* echo;
  SpeexPreprocessState* pre;
  SpeexResamplerState* mic_rs;
  SpeexResamplerState* ref_rs;

  float in_mic[MAX_INPUT];
  float in_ref[MAX_INPUT];
  float mic16[MAX_INPUT + FRAME];
  float ref16[MAX_INPUT + FRAME];
  int mic_pending; /* 16 kHz microphone samples waiting for a whole frame */

  float ref_ring[REF_RING];
  int64_t ref_written; /* 16 kHz reference samples ever written */
  int64_t mic_taken;   /* 16 kHz microphone samples ever framed */
  int delay;           /* reference delay applied, in 16 kHz samples */

  /* Envelope blocks: mean absolute value per BLOCK samples, indexed by 16 kHz time / BLOCK. */
  float mic_env[ENV_RING];
  float ref_env[ENV_RING];
  float out_env[ENV_RING]; /* the linear filter's output, indexed like the microphone */
  float mic_acc, ref_acc, out_acc;
  int mic_acc_n, ref_acc_n, out_acc_n;
  int64_t out_blocks;
  int64_t mic_blocks, ref_blocks;
  int64_t next_estimate;
  int candidate_lag; /* last confident estimate not yet applied, -1 for none */
  float last_correlation;
  int measured;  /* the last confident estimate of the echo's delay, in 16 kHz samples */
  int estimates; /* delay estimates applied */

  /* Echo return loss enhancement of the linear filter while the reference plays. */
  double far_mic_power, far_out_power;
  double far_clean_power;                /* after the residual echo suppression too */
  double fast_mic_power, fast_out_power; /* the same over the last few frames */
  int diverged;   /* frames in a row in which the converged filter let the echo through */
  int relearns;   /* times the converged filter lost the echo path */
  int echo_heard; /* the filter once converged on a real echo (not on a quiet microphone) */
  /* Sums over every frame of playback while converged, for the figures: microphone, linear
     filter output, and what the detectors got. */
  double sum_mic, sum_out, sum_clean;
  int far_frames; /* frames with the reference playing since the last reset */
  int far_hang;   /* frames in which an echo of the reference may still arrive */
  int converged;

  /* The echo's main arrival within the filter, to the sample, by phase-transform correlation of
     microphone and delayed reference: a jump of the platform's buffering shows there at once. */
  void* fft;
  float fine_a[FINE_FFT], fine_b[FINE_FFT], fine_c[FINE_FFT];
  float mic_ring[MIC_RING]; /* the last 16 kHz microphone samples that went through the filter */
  int fine_lag;             /* samples after the delay, -1 while unknown */
  int fine_wait;            /* frames until the position is taken again */
  int realigns;             /* jumps followed by moving the reference, the filter kept */

  float out[MAX_INPUT + FRAME];
  int out_len;
} Canceller;

static spx_int16_t to16(float x) {
  float s = x * 32768.0f;
  if (s > 32767.0f) return 32767;
  if (s < -32768.0f) return -32768;
  return (spx_int16_t)lrintf(s);
}

void ec_destroy(Canceller* c);

EC_EXPORT(ec_create) Canceller* ec_create(int input_rate) {
  Canceller* c = calloc(1, sizeof(Canceller));
  if (!c) return NULL;
  int err = 0;
  c->echo = speex_echo_state_init(FRAME, FILTER);
  c->pre = speex_preprocess_state_init(FRAME, RATE);
  c->mic_rs = speex_resampler_init(1, (spx_uint32_t)input_rate, RATE, 4, &err);
  c->ref_rs = err == 0 ? speex_resampler_init(1, (spx_uint32_t)input_rate, RATE, 4, &err) : NULL;
  if (!c->echo || !c->pre || !c->mic_rs || !c->ref_rs || err != 0) {
    if (c->echo) speex_echo_state_destroy(c->echo);
    if (c->pre) speex_preprocess_state_destroy(c->pre);
    if (c->mic_rs) speex_resampler_destroy(c->mic_rs);
    if (c->ref_rs) speex_resampler_destroy(c->ref_rs);
    free(c);
    return NULL;
  }
  spx_int32_t rate = RATE;
  speex_echo_ctl(c->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, c->echo);
  /* The preprocessor applies its gains only with its denoiser on; keep that mild, since the
     detectors want the voice as it is, and leave level and reverberation alone. */
  spx_int32_t on = 1, off = 0, noise = -6, echo = -45, echo_active = -20;
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);
  speex_preprocess_ctl(c->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echo_active);
  speex_resampler_skip_zeros(c->mic_rs);
  speex_resampler_skip_zeros(c->ref_rs);
  c->candidate_lag = -1;
  c->next_estimate = WINDOW + MAX_LAG;
  c->fine_lag = -1;
  c->fft = spx_fft_init(FINE_FFT);
  if (!c->fft) {
    ec_destroy(c);
    return NULL;
  }
  return c;
}

EC_EXPORT(ec_destroy) void ec_destroy(Canceller* c) {
  if (!c) return;
  speex_echo_state_destroy(c->echo);
  speex_preprocess_state_destroy(c->pre);
  speex_resampler_destroy(c->mic_rs);
  speex_resampler_destroy(c->ref_rs);
  if (c->fft) spx_fft_destroy(c->fft);
  free(c);
}

EC_EXPORT(ec_mic_input) float* ec_mic_input(Canceller* c) { return c->in_mic; }
EC_EXPORT(ec_ref_input) float* ec_ref_input(Canceller* c) { return c->in_ref; }
EC_EXPORT(ec_output) float* ec_output(Canceller* c) { return c->out; }
EC_EXPORT(ec_delay) int ec_delay(Canceller* c) { return c->delay; }
EC_EXPORT(ec_converged) int ec_converged(Canceller* c) { return c->converged; }
EC_EXPORT(ec_estimates) int ec_estimates(Canceller* c) { return c->estimates; }
EC_EXPORT(ec_measured) int ec_measured(Canceller* c) { return c->measured; }
EC_EXPORT(ec_relearns) int ec_relearns(Canceller* c) { return c->relearns; }
EC_EXPORT(ec_realigns) int ec_realigns(Canceller* c) { return c->realigns; }
EC_EXPORT(ec_correlation) float ec_correlation(Canceller* c) { return c->last_correlation; }
EC_EXPORT(ec_max_input) int ec_max_input(void) { return MAX_INPUT; }
EC_EXPORT(ec_frame) int ec_frame(void) { return FRAME; }

/* Echo return loss enhancement of the linear filter, in dB, while the reference plays. */
EC_EXPORT(ec_erle) float ec_erle(Canceller* c) {
  if (c->far_out_power <= 0.0) return 0.0f;
  return (float)(10.0 * log10(c->far_mic_power / c->far_out_power));
}

/* The same after the residual echo suppression: what the detectors are left with. */
EC_EXPORT(ec_erle_total) float ec_erle_total(Canceller* c) {
  if (c->far_clean_power <= 0.0) return 0.0f;
  return (float)(10.0 * log10(c->far_mic_power / c->far_clean_power));
}

/* Echo return loss enhancement over all playback while converged: linear filter (which 0) or
   with the residual suppression (which 1). */
EC_EXPORT(ec_erle_converged) float ec_erle_converged(Canceller* c, int which) {
  const double out = which ? c->sum_clean : c->sum_out;
  if (out <= 0.0 || c->sum_mic <= 0.0) return 0.0f;
  return (float)(10.0 * log10(c->sum_mic / out));
}

/* Samples the resampler holds back, in 16 kHz samples: part of the delay the path adds. */
EC_EXPORT(ec_resampler_latency) int ec_resampler_latency(Canceller* c) {
  return speex_resampler_get_output_latency(c->mic_rs);
}

static void reset_filter(Canceller* c) {
  speex_echo_state_reset(c->echo);
  c->far_mic_power = c->far_out_power = c->far_clean_power = 0.0;
  c->fast_mic_power = c->fast_out_power = 0.0;
  c->diverged = 0;
  c->far_frames = 0;
  c->converged = 0;
}

/* Sets the reference delay; the filter learnt for another delay is of no use. */
EC_EXPORT(ec_set_delay) void ec_set_delay(Canceller* c, int delay) {
  if (delay < 0) delay = 0;
  if (delay > REF_RING - 2 * MAX_INPUT) delay = REF_RING - 2 * MAX_INPUT;
  if (delay == c->delay) return;
  c->delay = delay;
  reset_filter(c);
}

static void push_envelope(float* ring, float* acc, int* n, int64_t* blocks, const float* x,
                          int len) {
  for (int i = 0; i < len; i++) {
    *acc += fabsf(x[i]);
    if (++*n == BLOCK) {
      ring[*blocks % ENV_RING] = *acc / BLOCK;
      ++*blocks;
      *acc = 0.0f;
      *n = 0;
    }
  }
}

/*
 * Normalised cross-correlation of the last WINDOW microphone blocks with the reference blocks
 * lag blocks earlier, for every lag; the best lag when it is clear enough, else -1.
 */
static int estimate_lag(Canceller* c, float* best_out) {
  const int64_t end = c->mic_blocks < c->ref_blocks ? c->mic_blocks : c->ref_blocks;
  const int64_t start = end - WINDOW;
  if (start - MAX_LAG < 0) return -1;
  double mic_mean = 0.0;
  for (int64_t i = start; i < end; i++) mic_mean += c->mic_env[i % ENV_RING];
  mic_mean /= WINDOW;
  double mic_var = 0.0;
  for (int64_t i = start; i < end; i++) {
    const double d = c->mic_env[i % ENV_RING] - mic_mean;
    mic_var += d * d;
  }
  /* Silence at either end tells nothing about the delay. */
  double ref_level = 0.0;
  for (int64_t i = start - MAX_LAG; i < end; i++) ref_level += c->ref_env[i % ENV_RING];
  ref_level /= (double)(WINDOW + MAX_LAG);
  if (mic_var <= 1e-12 || ref_level < 1e-3) return -1;

  double best = -1.0;
  int best_lag = -1;
  for (int lag = 0; lag <= MAX_LAG; lag++) {
    double ref_mean = 0.0;
    for (int64_t i = start; i < end; i++) ref_mean += c->ref_env[(i - lag) % ENV_RING];
    ref_mean /= WINDOW;
    double cross = 0.0, ref_var = 0.0;
    for (int64_t i = start; i < end; i++) {
      const double r = c->ref_env[(i - lag) % ENV_RING] - ref_mean;
      cross += (c->mic_env[i % ENV_RING] - mic_mean) * r;
      ref_var += r * r;
    }
    if (ref_var <= 1e-12) continue;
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
 * Where, after the delay, the echo of the reference arrives in the last FINE microphone samples:
 * the peak of the phase-transform cross-correlation, or -1 when no peak stands out.
 */
static int fine_position(Canceller* c) {
  const int64_t end = c->mic_taken;
  const int64_t ref_start = end - FINE - c->delay - FILTER;
  if (ref_start < 0 || end - FINE < 0 || end - c->delay > c->ref_written) return -1;
  for (int i = 0; i < FINE_FFT; i++) {
    c->fine_c[i] = i < FINE ? c->mic_ring[(end - FINE + i) % MIC_RING] : 0.0f;
    c->fine_b[i] = i < FINE + FILTER ? c->ref_ring[(ref_start + i) % REF_RING] : 0.0f;
  }
  spx_fft(c->fft, c->fine_c, c->fine_a);
  spx_fft(c->fft, c->fine_b, c->fine_c);
  /* conj(mic) x reference, each bin brought to unit magnitude; FFTPACK's layout: r0, r1, i1, ... */
  float* p = c->fine_b;
  p[0] = 0.0f;
  p[FINE_FFT - 1] = 0.0f;
  for (int k = 1; k < FINE_FFT / 2; k++) {
    const float mr = c->fine_a[2 * k - 1], mi = c->fine_a[2 * k];
    const float qr = c->fine_c[2 * k - 1], qi = c->fine_c[2 * k];
    const float re = mr * qr + mi * qi, im = mr * qi - mi * qr;
    const float mag = sqrtf(re * re + im * im) + 1e-20f;
    p[2 * k - 1] = re / mag;
    p[2 * k] = im / mag;
  }
  spx_ifft(c->fft, p, c->fine_a);
  /* Index j holds the reference FILTER - j samples after the delay. */
  float best = 0.0f, sum = 0.0f;
  int best_j = -1;
  for (int j = 1; j <= FILTER; j++) {
    const float v = c->fine_a[j];
    sum += fabsf(v);
    if (v > best) {
      best = v;
      best_j = j;
    }
  }
  if (best_j < 0 || best < 8.0f * sum / FILTER) return -1;
  return FILTER - best_j;
}

/* Takes the echo's position again; a position that moved means the buffering jumped by as much. */
static void follow_position(Canceller* c) {
  const int lag = fine_position(c);
  if (lag < 0) return;
  if (c->fine_lag < 0 || c->converged) {
    c->fine_lag = lag;
    return;
  }
  if (lag == c->fine_lag) return;
  /* The room is the same; only the way there got longer or shorter. Moving the reference by the
     jump puts the echo back where the filter has it. */
  int delay = c->delay + (lag - c->fine_lag);
  if (delay < 0) delay = 0;
  c->delay = delay;
  c->realigns++;
  /* The figures from before the move say nothing about the filter now; a short stretch of
     playback shows whether it fits again. */
  c->far_mic_power = c->far_out_power = c->far_clean_power = 0.0;
  c->far_frames = CONVERGE_FRAMES - 16;
}

/*
 * Normalised correlation, over the last n blocks, of the filter's output with the reference at
 * the measured delay: near 1 when what comes out is the echo, near 0 when it is a voice.
 */
static double output_echo_correlation(const Canceller* c, int n) {
  const int lag = c->measured / BLOCK;
  const int64_t end = c->out_blocks;
  const int64_t start = end - n;
  if (start - lag < 0 || end > c->ref_blocks) return 0.0;
  double om = 0.0, rm = 0.0;
  for (int64_t i = start; i < end; i++) {
    om += c->out_env[i % ENV_RING];
    rm += c->ref_env[(i - lag) % ENV_RING];
  }
  om /= n;
  rm /= n;
  double cross = 0.0, ov = 0.0, rv = 0.0;
  for (int64_t i = start; i < end; i++) {
    const double o = c->out_env[i % ENV_RING] - om, r = c->ref_env[(i - lag) % ENV_RING] - rm;
    cross += o * r;
    ov += o * o;
    rv += r * r;
  }
  return (ov <= 1e-12 || rv <= 1e-12) ? 0.0 : cross / sqrt(ov * rv);
}

static void follow_delay(Canceller* c) {
  if (c->mic_blocks < c->next_estimate) return;
  c->next_estimate = c->mic_blocks + ESTIMATE_EVERY;
  float corr = 0.0f;
  const int lag = estimate_lag(c, &corr);
  if (lag < 0) return;
  c->last_correlation = corr;
  c->measured = lag * BLOCK;
  const int delay = lag * BLOCK > MARGIN ? lag * BLOCK - MARGIN : 0;
  /* The filter models the echo wherever it falls in its first half; the estimate itself wanders
     by a block or more. Only an echo outside that span moves the delay, and it has to show twice
     in a row: a voice over the playback can resemble it once, not at the same lag again. */
  const int onset = lag * BLOCK - c->delay;
  if (onset >= 0 && onset <= FILTER / 2) {
    c->candidate_lag = -1;
    return;
  }
  const int agrees = c->candidate_lag >= 0 && abs(c->candidate_lag - lag) <= 2;
  if (agrees) {
    ec_set_delay(c, delay);
    c->estimates++;
    c->candidate_lag = -1;
  } else {
    c->candidate_lag = lag;
  }
}

/* -60 dBFS over a frame: the reference is playing. */
static const double PLAYING = FRAME * 1.07e3;
/* -50 dBFS over a frame: a microphone this quiet during playback hears no echo worth removing. */
static const double NO_ECHO = FRAME * 1.07e4;
/* What is left of the signal while an unconverged filter lets the echo through: -30 dB. */
static const float HOLD_GAIN = 0.0316f;

static void run_frame(Canceller* c, const float* mic) {
  spx_int16_t in[FRAME], far[FRAME], out[FRAME];
  double mic_power = 0.0, far_power = 0.0, out_power = 0.0, now_power = 0.0;
  const int64_t from = c->mic_taken - c->delay;
  for (int i = 0; i < FRAME; i++) {
    const int64_t at = from + i;
    const float r = (at >= 0 && at < c->ref_written) ? c->ref_ring[at % REF_RING] : 0.0f;
    const int64_t now = c->mic_taken + i;
    const float r_now = now < c->ref_written ? c->ref_ring[now % REF_RING] : 0.0f;
    in[i] = to16(mic[i]);
    far[i] = to16(r);
    mic_power += (double)in[i] * in[i];
    far_power += (double)far[i] * far[i];
    now_power += (double)r_now * r_now * 1073741824.0;
  }
  if (now_power > PLAYING)
    c->far_hang = HANGOVER;
  else if (c->far_hang > 0)
    c->far_hang--;
  for (int i = 0; i < FRAME; i++) c->mic_ring[(c->mic_taken + i) % MIC_RING] = mic[i];
  c->mic_taken += FRAME;
  speex_echo_cancellation(c->echo, in, far, out);
  for (int i = 0; i < FRAME; i++) {
    out_power += (double)out[i] * out[i];
    c->out_acc += fabsf(out[i] / 32768.0f);
    if (++c->out_acc_n == BLOCK) {
      c->out_env[c->out_blocks % ENV_RING] = c->out_acc / BLOCK;
      c->out_blocks++;
      c->out_acc = 0.0f;
      c->out_acc_n = 0;
    }
  }

  if (far_power > PLAYING) {
    c->far_mic_power = 0.97 * c->far_mic_power + 0.03 * mic_power;
    c->far_out_power = 0.97 * c->far_out_power + 0.03 * (out_power + 1.0);
    c->fast_mic_power = 0.8 * c->fast_mic_power + 0.2 * mic_power;
    c->fast_out_power = 0.8 * c->fast_out_power + 0.2 * (out_power + 1.0);
    c->far_frames++;
    /* The platform's output or input buffering can jump (an underrun on a loaded machine), and the
       filter then models an echo that is no longer there: within a few frames the output is as
       loud as the microphone, and it follows the reference. Until the filter has learnt the new
       path, the detectors are held as before convergence. A user talking louder than the echo
       makes the output as loud too, but it does not follow the reference. */
    if (c->converged && c->echo_heard && c->fast_mic_power < 4.0 * c->fast_out_power &&
        c->fast_mic_power > NO_ECHO) {
      if (++c->diverged >= 3 && output_echo_correlation(c, 32) >= 0.6) {
        c->converged = 0;
        c->relearns++;
        /* Once the window holds only what came after the jump. */
        c->fine_wait = FINE / FRAME;
        c->far_frames = 0;
        c->far_mic_power = c->fast_mic_power;
        c->far_out_power = c->fast_out_power;
        c->far_clean_power = c->fast_out_power;
      }
    } else {
      c->diverged = 0;
    }
    if (!c->converged && c->far_frames >= SILENT_FRAMES && c->far_mic_power < NO_ECHO)
      c->converged = 1;
    if (c->echo_heard && --c->fine_wait <= 0) {
      c->fine_wait = c->converged ? FINE_EVERY : FINE / FRAME / 4;
      follow_position(c);
    }
  }

  speex_preprocess_run(c->pre, out);
  if (far_power > PLAYING) {
    double clean_power = 0.0;
    for (int i = 0; i < FRAME; i++) clean_power += (double)out[i] * out[i];
    c->far_clean_power = 0.97 * c->far_clean_power + 0.03 * (clean_power + 1.0);
    if (c->converged) {
      c->sum_mic += mic_power;
      c->sum_out += out_power + 1.0;
      c->sum_clean += clean_power + 1.0;
    }
    /* Converged once the filter takes 12 dB off the echo and, with the residual suppression, the
       detectors get it 25 dB down (a residue a voice detector could still take for speech is
       about 20 dB down); or once the playback has gone on long enough for any echo to have shown
       and the microphone stayed quiet (headphones). It stays so until the delay moves: talk over
       the reference lowers the measure, not the filter. */
    if (!c->converged && c->far_frames >= CONVERGE_FRAMES && ec_erle(c) >= 12.0f &&
        ec_erle_total(c) >= 25.0f)
      c->converged = c->echo_heard = 1;
  }
  /* Until the filter has converged, the echo would pass for the user's voice: while it may be
     arriving, the detectors get the signal 30 dB down. */
  const float gain = (!c->converged && c->far_hang > 0) ? HOLD_GAIN : 1.0f;
  float* dst = c->out + c->out_len;
  for (int i = 0; i < FRAME; i++) dst[i] = gain * out[i] / 32768.0f;
  c->out_len += FRAME;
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
  spx_uint32_t in_len = (spx_uint32_t)n, ref_out = MAX_INPUT;
  speex_resampler_process_float(c->ref_rs, 0, c->in_ref, &in_len, c->ref16, &ref_out);
  for (spx_uint32_t i = 0; i < ref_out; i++)
    c->ref_ring[(c->ref_written + i) % REF_RING] = c->ref16[i];
  c->ref_written += ref_out;
  push_envelope(c->ref_env, &c->ref_acc, &c->ref_acc_n, &c->ref_blocks, c->ref16, (int)ref_out);

  in_len = (spx_uint32_t)n;
  spx_uint32_t mic_out = MAX_INPUT;
  speex_resampler_process_float(c->mic_rs, 0, c->in_mic, &in_len, c->mic16 + c->mic_pending,
                                &mic_out);
  push_envelope(c->mic_env, &c->mic_acc, &c->mic_acc_n, &c->mic_blocks, c->mic16 + c->mic_pending,
                (int)mic_out);
  const int total = c->mic_pending + (int)mic_out;
  int used = 0;
  while (total - used >= FRAME) {
    run_frame(c, c->mic16 + used);
    used += FRAME;
  }
  c->mic_pending = total - used;
  memmove(c->mic16, c->mic16 + used, (size_t)c->mic_pending * sizeof(float));
  follow_delay(c);
  return c->out_len;
}
