// Work that must run on the main thread (everything that touches GTK,
// WebKit or the page's replies), handed over from any thread.
#pragma once

#include <glib.h>

namespace folvane::shell {

// Runs fn(data) on the thread that iterates the default main context, then
// destroy(data). Called on that thread while it holds the context (inside
// the main loop), fn runs at once. From any other thread, or once the main
// loop has ended, fn waits for the main loop: it never runs on the calling
// thread just because no other thread holds the context at that moment
// (after the window closed, commands still running on the workers would
// otherwise answer a page that is gone from a worker thread). Work handed
// over after the main loop ended is never run.
void run_on_main_thread(GSourceFunc fn, gpointer data, GDestroyNotify destroy);

}  // namespace folvane::shell
