// A stand-in for the render worker that tests start in its place. It follows
// a script from the environment instead of painting:
//
//   FW_FAKE_WORKER_SCRIPT  steps separated by ';':
//                            say TEXT    a line on standard output
//                            write       writes a small file at the request's "out"
//                            exit N      exits with status N
//                            kill        ends itself with SIGKILL
//                            sleep S     sleeps S seconds
//                            note TEXT   appends TEXT to the log folder's "notes"
//                          without a script: "say PROGRESS 0.5;say PROGRESS 1;write;exit 0"
//   FW_FAKE_WORKER_LOG     a folder: each request is appended to requests.jsonl,
//                          and the process id written to pid before the script runs
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string request = argc > 2 ? argv[2] : "";
  if (const char* log = std::getenv("FW_FAKE_WORKER_LOG")) {
    std::ofstream(std::string(log) + "/requests.jsonl", std::ios::app) << request << "\n";
    std::ofstream(std::string(log) + "/pid.tmp") << getpid();
    std::rename((std::string(log) + "/pid.tmp").c_str(), (std::string(log) + "/pid").c_str());
  }
  const char* env = std::getenv("FW_FAKE_WORKER_SCRIPT");
  std::string script = env ? env : "say PROGRESS 0.5;say PROGRESS 1;write;exit 0";
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(';', start);
    if (end == std::string::npos) end = script.size();
    std::string step = script.substr(start, end - start);
    start = end + 1;
    std::string arg = step.find(' ') == std::string::npos ? "" : step.substr(step.find(' ') + 1);
    if (step.starts_with("say")) {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (step == "write") {
      auto out = nlohmann::json::parse(request).at("out").get<std::string>();
      std::ofstream(out, std::ios::binary) << "\x89PNG fake";
    } else if (step.starts_with("exit")) {
      return std::atoi(arg.c_str());
    } else if (step == "kill") {
      raise(SIGKILL);
    } else if (step.starts_with("note")) {
      if (const char* log = std::getenv("FW_FAKE_WORKER_LOG")) std::ofstream(std::string(log) + "/notes", std::ios::app) << arg << "\n";
    } else if (step.starts_with("sleep")) {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(arg.c_str())));
    }
  }
  return 0;
}
