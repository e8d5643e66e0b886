// The resampler's header names its unit tests as friends; the module is built without them.
#ifndef SELKA_WEBRTC_GTEST_PROD_UTIL_SHIM_H_
#define SELKA_WEBRTC_GTEST_PROD_UTIL_SHIM_H_
#define FRIEND_TEST_ALL_PREFIXES(test_case_name, test_name)
#endif
