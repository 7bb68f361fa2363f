// The settings screen: installed configurations with their downloads, import
// from a file, the public catalogue, and "Delete all data".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "screens/store.h"

namespace fw {

// "512.0 B", "1.5 KB", "5.0 GB", "3072.0 GB": divided by 1024 while at least
// 1024 and below GB, with one decimal.
std::string format_size(uint64_t n);

// The text under a download's bar: the step (file name, or a conversion),
// the amounts and, once known, the speed of the transfer.
std::string download_text(const DownloadProgress& d, std::optional<double> bytes_per_second);

// Bytes per second over the last few seconds of one step's reports.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // Records a report; a new step (another label, or fewer bytes than
  // before) starts a fresh measurement.
  void add(const std::string& step, uint64_t done, Clock::time_point now);
  // None until a second of reports has been seen.
  std::optional<double> rate() const;

 private:
  std::string step_;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

}  // namespace fw
