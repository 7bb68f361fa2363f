// fake-hub: serves a folder on 127.0.0.1 the way the Hugging Face Hub serves
// repository files, for end-to-end runs (point HF_ENDPOINT at the printed
// address). Stops on SIGINT or SIGTERM.
//
//   fake-hub --root DIR [--port N] [--chunked] [--cut-after N] [--delay-ms N]
//            [--chunk-size N] [--status CODE] [--rule REPO/PATH]...
//
// Without --rule the switches apply to every file; with one or more --rule
// they apply only to those files and the rest is served plainly.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_hub.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: fake-hub --root DIR [--port N] [--chunked] [--cut-after N] [--delay-ms N]\n"
    "                [--chunk-size N] [--status CODE] [--rule REPO/PATH]...\n";

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  uint16_t port = 0;
  fw::fakehub::Behavior b;
  std::vector<std::string> rules;
  const tool_args::Args args(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--chunked") b.chunked = true;
    else if (a == "--root") root = args.value(i);
    else if (a == "--rule") rules.push_back(args.value(i));
    else if (a == "--port") port = args.integer<uint16_t>(i);
    else if (a == "--cut-after") b.cut_after = args.integer<uint64_t>(i);
    else if (a == "--delay-ms") b.delay = std::chrono::milliseconds(args.integer<uint32_t>(i));
    else if (a == "--chunk-size") b.chunk_size = args.integer<size_t>(i, 1);
    else if (a == "--status") b.status = args.integer<int>(i, 100, 599);
    else args.fail("unknown argument " + a);
  }
  if (root.empty()) args.fail("--root DIR is required");

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    fw::fakehub::FakeHub hub(root, port);
    if (rules.empty()) hub.set_default(b);
    for (const auto& r : rules) hub.set_rule(r, b);
    hub.on_request([](const fw::fakehub::Request& r) {
      std::fprintf(stderr, "%s %s -> %d\n", r.method.c_str(), r.target.c_str(), r.status);
    });
    std::printf("fake-hub listening on %s\n", hub.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-hub: %s\n", e.what());
    return 1;
  }
  return 0;
}
