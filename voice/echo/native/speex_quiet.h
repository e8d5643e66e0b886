/* speexdsp's diagnostics, for a module without a console: warnings are dropped and a fatal
   error traps, which the audio thread sees as an exception from the call. */
#ifndef SELKA_SPEEX_QUIET_H
#define SELKA_SPEEX_QUIET_H
static inline void _speex_fatal(const char* str, const char* file, int line) {
  (void)str;
  (void)file;
  (void)line;
  __builtin_trap();
}
static inline void speex_warning(const char* str) { (void)str; }
static inline void speex_warning_int(const char* str, int val) {
  (void)str;
  (void)val;
}
static inline void speex_notify(const char* str) { (void)str; }
#endif
