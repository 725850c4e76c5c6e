#include "main_thread.h"

namespace folvane::shell {

void run_on_main_thread(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  // g_main_context_invoke_full alone is not enough: it runs fn on the
  // calling thread whenever it can take the free context, which is the
  // case on every worker once the main loop has returned.
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn(data);
    if (destroy != nullptr) destroy(data);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, fn, data, destroy);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace folvane::shell
