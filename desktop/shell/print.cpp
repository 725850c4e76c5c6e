#include "print.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>

#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/log.h"

namespace folvane::shell {
namespace {

constexpr const char* kTarget = "folvane_desktop::print";
// Above this a page gains nothing on paper but costs memory and time.
constexpr double kMaxDpi = 300;
constexpr double kVectorDpi = 72;

// The user's last printer, paper and options, kept between runs so the
// dialog opens as it was left.
std::string settings_file() {
  return (std::filesystem::path(g_get_user_config_dir()) / "folvane" /
          "print-settings.ini")
      .string();
}

GtkPrintSettings* load_settings() {
  GtkPrintSettings* settings =
      gtk_print_settings_new_from_file(settings_file().c_str(), nullptr);
  return settings != nullptr ? settings : gtk_print_settings_new();
}

void save_settings(GtkPrintSettings* chosen) {
  // The pages of one job mean nothing for the next document.
  GtkPrintSettings* settings = gtk_print_settings_copy(chosen);
  gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_PRINT_PAGES);
  gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_PAGE_RANGES);
  const std::string file = settings_file();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(),
                                      ec);
  GError* error = nullptr;
  if (!gtk_print_settings_to_file(settings, file.c_str(), &error)) {
    log::warn(kTarget, std::string("Druckeinstellungen nicht gespeichert: ") +
                           (error != nullptr ? error->message : "?"));
    g_clear_error(&error);
  }
  g_object_unref(settings);
}

struct Job {
  std::shared_ptr<const PdfEngine> engine;
  Bytes document;
  std::vector<std::size_t> pages;
  std::vector<PageSize> sizes;  // of `pages`, in points
  std::function<void(const PrintOutcome&)> done;
  std::string render_error;  // set when a page could not be drawn
  bool finished = false;

  void finish(const PrintOutcome& outcome) {
    if (finished) return;
    finished = true;
    done(outcome);
  }
};

struct PngReader {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* out, unsigned int n) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->data.size() - r->at < n) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->at, n);
  r->at += n;
  return CAIRO_STATUS_SUCCESS;
}

// Each page keeps its own orientation on paper.
void on_request_page_setup(GtkPrintOperation*, GtkPrintContext*, gint page_nr,
                           GtkPageSetup* setup, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (page_nr < 0 || static_cast<std::size_t>(page_nr) >= job->sizes.size())
    return;
  const auto [width, height] = job->sizes[page_nr];
  gtk_page_setup_set_orientation(setup, width > height
                                            ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                            : GTK_PAGE_ORIENTATION_PORTRAIT);
}

void on_draw_page(GtkPrintOperation* op, GtkPrintContext* context, gint page_nr,
                  gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (page_nr < 0 || static_cast<std::size_t>(page_nr) >= job->pages.size())
    return;
  const std::size_t index = job->pages[page_nr];
  const auto [width, height] = job->sizes[page_nr];
  const double area_w = gtk_print_context_get_width(context);
  const double area_h = gtk_print_context_get_height(context);
  if (width <= 0 || height <= 0 || area_w <= 0 || area_h <= 0) return;
  // Fit the page into the printable area, never enlarged, centred at the top.
  const double scale = std::min({area_w / width, area_h / height, 1.0});
  // A printer reports its own resolution; output that is itself vector
  // (PDF, PostScript, SVG files) reports 72, far too coarse for a picture of
  // the page.
  const double reported = gtk_print_context_get_dpi_x(context);
  const double dpi =
      reported > kVectorDpi ? std::min(reported, kMaxDpi) : kMaxDpi;
  const auto pixels_wide = static_cast<std::uint32_t>(
      std::clamp(std::lround(width * scale / 72.0 * dpi), 1L, 6000L));
  try {
    const Bytes png =
        job->engine->render_page_to_png(job->document, index, pixels_wide);
    PngReader reader{png};
    cairo_surface_t* image =
        cairo_image_surface_create_from_png_stream(read_png, &reader);
    const bool ok = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS;
    if (ok) {
      const int iw = cairo_image_surface_get_width(image);
      cairo_t* cr = gtk_print_context_get_cairo_context(context);
      cairo_save(cr);
      cairo_translate(cr, (area_w - width * scale) / 2, 0);
      const double s = width * scale / iw;
      cairo_scale(cr, s, s);
      cairo_set_source_surface(cr, image, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_surface_destroy(image);
    if (!ok) throw std::runtime_error("Seitenbild nicht lesbar");
  } catch (const std::exception& e) {
    job->render_error = "Seite " + std::to_string(index + 1) +
                        " konnte nicht gedruckt werden: " + failure_text(e);
    log::error(kTarget, job->render_error);
    gtk_print_operation_cancel(op);
  }
}

void on_done(GtkPrintOperation* op, GtkPrintOperationResult result,
             gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->finished) return;
  switch (result) {
    case GTK_PRINT_OPERATION_RESULT_ERROR: {
      GError* error = nullptr;
      gtk_print_operation_get_error(op, &error);
      const std::string text =
          std::string("Drucken fehlgeschlagen: ") +
          (error != nullptr ? error->message : "unbekannter Fehler");
      g_clear_error(&error);
      log::error(kTarget, text);
      job->finish({PrintOutcome::Kind::Failed, text});
      break;
    }
    case GTK_PRINT_OPERATION_RESULT_APPLY:
      save_settings(gtk_print_operation_get_print_settings(op));
      log::info(kTarget, "Druckauftrag übergeben: " +
                             std::to_string(job->pages.size()) + " Seite(n)");
      job->finish({PrintOutcome::Kind::Printed, {}});
      break;
    default:
      if (!job->render_error.empty()) {
        job->finish({PrintOutcome::Kind::Failed,
                     "Drucken fehlgeschlagen: " + job->render_error});
      } else {
        job->finish({PrintOutcome::Kind::Cancelled, {}});
      }
      break;
  }
}

}  // namespace

void print_pages(GtkWindow* parent, std::shared_ptr<const PdfEngine> engine,
                 const std::string& file, std::vector<std::size_t> pages,
                 const std::string& job_name, bool without_dialog,
                 std::function<void(const PrintOutcome&)> done) {
  auto* job = new Job{};
  job->engine = std::move(engine);
  job->pages = std::move(pages);
  job->done = std::move(done);
  if (auto ec = app::read_file(file, job->document)) {
    job->finish({PrintOutcome::Kind::Failed,
                 "Drucken fehlgeschlagen: " + os_error_text(ec)});
    delete job;
    return;
  }
  try {
    // One pass over the document for every size: asking page by page would
    // load a long manual once per chosen page on the window's thread.
    const std::vector<PageSize> all =
        job->engine->all_page_dimensions(job->document);
    for (std::size_t index : job->pages) {
      if (index >= all.size()) throw std::out_of_range("Seite außerhalb");
      job->sizes.push_back(all[index]);
    }
  } catch (const std::exception& e) {
    job->finish({PrintOutcome::Kind::Failed,
                 "Drucken fehlgeschlagen: " + failure_text(e)});
    delete job;
    return;
  }
  if (job->pages.empty()) {
    job->finish({PrintOutcome::Kind::Failed,
                 "Drucken fehlgeschlagen: keine Seiten gewählt"});
    delete job;
    return;
  }

  GtkPrintOperation* op = gtk_print_operation_new();
  GtkPrintSettings* settings = load_settings();
  gtk_print_operation_set_print_settings(op, settings);
  g_object_unref(settings);
  gtk_print_operation_set_job_name(op, job_name.c_str());
  gtk_print_operation_set_n_pages(op, static_cast<gint>(job->pages.size()));
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_embed_page_setup(op, TRUE);
  gtk_print_operation_set_allow_async(op, TRUE);
  g_signal_connect(op, "request-page-setup", G_CALLBACK(on_request_page_setup),
                   job);
  g_signal_connect(op, "draw-page", G_CALLBACK(on_draw_page), job);
  g_signal_connect(op, "done", G_CALLBACK(on_done), job);
  // The job lives as long as the operation.
  g_object_set_data_full(G_OBJECT(op), "folvane-print-job", job,
                         [](gpointer data) { delete static_cast<Job*>(data); });

  GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
  if (without_dialog) {
    // GTK picks a printer by name only among real printers; output to a
    // file named in the settings is written directly as PDF instead.
    action = GTK_PRINT_OPERATION_ACTION_PRINT;
    const char* uri =
        gtk_print_settings_get(gtk_print_operation_get_print_settings(op),
                               GTK_PRINT_SETTINGS_OUTPUT_URI);
    if (uri != nullptr) {
      if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        gtk_print_operation_set_export_filename(op, path);
        action = GTK_PRINT_OPERATION_ACTION_EXPORT;
        g_free(path);
      }
    }
  }
  GError* error = nullptr;
  const GtkPrintOperationResult result =
      gtk_print_operation_run(op, action, parent, &error);
  if (result == GTK_PRINT_OPERATION_RESULT_IN_PROGRESS) {
    // The operation reports through "done"; it lets go of itself there
    // (after the handler above, which runs first).
    g_signal_connect(
        op, "done",
        G_CALLBACK(+[](GtkPrintOperation* o, GtkPrintOperationResult,
                       gpointer) { g_object_unref(o); }),
        nullptr);
    return;
  }
  // Finished within the call. "done" may have reported already; a result
  // it did not see (an error before printing began) is reported here.
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
    const std::string text =
        std::string("Drucken fehlgeschlagen: ") +
        (error != nullptr ? error->message : "unbekannter Fehler");
    log::error(kTarget, text);
    job->finish({PrintOutcome::Kind::Failed, text});
  } else {
    on_done(op, result, job);
  }
  g_clear_error(&error);
  g_object_unref(op);
}

}  // namespace folvane::shell
