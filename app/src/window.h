// The application window: one GTK window with a web view showing App.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace fw {

// The environment variable that, set to "1", lets WebKitWebDriver drive the
// window (end-to-end tests only; never set it otherwise).
inline constexpr const char* kAutomationEnv = "FABLEWICK_WEBDRIVER_TEST";
// Under automation only: a file whose first line answers every file dialog
// (the chosen path; an empty file cancels).
inline constexpr const char* kDialogAnswerEnv = "FABLEWICK_WEBDRIVER_DIALOG_ANSWER";
// Under automation only: a file whose first line is a pause in milliseconds
// after each piece of a streamed reply (read at every reply, so that a run can
// slow one reply down and stop it midway).
inline constexpr const char* kPiecePauseEnv = "FABLEWICK_WEBDRIVER_PIECE_PAUSE";

// The page's background, given to the window and the view from the first
// frame so that no light frame flashes before the stylesheet arrives.
inline constexpr const char* kGround = "#0B0B0D";

// Opens the window titled "fablewick" and runs the event loop until it closes.
int run_window(int argc, char** argv);

// The backend could not start: shows `message` in an error dialog over the
// window once the current render is over, and ends the process with status 1
// when the dialog is closed. Without a window it ends the process at once.
void report_start_failure(const std::string& message);
// The dialog itself (not yet shown): title "fablewick", the primary text
// "fablewick could not start" and `message` below it.
GtkWidget* start_failure_dialog(const std::string& message);

}  // namespace fw
