// Runs the WebDriver end-to-end script against the real window. Needs a
// display (the suite runs under xvfb-run) and WebKitWebDriver.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_time.h"
#include "window.h"

namespace {

TEST(WindowEndToEnd, ClicksThroughTheShell) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (std::system("command -v WebKitWebDriver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no WebKitWebDriver";
  std::string cmd = test_time::env_prefix() + "python3 " + TEST_SOURCE_DIR + "/app/tests/e2e/shell_e2e.py '" +
                    FABLEWICK_EXE + "' '" + TEST_SOURCE_DIR + "' ui-e2e";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the script's output above; screenshots are in ui-e2e/";
}

#if defined(FABLEWICK_FAKE_HUB) && defined(FABLEWICK_TINY_LLM)
TEST(WindowEndToEnd, PlaysAStoryThroughTheScreens) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (std::system("command -v WebKitWebDriver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no WebKitWebDriver";
  std::string cmd = test_time::env_prefix() + "python3 " + TEST_SOURCE_DIR + "/app/tests/e2e/screens_e2e.py '" +
                    FABLEWICK_EXE + "' '" + FABLEWICK_FAKE_HUB + "' '" + FABLEWICK_TINY_LLM + "' '" +
                    TEST_SOURCE_DIR + "' ui-e2e";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the script's output above; screenshots are in ui-e2e/";
}
#endif

#if defined(FABLEWICK_FAKE_HUB) && defined(FABLEWICK_TINY_LLM) && defined(FABLEWICK_TINY_IMAGE)
// A new user's first session from an empty data directory to "delete all
// data", through the real download, preparation and painting of each image
// architecture's tiny model. Screenshots go to journey-e2e/<arch>/ under the
// build directory.
class WindowJourney : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowJourney, FromFirstStartToDeletingAllData) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (std::system("command -v WebKitWebDriver >/dev/null 2>&1") != 0) GTEST_SKIP() << "no WebKitWebDriver";
  const std::string arch = GetParam();
  std::string cmd = test_time::env_prefix() + "python3 " + TEST_SOURCE_DIR + "/app/tests/e2e/journey_e2e.py '" +
                    FABLEWICK_EXE + "' '" + FABLEWICK_FAKE_HUB + "' '" + FABLEWICK_TINY_LLM + "' '" +
                    FABLEWICK_TINY_IMAGE + "' " + arch + " '" + TEST_SOURCE_DIR + "' journey-e2e/" + arch;
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the script's output above; screenshots are in journey-e2e/" << arch;
}

INSTANTIATE_TEST_SUITE_P(TinyModels, WindowJourney, ::testing::Values("sdxl", "flux"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
#endif

// The backend is created on App's first render; without a usable data
// directory the window says why in a dialog (and on standard error) and the
// process ends once the dialog is closed.
TEST(WindowEndToEnd, ShowsWhyWhenTheBackendCannotBeCreated) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("XDG_DATA_HOME", "/dev/null/nowhere", 1);
    execl(FABLEWICK_EXE, FABLEWICK_EXE, nullptr);
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[4096];
  while (text.find("failed to initialize backend: ") == std::string::npos || text.back() != '\n') {
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  EXPECT_NE(text.find("failed to initialize backend: creating data dir /dev/null/nowhere/fablewick"),
            std::string::npos)
      << text;
  // The dialog keeps the process alive until the person closes it.
  usleep(500 * 1000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the process ended without showing the dialog";
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(StartFailureDialog, SaysThatTheAppCouldNotStartAndWhy) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* dlg = fw::start_failure_dialog("failed to initialize backend: disk full");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg)), "fablewick");
  gchar *primary = nullptr, *secondary = nullptr;
  g_object_get(dlg, "text", &primary, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(primary, "fablewick could not start");
  EXPECT_STREQ(secondary, "failed to initialize backend: disk full");
  g_free(primary);
  g_free(secondary);
  gtk_widget_destroy(dlg);
}

}  // namespace
