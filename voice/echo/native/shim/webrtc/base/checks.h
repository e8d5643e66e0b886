// WebRTC's checks for a module with no console: a failed check traps, which the worklet reports
// as a processor error. Its own checks format a message with iostreams and print it to stderr,
// which would make the module import a WASI host for nothing.
#ifndef WEBRTC_BASE_CHECKS_H_
#define WEBRTC_BASE_CHECKS_H_

#define RTC_CHECK(condition) \
  while (!(condition)) __builtin_trap()
#define RTC_CHECK_OP(a, b, op) RTC_CHECK((a)op(b))
#define RTC_CHECK_EQ(a, b) RTC_CHECK_OP(a, b, ==)
#define RTC_CHECK_NE(a, b) RTC_CHECK_OP(a, b, !=)
#define RTC_CHECK_LE(a, b) RTC_CHECK_OP(a, b, <=)
#define RTC_CHECK_LT(a, b) RTC_CHECK_OP(a, b, <)
#define RTC_CHECK_GE(a, b) RTC_CHECK_OP(a, b, >=)
#define RTC_CHECK_GT(a, b) RTC_CHECK_OP(a, b, >)
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#define RTC_DCHECK_EQ(a, b) RTC_CHECK_EQ(a, b)
#define RTC_DCHECK_NE(a, b) RTC_CHECK_NE(a, b)
#define RTC_DCHECK_LE(a, b) RTC_CHECK_LE(a, b)
#define RTC_DCHECK_LT(a, b) RTC_CHECK_LT(a, b)
#define RTC_DCHECK_GE(a, b) RTC_CHECK_GE(a, b)
#define RTC_DCHECK_GT(a, b) RTC_CHECK_GT(a, b)
#define RTC_NOTREACHED() __builtin_trap()

#endif  // WEBRTC_BASE_CHECKS_H_
