// Search: in the open document (through the page-text cache), in one PDF
// file on disk and in the PDF files of a folder tree, plus the rectangles
// that cover search hits on a page.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "file_io.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/search/search.h"
#include "json_reply.h"
#include "path_label.h"
#include "search_pattern.h"
#include "state.h"
#include "task_cancel.h"

namespace folvane::app {

// A stretch of a page text, given by the page as {"offset", "length"} or as
// the pair [offset, length].
template <>
struct ArgTraits<TextMatch> {
  static TextMatch read(const Json& v) {
    if (v.is_array()) {
      const std::vector<Json> fields = read_tuple_record(v, "TextMatch", 2);
      return {ArgTraits<std::size_t>::read(fields[0]),
              ArgTraits<std::size_t>::read(fields[1])};
    }
    RecordReader r(v, "TextMatch");
    return {r.field<std::size_t>("offset"), r.field<std::size_t>("length")};
  }
};

namespace {

// The hit limit at which a folder walk stops collecting files.
constexpr std::size_t kFolderFileLimit = 300;
constexpr std::size_t kContextBytes = 40;
// How long one prefetch run may hold the command thread: well below the
// time a page image takes, so visible work never waits much longer than it
// would on an idle program.
constexpr auto kPrefetchRunTime = std::chrono::milliseconds(10);
// How long one run of a folder search may hold the engine.
constexpr auto kFolderRunTime = std::chrono::milliseconds(100);

SearchOptions detail_options(bool case_sensitive) {
  SearchOptions o;
  o.max_results = 0;
  o.context_bytes = kContextBytes;
  o.case_sensitive = case_sensitive;
  o.use_regex = true;  // plain queries arrive escaped
  return o;
}

Json to_json(const SearchHit& h) {
  Json j = Json::object();
  j["page"] = h.page;
  j["offset"] = h.offset;
  j["length"] = h.length;
  j["matched_text"] = h.matched_text;
  j["context"] = h.context;
  return j;
}

Json hits_json(const std::vector<SearchHit>& hits) {
  return json_list(hits, to_json);
}

// Page numbers counted from 1 of the pages for which `is_hit` holds.
template <typename F>
Json hit_page_numbers(std::size_t pages, F&& is_hit) {
  Json list = Json::array();
  for (std::size_t p = 0; p < pages; ++p)
    if (is_hit(p)) list.push_back(p + 1);
  return list;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Whether the name ends in ".pdf" in any case, a leading dot not counting as
// the start of an extension (".pdf" itself is no PDF file name).
bool has_pdf_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return lower(ext[0]) == 'p' && lower(ext[1]) == 'd' && lower(ext[2]) == 'f';
}

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing. The folder the user named may be a symbolic
// link to a folder; folders met during the walk are opened without
// following one, so a link swapped in after the listing is not walked.
DirHandle open_folder(const std::string& path, bool follow_link) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_link) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  return DirHandle(d);
}

struct FoundFile {
  std::string path;
  std::string name;
};

struct Walk {
  std::vector<FoundFile> files;
  bool truncated = false;
};

// Collects the PDF files of a folder tree, depth first with a stack (the
// subfolder listed last is walked first), in listing order, without
// following symbolic links; stops at the 301st file.
Walk collect_pdf_files(const std::string& root) {
  Walk walk;
  std::vector<std::string> stack{root};
  bool first = true;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    DirHandle dir = open_folder(folder, first);
    first = false;
    if (!dir) continue;  // missing, no folder, no permission: passed over
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st,
                      AT_SYMLINK_NOFOLLOW) != 0)
          continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        stack.push_back(join_path(folder, name));
      } else if (type == DT_REG && has_pdf_extension(name)) {
        if (walk.files.size() >= kFolderFileLimit) {
          walk.truncated = true;
          return walk;
        }
        walk.files.push_back({join_path(folder, name), name});
      }
    }
  }
  return walk;
}

// A match limit hit means the expression is too costly, not that a file is
// unreadable: it must reach the user as an error.
bool is_limit_error(const FolvaneError& e) {
  return e.kind() == FolvaneError::Kind::Search &&
         e.text().rfind("Der Suchausdruck ist zu aufwendig", 0) == 0;
}

constexpr const char* kFolderProgressEvent = "search-folder-progress";

// Why a file of a folder search was passed over, as the page shows it after
// the file's name.
std::string skip_reason(const FolvaneError& e) {
  switch (e.kind()) {
    case FolvaneError::Kind::PasswordRequired:
    case FolvaneError::Kind::WrongPassword:
      return "passwortgeschützt";
    case FolvaneError::Kind::InvalidPdf:
      return "beschädigt (" + e.display() + ")";
    case FolvaneError::Kind::Limit:
      return "zu groß (" + e.display() + ")";
    default:
      return e.display();
  }
}

// The page texts of a file, read in short runs so that the engine is free
// between them for what the user looks at (a page image of the open
// document waits for one run at most); nullopt when the search was
// cancelled meanwhile. The runs share the reader's parse of the file:
// loading it again for every run would cost more than the runs themselves.
std::optional<std::vector<std::string>> file_texts(
    const PdfEngine& engine, const std::string& path,
    const CancelRegistry::Ticket& ticket) {
  Bytes data;
  if (auto ec = read_file(path, data))
    throw std::runtime_error(os_error_text(ec));  // "nicht lesbar: …"
  PdfEngine::TextReader reader(engine, data);
  std::vector<std::string> texts;
  texts.reserve(reader.page_count());
  while (!reader.done()) {
    if (ticket.cancelled()) return std::nullopt;
    for (auto& t :
         reader.next(PdfEngine::kTextRunPages,
                     std::chrono::steady_clock::now() + kFolderRunTime))
      texts.push_back(std::move(t));
    // Lets a command that waits for the engine take it before the next run.
    std::this_thread::yield();
  }
  return texts;
}

Json file_result_json(const std::string& path, const std::string& label,
                      const std::vector<SearchHit>& hits) {
  Json j = Json::object();
  j["path"] = path;
  j["label"] = label;
  j["hits"] = hits_json(hits);
  return j;
}

}  // namespace

void register_search_commands(CommandTable& table) {
  table.add("search_document", {"query"},
            [](CommandContext& ctx, std::string query) {
              check_query_length(query);
              const auto cache = cached_page_texts(ctx.state());
              const std::string needle = lowercase_full(search::compose(query));
              const auto& texts = cache->lowercase_page_texts;
              return hit_page_numbers(texts.size(), [&](std::size_t p) {
                return texts[p].find(needle) != std::string::npos;
              });
            });

  table.add("search_document_advanced",
            {"query", "caseSensitive", "wholeWord", "useRegex"},
            [](CommandContext& ctx, std::string query, bool case_sensitive,
               bool whole_word, bool use_regex) {
              const auto cache = cached_page_texts(ctx.state());
              std::optional<search::Regex> re;
              try {
                // Compared in canonical composition, as every search is.
                re =
                    search::Regex::compile(search::compose(build_search_pattern(
                                               query, whole_word, use_regex)),
                                           !case_sensitive);
              } catch (const FolvaneError& e) {
                if (e.kind() != FolvaneError::Kind::InvalidRegex) throw;
                throw CommandError("Ungültiger Suchausdruck: " + e.message());
              }
              const auto& texts = cache->page_texts;
              return hit_page_numbers(texts.size(), [&](std::size_t p) {
                return re->is_match(search::ComposedText(texts[p]).text());
              });
            });

  table.add("search_document_detail",
            {"query", "caseSensitive", "wholeWord", "useRegex"},
            [](CommandContext& ctx, std::string query, bool case_sensitive,
               bool whole_word, bool use_regex) {
              const auto cache = cached_page_texts(ctx.state());
              const auto results = search::search_in_text(
                  cache->page_texts,
                  build_search_pattern(query, whole_word, use_regex),
                  detail_options(case_sensitive));
              return hits_json(results.hits);
            });

  // Without maxPages the whole text is read at once. With it, one short run
  // of at most that many pages, ended early by kPrefetchRunTime: the page
  // sends runs one after another, so a page image or a size it asks for
  // meanwhile waits for one run at most. Replies how many page texts are
  // known so far (the page count once all are).
  table.add("prefetch_text", {"maxPages"},
            [](CommandContext& ctx, std::optional<std::size_t> max_pages) {
              if (!max_pages)
                return cached_page_texts(ctx.state())->page_texts.size();
              return prefetch_page_texts(ctx.state(),
                                         std::max<std::size_t>(*max_pages, 1),
                                         kPrefetchRunTime);
            });

  table.add(
      "get_text_rects_for_page_matches", {"pageIndex", "matches"},
      [](CommandContext& ctx, std::size_t page_index,
         std::vector<TextMatch> matches) {
        const auto rects = read_document(ctx.state(), [&](ByteView doc) {
          return ctx.engine().get_text_rects_for_page_matches(doc, page_index,
                                                              matches);
        });
        Json list = Json::array();
        for (const auto& per_match : rects) {
          Json one = Json::array();
          for (const TextRect& r : per_match)
            one.push_back(Json::array({r.left, r.bottom, r.right, r.top}));
          list.push_back(std::move(one));
        }
        return list;
      });

  table.add("search_file_detail",
            {"path", "query", "caseSensitive", "wholeWord", "useRegex"},
            [](CommandContext& ctx, std::string path, std::string query,
               bool case_sensitive, bool whole_word, bool use_regex) {
              Bytes data;
              if (auto ec = read_file(path, data))
                throw CommandError(os_error_text(ec));
              const auto texts = ctx.engine().extract_all_text(data);
              data = Bytes();
              const auto results = search::search_in_text(
                  texts, build_search_pattern(query, whole_word, use_regex),
                  detail_options(case_sensitive));
              return file_result_json(path, path_label(path), results.hits);
            });

  // A task, so that the open document stays usable while a folder is
  // searched. With a task id the page hears how far it got
  // ("search-folder-progress": {taskId, done, total, name}, done counting
  // the files finished, name the one being read) and can stop it
  // (cancel_task): the reply then holds what was found so far and
  // `cancelled` is true. Every file passed over is named with the reason.
  table.add_task(
      "search_folder",
      {"folder", "query", "caseSensitive", "wholeWord", "useRegex", "taskId"},
      [](CommandContext& ctx, std::string folder, std::string query,
         bool case_sensitive, bool whole_word, bool use_regex,
         std::optional<std::string> task_id) {
        const CancelRegistry::Ticket ticket =
            ctx.state().cancels().enrol(task_id);
        const Walk walk = collect_pdf_files(folder);
        const std::string pattern =
            build_search_pattern(query, whole_word, use_regex);
        const SearchOptions options = detail_options(case_sensitive);
        const auto progress = [&](std::size_t done, const FoundFile* now) {
          if (!task_id) return;
          Json j = Json::object();
          j["taskId"] = *task_id;
          j["done"] = done;
          j["total"] = walk.files.size();
          j["name"] = now ? Json(lossy_utf8(now->name)) : Json(nullptr);
          ctx.emit_json_event(kFolderProgressEvent, j);
        };

        struct Found {
          const FoundFile* file;
          std::vector<SearchHit> hits;
        };
        std::vector<Found> found;
        std::vector<std::pair<const FoundFile*, std::string>> skipped;
        bool cancelled = false;
        std::size_t done = 0;
        for (const FoundFile& f : walk.files) {
          if (ticket.cancelled()) {
            cancelled = true;
            break;
          }
          progress(done, &f);
          try {
            auto texts = file_texts(ctx.engine(), f.path, ticket);
            if (!texts) {
              cancelled = true;
              break;
            }
            auto results = search::search_in_text(*texts, pattern, options);
            if (!results.hits.empty())
              found.push_back({&f, std::move(results.hits)});
          } catch (const FolvaneError& e) {
            if (is_limit_error(e)) throw;
            skipped.emplace_back(&f, skip_reason(e));
          } catch (const std::bad_alloc&) {
            skipped.emplace_back(&f, "zu groß für den Arbeitsspeicher");
          } catch (const std::length_error&) {
            skipped.emplace_back(&f, "zu groß für den Arbeitsspeicher");
          } catch (const std::exception& e) {
            skipped.emplace_back(&f, "nicht lesbar: " + failure_text(e));
          }
          ++done;
        }
        if (!cancelled) progress(done, nullptr);
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) {
                           return a.hits.size() > b.hits.size();
                         });

        Json results = Json::array();
        for (const Found& r : found)
          results.push_back(file_result_json(lossy_utf8(r.file->path),
                                             lossy_utf8(r.file->name), r.hits));
        Json skipped_files = Json::array();
        for (const auto& [file, reason] : skipped) {
          Json j = Json::object();
          j["path"] = lossy_utf8(file->path);
          j["label"] = lossy_utf8(file->name);
          j["reason"] = lossy_utf8(reason);
          skipped_files.push_back(std::move(j));
        }
        Json summary = Json::object();
        summary["results"] = std::move(results);
        summary["scanned"] = walk.files.size();
        summary["skipped"] = skipped.size();
        summary["truncated"] = walk.truncated;
        summary["skipped_files"] = std::move(skipped_files);
        summary["cancelled"] = cancelled;
        return summary;
      });
}

}  // namespace folvane::app
