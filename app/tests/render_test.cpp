// The render worker's protocol and both of its ends: the parent against a fake
// worker, and the worker's own checks of what it is asked to paint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "app_support.h"
#include "async/async.h"
#include "backend/backend.h"
#include "fake_hub.h"
#include "render_subprocess.h"
#include "run_mode.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using render_subprocess::parse_progress_line;
using render_subprocess::parse_request;
using render_subprocess::progress_line;
using render_subprocess::RenderRequest;

TEST(RenderProtocol, ProgressLinesReadBackAndOnlyExactOnesCount) {
  for (float f : {0.05f, 1.0f / 3.0f, 1.0f, 0.25f, 1e-7f}) {
    std::string line = progress_line(f);
    EXPECT_EQ(parse_progress_line(line), f) << line;
  }
  // The text is the shortest that reads back as the same float: printed as a double, 0.05f would
  // come out as 0.05000000074505806.
  EXPECT_EQ(progress_line(0.05f), "PROGRESS 0.05");
  EXPECT_EQ(progress_line(1.0f / 3.0f), "PROGRESS 0.33333334");
  EXPECT_EQ(progress_line(1.0f), "PROGRESS 1");

  struct Case {
    // Blanks after the word and at the end are tolerated, but at least one must follow PROGRESS,
    // which has to start the line in capitals, and nothing else may trail the number.
    const char* line;
    std::optional<float> value;
  } cases[] = {
      {"PROGRESS 0.5", 0.5f},      {"PROGRESS    0.5  \t", 0.5f}, {"PROGRESS 1", 1.0f},
      {"PROGRESS0.5", std::nullopt}, {"progress 0.5", std::nullopt}, {"PROGRESS abc", std::nullopt},
      {"PROGRESS ", std::nullopt},  {"PROGRESS 0.5x", std::nullopt}, {"PROGRES", std::nullopt},
      {" PROGRESS 0.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.value) << c.line;
}

TEST(RenderProtocol, MalformedRequestsAreErrorsNeverExceptions) {
  // The closing brace is left off so that a case can append another key; the bare text serves as
  // the cut-short request, and valid plus a brace is the one that must parse.
  const std::string valid =
      R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o.png","baselines":[],"portrait":true)";
  // 18446744073709551616 is 2^64, one more than the largest 64-bit unsigned value, so as a step
  // count it must be refused, not wrapped to 0.
  struct Case {
    std::string text;
    std::string message;  // empty: any error
  } cases[] = {
      {valid + R"(,"x":1e999})", ""},                  // beyond the double range in an unknown key
      {R"({"model_id":"m","steps":4,"guidance":1e999,"prompt":"p","out":"/o","baselines":[],"portrait":true})", ""},
      {R"({"model_id":"m","steps":1e999})", ""},
      {R"({"model_id":"m","steps":18446744073709551616,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":true})",
       ""},
      {R"({"model_id":"m","steps":4.5,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":true})",
       "invalid type for field `steps`: expected an unsigned integer"},
      {R"({"model_id":"m","steps":4,"guidance":"1","prompt":"p","out":"/o","baselines":[],"portrait":true})",
       "invalid type for field `guidance`: expected a number"},
      {R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","baselines":"b","portrait":true})",
       "invalid type for field `baselines`: expected an array of strings"},
      {R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":1})",
       "invalid type for field `portrait`: expected a boolean"},
      {"{\"model_id\":\"\xff\"}", ""},                 // not UTF-8
      {std::string(100000, '[') + std::string(100000, ']'), ""},
      {valid, ""},                                     // cut short
      {"null", "invalid type: expected a JSON object with the render request"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    // Cut to 80 characters because the nested-array case is 200,000 brackets long.
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().full(), c.message);
    }
    // nlohmann's exception texts begin with this prefix, so finding it would mean that a library
    // exception's wording had reached the message.
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
  }
  // Guidance may be written as an integer; steps must fit a machine word.
  auto ok = parse_request(valid + "}");
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->guidance, 0.0);
}

// The fuzzer's seeds and the inputs it found worth keeping.
TEST(RenderProtocol, FuzzCorpusParsesOrFailsCleanly) {
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(fs::path(TEST_SOURCE_DIR) / "app/fuzz/render_request_corpus")) {
    std::string text = testing::slurp(f.path());
    (void)parse_progress_line(text);
    auto r = parse_request(text);
    if (r) {
      // A request that parses must come back equal after to_json and a second parse; a text that
      // fails just has to return an error instead of throwing.
      EXPECT_EQ(parse_request(render_subprocess::to_json(*r)).value(), *r) << f.path();
    }
    ++files;
  }
  EXPECT_GE(files, 6u);
}

// A backend whose renders start the fake worker, with one installed configuration.
class RenderParent : public ::testing::Test {
 protected:
  void SetUp() override {
    model_config::reload();
    testing::install_config(testing::ConfigDoc("cfg").set("image", "default_steps", "4").set("image", "guidance_scale", "3.5"));
    backend_ = Backend::create().value();
    backend_->set_render_worker(testing::FakeWorker::exe());
    out_ = paths::scenes_dir(1).value() / "portrait.png";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(paths::configs_dir().value(), ec);
    model_config::reload();
  }

  // Runs one portrait render to its end and returns its result. The callback refers to the local
  // seen, which works because block_on does not return before the task has finished; fractions are
  // handed over on failure too.
  Result<void> render(std::string prompt = "a cat", std::vector<float>* fractions = nullptr) {
    std::vector<float> seen;
    auto r = async::block_on(backend_->render_in_subprocess("cfg", std::move(prompt), out_, {}, true,
                                                             [&](float f) { seen.push_back(f); }));
    if (fractions) *fractions = seen;
    return r;
  }

  testing::TempDataHome home_;
  std::shared_ptr<Backend> backend_;
  fs::path out_;
};

TEST_F(RenderParent, RelaysProgressAndSendsTheRequestInProtocolOrder) {
  // Of the seven lines before the picture is written, 0.25, the padded 0.5 and 1 are progress;
  // PROGRESS0.6, the lower-case line, PROGRESS x and noise must be passed over without stopping
  // the render.
  testing::FakeWorker worker(
      "say PROGRESS 0.25;say PROGRESS   0.5  ;say PROGRESS0.6;say progress 0.7;say PROGRESS x;say noise;"
      "say PROGRESS 1;write;exit 0");
  std::vector<float> fractions;
  auto r = render("a cat", &fractions);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(fractions, (std::vector<float>{0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(worker.raw_requests(), R"({"model_id":"cfg","steps":4,"guidance":3.5,"prompt":"a cat","out":")" +
                                       out_.string() + R"(","baselines":[],"portrait":true})" + "\n");
}

TEST_F(RenderParent, FailuresNameHowTheWorkerEnded) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"exit 1", "render subprocess exited with exit status: 1"},
      {"say PROGRESS 0.5;kill", "render subprocess exited with signal: 9 (SIGKILL)"},
      {"say PROGRESS 1;exit 0", "render subprocess did not write " + out_.string()},
  };
  // The third case needs out_ to be absent, and none of the scripts writes it: an exit status of 0
  // alone does not make a render succeed.
  testing::FakeWorker worker;
  for (const auto& c : cases) {
    worker.set_script(c.script);
    auto r = render();
    ASSERT_FALSE(r.ok()) << c.script;
    EXPECT_EQ(r.error().full(), c.error);
  }

  backend_->set_render_worker("/nonexistent/fablewick");
  auto missing = render();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            "spawning render subprocess /nonexistent/fablewick: No such file or directory (os error 2)");

  auto unknown = async::block_on(backend_->render_in_subprocess("gone", "p", out_, {}, false, nullptr));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), unknown_config("gone").full());
}

TEST_F(RenderParent, OneWorkerAtATime) {
  // The sleep between the notes leaves time for an overlap: two workers at once would note start,
  // start, end, end.
  testing::FakeWorker worker("note start;sleep 0.2;note end;write;exit 0");
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  auto a = scope.spawn(backend_->render_in_subprocess("cfg", "a", out_, {}, true, nullptr));
  auto b = scope.spawn(backend_->render_in_subprocess("cfg", "b", out_, {}, true, nullptr));
  ASSERT_TRUE(ex.run_until([&] { return a.done() && b.done(); }, 20s));
  EXPECT_TRUE(a.try_take()->ok());
  EXPECT_TRUE(b.try_take()->ok());
  EXPECT_EQ(worker.notes(), "start\nend\nstart\nend\n");
}

TEST_F(RenderParent, DroppingTheTaskKillsAndReapsTheWorkerAndFreesTheLock) {
  // The worker reports once and then sleeps for 30 seconds, so it is still alive when its task is
  // dropped.
  testing::FakeWorker worker("say PROGRESS 0.1;sleep 30;write;exit 0");
  {
    async::ManualExecutor ex;
    // Declared after the executor, the scope is destroyed first and takes the running job with it
    // while the executor still exists.
    async::Scope scope(ex.executor());
    bool started = false;
    auto job = scope.spawn(backend_->render_in_subprocess("cfg", "p", out_, {}, true, [&](float) { started = true; }));
    ASSERT_TRUE(ex.run_until([&] { return started; }, 10s));
    ASSERT_GT(worker.pid(), 0);
  }  // the window closes mid-render
  EXPECT_TRUE(testing::process_gone(worker.pid()));
  EXPECT_FALSE(fs::exists(out_));

  // A lock left behind by the dropped render would keep this one waiting for ever.
  worker.set_script("write;exit 0");
  auto again = render();
  EXPECT_TRUE(again.ok()) << again.error().full();
}

TEST_F(RenderParent, AMegabytePromptIsCutToWhatTheCommandLineCarries) {
  testing::FakeWorker worker;
  std::string prompt;
  while (prompt.size() < (1u << 20)) prompt += "é";  // two bytes each: the cut must not split one
  auto r = render(prompt);
  ASSERT_TRUE(r.ok()) << r.error().full();
  std::string sent = worker.requests().at(0).at("prompt");
  // The full limit can be reached because it is even: with two-byte characters, an odd limit would
  // leave one byte unused.
  EXPECT_EQ(sent.size(), Backend::kMaxRenderPrompt);
  EXPECT_EQ(sent, prompt.substr(0, Backend::kMaxRenderPrompt));
}

// worker side

class WorkerChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    model_config::reload();
    testing::install_config(testing::ConfigDoc("cfg"));
    // Every file of the image model in place: the worker then never reaches the Hub.
    auto image = model_config::image_by_id("cfg");
    fs::path dir = paths::image_model_dir(image->storage_key()).value();
    // A single x per file satisfies the check that files are present but cannot be loaded as
    // weights, so a request that passes the path checks ends in a loading error.
    for (const auto& f : download::diffusers_files()) testing::write_file(dir / f, "x");
    pictures_ = paths::scenes_dir(1).value();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(paths::configs_dir().value(), ec);
    model_config::reload();
  }

  // The worker's standard error and exit status for `request`.
  std::pair<int, std::string> run(const RenderRequest& request) {
    ::testing::internal::CaptureStderr();
    // The worker's entry is called in this process, so standard error has to be captured around
    // it, and the status is saved before the capture is read.
    int status = render_subprocess::run_to_status(render_subprocess::to_json(request));
    return {status, ::testing::internal::GetCapturedStderr()};
  }
  // A request that passes the path and id checks as it stands; the tests change one field of a
  // copy at a time.
  RenderRequest request() const { return {"cfg", 4, 7.5, "a cat", (pictures_ / "p.png").string(), {}, true}; }

  testing::TempDataHome home_;
  testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  fs::path pictures_;
};

TEST_F(WorkerChecks, RefusesBadPathsAndIdsBeforeLoadingAnything) {
  fs::path outside = home_.dir.path() / "elsewhere";
  fs::create_directories(outside);
  // Its name ends in .png so that it gets past the suffix check and fails for being a directory.
  fs::create_directories(pictures_ / "a-directory.png");
  // The path with two .. steps starts in an allowed directory but resolves outside it, so the
  // prefix alone proves nothing; the message quotes the path as given. Likewise cfg/../cfg would
  // normalise to the valid cfg, yet ids are matched literally.
  struct Case {
    std::function<void(RenderRequest&)> change;
    std::string error;
  } cases[] = {
      {[&](RenderRequest& r) { r.out = (pictures_ / "missing" / "p.png").string(); },
       "output directory " + (pictures_ / "missing").string() + " does not exist"},
      {[&](RenderRequest& r) { r.out = (outside / "p.png").string(); },
       "output path " + (outside / "p.png").string() + " is outside the picture directories (" +
           (home_.data_dir() / "scenes").string() + ")"},
      {[&](RenderRequest& r) { r.out = (pictures_ / ".." / ".." / "p.png").string(); },
       "output path " + (pictures_ / ".." / ".." / "p.png").string() + " is outside the picture directories (" +
           (home_.data_dir() / "scenes").string() + ")"},
      {[&](RenderRequest& r) { r.out = "p.png"; }, "output path p.png is not absolute"},
      {[&](RenderRequest& r) { r.out = (pictures_ / "p.txt").string(); },
       "output path " + (pictures_ / "p.txt").string() + " does not end in .png"},
      {[&](RenderRequest& r) { r.out = (pictures_ / "a-directory.png").string(); },
       "output path " + (pictures_ / "a-directory.png").string() + " is a directory"},
      {[&](RenderRequest& r) { r.baselines = {pictures_.string()}; },
       "opening baseline image " + pictures_.string() + ": not a regular file"},
      {[&](RenderRequest& r) { r.baselines = {(pictures_ / "gone.png").string()}; },
       "opening baseline image " + (pictures_ / "gone.png").string() + ": No such file or directory"},
      {[](RenderRequest& r) { r.model_id = "../cfg"; }, "unknown image model id: ../cfg"},
      {[](RenderRequest& r) { r.model_id = "cfg/../cfg"; }, "unknown image model id: cfg/../cfg"},
  };
  for (const auto& c : cases) {
    RenderRequest r = request();
    c.change(r);
    auto [status, err] = run(r);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "render-subprocess error: " + c.error + "\n");
  }
  if (geteuid() != 0) {  // root writes anywhere
    chmod(pictures_.c_str(), 0500);
    auto [status, err] = run(request());
    // Write permission returns before the checks so that the directory can be cleaned up whatever
    // they find.
    chmod(pictures_.c_str(), 0700);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(err.starts_with("render-subprocess error: output directory " + pictures_.string() +
                                " is not writable: Permission denied"))
        << err;
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(WorkerChecks, AMegabytePromptGivesTheWorkersOwnErrorAndNoPicture) {
  RenderRequest r = request();
  r.prompt = std::string(1 << 20, 'a');
  auto [status, err] = run(r);
  EXPECT_EQ(status, 1);
  // The placeholder weight files are where the worker stops.
  EXPECT_TRUE(err.starts_with("render-subprocess error: loading text_encoder: ")) << err;
  EXPECT_FALSE(fs::exists(r.out));
}

// A worker whose window was killed (nobody reads its standard output any
// more) stops at once instead of finishing a picture nobody will store.
TEST_F(WorkerChecks, AWorkerStopsWhenItsWindowIsGone) {
  // The worker fetches its missing UNet at a kilobyte a second: a long job.
  testing::TempDir served;
  fakehub::FakeHub hub(served.path());
  const std::string unet = "unet/diffusion_pytorch_model.fp16.safetensors";
  // A megabyte in chunks of 1024 bytes, one per second, takes about 1024 seconds, far beyond the
  // waits of 60 and 30 seconds below. The worker cannot end by simply finishing.
  hub.place("org/sdxl", unet, std::string(1 << 20, 'x'));
  hub.set_default({.chunk_size = 1024, .delay = 1s});
  // Replaces the fixture's endpoint for this test, and must be set before the fork because the
  // child inherits the environment.
  testing::ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  fs::remove(paths::image_model_dir(model_config::image_by_id("cfg")->storage_key()).value() / "unet.safetensors");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Built before the fork, so the child makes nothing but plain system calls before exec;
  // allocating there could deadlock on a lock held by another thread.
  std::string request = render_subprocess::to_json(this->request());
  pid_t pid = ::fork();
  // The child closes its copy of the reading end as well. If it kept it, the pipe would still have
  // a reader after the parent closes its own, and writing to it would not fail.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(FABLEWICK_EXE, FABLEWICK_EXE, kRenderSwitch, request.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  auto until = std::chrono::steady_clock::now() + 60s;
  // Once the hub has counted a request, the worker is in the middle of its download and the pipe
  // can be closed under it.
  while (hub.count("org/sdxl/" + unet) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hub.count("org/sdxl/" + unet), 0u + 1) << "the worker never started its download";

  ::close(out[0]);  // what the window's death does to the pipe
  int status = 0;
  pid_t got = 0;
  until = std::chrono::steady_clock::now() + 30s;
  // WNOHANG returns 0 while the child runs, so the wait has a deadline and a worker that goes on
  // cannot hang the test.
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  // Killed and reaped before the failure is reported, so that no worker outlives the test.
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the worker went on without its window";
  }
  // The worker has to end by itself with status 1; death by SIGPIPE would make WIFEXITED false and
  // fail the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(fs::exists(this->request().out));
}

}  // namespace
}  // namespace fw
