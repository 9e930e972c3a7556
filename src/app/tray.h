#pragma once
// The tray thread. Its body, run_tray, chooses the icon's image, has the icon
// made, and then waits until the icon is stopped.
//
// How this meets the toolkit: the tray icon is a toolkit object and must live
// on the UI thread, so the thread never holds it. It posts the icon's
// creation to the UI thread (post_to_ui, a zero-delay queued call) and blocks
// until the icon reports its stop; that wait is the icon's "loop". The menu's
// commands are posted the same way, so they run on the UI thread after the
// menu's own event has finished, and quit_app, which stops the icon, runs
// there too. Nothing else crosses between the two threads.

namespace app {

class QuillmintApp;

// Returns once the icon has been stopped, or at once when it could not be
// made (the reason goes to the error stream). Catches everything: a failure
// ends the tray side only.
void run_tray(QuillmintApp& app);

// Starts run_tray on a background thread that is never joined.
void start_tray_thread(QuillmintApp& app);

}  // namespace app
