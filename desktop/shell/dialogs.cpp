/*
 * Shows GTK file choosers and a message dialog for the page and reports each answer as JSON
 * through a DialogDone callback. Options are read leniently: a key of the wrong type falls back to
 * a default, and the default titles and buttons are German. Both choosers follow one path. The
 * show functions configure a GtkFileChooserNative and hand a heap ChooserRun to run_chooser;
 * on_chooser_response takes it back, releases the dialog and calls `done` with a path, a list or
 * null. The confirmation frees its callback in its own response handler in the same way.
 */
#include "dialogs.h"

#include <memory>
#include <string>

namespace folvane::shell {
namespace {

using Json = nlohmann::ordered_json;

// Returns `fallback` when the key is absent or not a string, so a numeric title, for example, is
// ignored.
std::string text_option(const Json& options, const char* key,
                        const std::string& fallback = "") {
  if (options.contains(key) && options.at(key).is_string()) {
    return options.at(key).get<std::string>();
  }
  return fallback;
}

bool flag_option(const Json& options, const char* key) {
  return options.contains(key) && options.at(key).is_boolean() &&
         options.at(key).get<bool>();
}

// Filter entries without an extensions list are skipped, and so are non-string extensions within
// one; "*" matches every file, and any other ending goes through extension_pattern.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.contains("filters") || !options.at("filters").is_array()) return;
  for (const Json& f : options.at("filters")) {
    if (!f.is_object() || !f.contains("extensions") ||
        !f.at("extensions").is_array()) {
      continue;
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    bool any = false;
    for (const Json& ext : f.at("extensions")) {
      if (!ext.is_string()) continue;
      const auto e = ext.get<std::string>();
      if (e == "*") {
        gtk_file_filter_add_pattern(filter, "*");
      } else {
        gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
      }
      any = true;
    }
    // A filter that gained no pattern is never added; the new filter is floating, so it is sunk
    // and then released to free it.
    if (any) {
      gtk_file_chooser_add_filter(chooser, filter);
    } else {
      g_object_unref(g_object_ref_sink(filter));
    }
  }
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path,
                        bool save) {
  // An existing folder becomes the current folder. Otherwise, when the path is absolute and its
  // parent exists, the parent is opened; a save dialog then proposes the base name, and an open
  // dialog preselects the path if it exists.
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  char* dir = g_path_get_dirname(path.c_str());
  char* base = g_path_get_basename(path.c_str());
  if (g_path_is_absolute(path.c_str()) &&
      g_file_test(dir, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, dir);
  }
  // The bases "." and "/" are not file names that can be proposed.
  if (save && std::string(base) != "." && std::string(base) != "/") {
    gtk_file_chooser_set_current_name(chooser, base);
  } else if (!save && g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  g_free(dir);
  g_free(base);
}

struct ChooserRun {
  DialogDone done;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response,
                         gpointer data) {
  // Takes back ownership of the ChooserRun passed in run_chooser, so it is freed after this single
  // response.
  std::unique_ptr<ChooserRun> run(static_cast<ChooserRun*>(data));
  // Any response other than accept, including closing the chooser, answers null; an accepted
  // multiple selection answers a list of paths.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (run->multiple) {
      answer = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        answer.push_back(static_cast<char*>(f->data));
      }
      g_slist_free_full(files, g_free);
    } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
      answer = file;
      g_free(file);
    }
  }
  // The native chooser is released before `done` runs.
  g_object_unref(dialog);
  run->done(answer);
}

void run_chooser(GtkFileChooserNative* native, ChooserRun* run) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

std::string extension_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) {
      // OR-ing 0x20 lower-cases an ASCII letter and clearing that bit upper-cases it, so "Pdf"
      // also gives "*.[pP][dD][fF]"; bytes that are not ASCII letters are copied as they are.
      const char lo = static_cast<char>(c | 0x20);
      const char up = static_cast<char>(lo & ~0x20);
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters in an ending are taken literally.
      out += '[';
      // For example, "a?" gives "*.[aA][?]".
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void show_open_dialog(GtkWindow* parent, const Json& options, DialogDone done) {
  const bool directory = flag_option(options, "directory");
  const bool multiple = flag_option(options, "multiple");
  // The title option overrides the default German title; the button labels are fixed.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      text_option(options, "title", directory ? "Ordner wählen" : "Öffnen")
          .c_str(),
      parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Öffnen", "_Abbrechen");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Filters are applied only when choosing files, not folders.
  if (!directory) add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), false);
  run_chooser(native, new ChooserRun{std::move(done), multiple});
}

void show_save_dialog(GtkWindow* parent, const Json& options, DialogDone done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      text_option(options, "title", "Speichern").c_str(), parent,
      GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // GTK asks before an existing file is overwritten, so a returned path may name a file that
  // already exists.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), true);
  run_chooser(native, new ChooserRun{std::move(done), false});
}

void show_confirm_dialog(GtkWindow* parent, const std::string& message,
                         const Json& options, DialogDone done) {
  const std::string kind = text_option(options, "kind");
  // A missing or unknown kind shows a question.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                              : kind == "info"  ? GTK_MESSAGE_INFO
                                                : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                  GTK_DIALOG_DESTROY_WITH_PARENT),
      type, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       text_option(options, "title", "Folvane").c_str());
  gtk_dialog_add_button(
      GTK_DIALOG(dialog),
      text_option(options, "cancelLabel", "Abbrechen").c_str(),
      GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        text_option(options, "okLabel", "OK").c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* run = new DialogDone(std::move(done));
  g_signal_connect(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        // The heap DialogDone is freed after this one response. The dialog is destroyed before the
        // callback runs, and only the OK button answers true; any other response answers false.
        std::unique_ptr<DialogDone> fn(static_cast<DialogDone*>(data));
        gtk_widget_destroy(GTK_WIDGET(d));
        (*fn)(Json(response == GTK_RESPONSE_OK));
      }),
      run);
  gtk_widget_show(dialog);
}

}  // namespace folvane::shell
