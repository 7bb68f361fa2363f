// Time limits of tests that wait on real work (a window, a child process,
// painting). Sanitizer builds define TEST_TIME_FACTOR, their slowdown; other
// builds wait as written. Scripts the tests start read the same factor from
// FABLEWICK_TEST_TIME_FACTOR (see test_time::env_prefix).
#pragma once

#include <chrono>
#include <string>

#ifndef TEST_TIME_FACTOR
#define TEST_TIME_FACTOR 1
#endif

namespace test_time {

inline constexpr int kFactor = TEST_TIME_FACTOR;

template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kFactor;
}

// "FABLEWICK_TEST_TIME_FACTOR=<factor> ", to put before a shell command.
inline std::string env_prefix() { return "FABLEWICK_TEST_TIME_FACTOR=" + std::to_string(kFactor) + " "; }

}  // namespace test_time
