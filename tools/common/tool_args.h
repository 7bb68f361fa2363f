// Arguments of the command-line tools: one way to read the value after a flag
// and one answer to a bad argument, "TOOL: what is wrong" and the usage text
// on standard error, exit status 2.
//
//   tool_args::Args args(argc, argv, kUsage);
//   for (int i = 1; i < argc; ++i) {
//     const std::string_view a = argv[i];
//     if (a == "--model") model = args.value(i);
//     else if (a == "--greedy") greedy = args.integer<int>(i, 0);
//     else args.fail(fmt::format("unknown argument {}", a));
//   }
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace tool_args {

class Args {
 public:
  Args(int argc, char** argv, std::string_view usage) : argc_(argc), argv_(argv), usage_(usage) {
    std::string_view path = argc > 0 && argv[0] ? argv[0] : "tool";
    tool_ = std::string(path.substr(path.find_last_of('/') + 1));
  }

  // The value after the flag at argv[i]; i moves onto it.
  std::string value(int& i) const {
    if (i + 1 >= argc_) fail(std::string("missing value after ") + argv_[i]);
    return argv_[++i];
  }

  // That value as a whole decimal number within [lo, hi].
  template <class T>
  T integer(int& i, T lo = std::numeric_limits<T>::min(), T hi = std::numeric_limits<T>::max()) const {
    static_assert(std::is_integral_v<T>);
    const std::string flag = argv_[i];
    const std::string text = value(i);
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
      fail(flag + " expects a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not \"" +
           text + "\"");
    return v;
  }

  // That value as a finite decimal number within [lo, hi].
  double number(int& i, double lo, double hi) const {
    const std::string flag = argv_[i];
    const std::string text = value(i);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(v >= lo && v <= hi))
      fail(flag + " expects a number from " + shortest(lo) + " to " + shortest(hi) + ", not \"" + text + "\"");
    return v;
  }

  [[noreturn]] void fail(const std::string& message) const {
    std::fprintf(stderr, "%s: %s\n%s", tool_.c_str(), message.c_str(), usage_.c_str());
    std::exit(2);
  }

 private:
  static std::string shortest(double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
  }

  int argc_;
  char** argv_;
  std::string tool_;
  std::string usage_;
};

}  // namespace tool_args
