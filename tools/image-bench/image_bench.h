// Settings and readings shared by image-bench's tables.
#pragma once

#include <cstdint>
#include <string>

namespace image_bench {

struct Settings {
  bool quick = false;
  bool cpu_time = false;  // one thread, timed by its CPU time
  int threads = 1;
  std::string only;       // run only the rows whose name holds this
  std::string model_dir;  // real weights, or empty for random ones
  int64_t tile = 0, overlap = -1;  // the VAE's tiles (latent pixels), or its defaults
  bool compare = false;            // the tiled VAE decode against the whole one
};
extern Settings settings;

// Seconds on the clock the settings name (wall, or the thread's CPU time).
double now();
// The FMA peak of the settings' threads, in GFLOP/s, measured now.
double peak();
bool skip(const std::string& row);

// Whole networks (networks.cpp); false when one could not run.
bool vae_decode();
bool text_encoders();

}  // namespace image_bench
