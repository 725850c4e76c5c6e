#include "engine/page_guard.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/qpdf_memory.h"
#include "folvane/base/error.h"
#include "objects/decode_limits.h"
#include "objects/kept_versions.h"
#include "objects/object_syntax.h"
#include "objects/page_lookup.h"
#include "objects/page_reach.h"
#include "objects/partial_read.h"
#include "objects/stored_pages.h"
#include "objects/stream_walk.h"

namespace folvane::page_guard {

// What the thread building the index shares with its owner: the owner asks
// it to stop, and waits only until it no longer reads the bytes (letting go
// of the page dictionaries it read takes a while and needs no bytes).
struct IndexRun {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable done_reading;
  bool bytes_released = false;
};

// The reading ahead: the QPDF the checks use (or the exception that ended
// it), and the page-tree index, built on a QPDF of its own: the object of
// every page in the order the finder (and PDFium) numbers them, a null
// object (0) for a kid that is no dictionary (a prefix of the pages when a
// page is not an indirect object or the tree cannot be numbered further;
// empty when the tree could not be read or the document was closed first).
struct ReadAhead {
  std::future<std::unique_ptr<QPDF>> result;
  // The result once model_read_ahead waited for it, or whether it failed.
  std::unique_ptr<QPDF> taken;
  bool taken_failed = false;
  std::future<std::vector<QPDFObjGen>> index;
  std::shared_ptr<IndexRun> run;
  std::thread indexing;
  ~ReadAhead() {
    if (indexing.joinable()) {
      run->stop = true;
      // Back to the priority of everything else, so that it sees the stop
      // soon on a busy machine.
      sched_param normal{};
      ::pthread_setschedparam(indexing.native_handle(), SCHED_OTHER, &normal);
      std::unique_lock lock(run->mutex);
      run->done_reading.wait(lock, [&] { return run->bytes_released; });
      lock.unlock();
      indexing.detach();
    }
    // `result` waits for its thread as it goes.
  }
};

struct KeptIndex {
  std::mutex mutex;
  std::optional<std::vector<QPDFObjGen>> pages;
};

struct Guard;

struct KeptChecks {
  std::span<const std::uint8_t> bytes;
  std::optional<std::string> password;
  std::shared_ptr<Guard> guard;  // under g_mutex
};

namespace {

thread_local bool t_showing_pages = false;
thread_local std::shared_ptr<KeptChecks> t_kept_checks;
thread_local bool t_reading_text = false;
thread_local std::shared_ptr<KeptIndex> t_kept;

const char* const kDamagedTree = "Der Seitenbaum des Dokuments ist beschädigt";
const char* const kUnreadable =
    "Der Aufbau der Datei lässt sich nicht eindeutig lesen; die Seite wird "
    "nicht geladen";

// Pages checked for their text alone, each reading only what it reaches,
// before the checks go over to the object model of the whole file (see
// reads_whole_for_text).
constexpr int kTextChecksAlone = 32;

// Kids a check reads itself between two looks at whether the index is
// there.
constexpr std::size_t kReadsBetweenLooks = 256;

}  // namespace

struct Guard {
  // Declared first so that it is destroyed last: the reading ahead ends
  // before anything else of the guard goes.
  std::shared_ptr<ReadAhead> early;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::optional<std::string> password;
  // Held while a check or a look at the layers works on what follows (the
  // readings, the page tree, the kept objects and layers): a check of one
  // page may run ahead of the loads on another thread, while g_mutex, held
  // only to look up or keep a verdict, lets a page already judged load
  // without waiting for it.
  std::mutex work;
  // Checks asked for by a load waiting for them (under `waiting_mutex`):
  // a check running ahead lets them have the work first.
  std::mutex waiting_mutex;
  std::condition_variable none_waiting;
  int waiting = 0;
  std::unique_ptr<QPDF> pdf;
  std::atomic<bool> unreadable = false;
  std::atomic<bool> renumbered = false;
  // Results kept while the document is loaded, per page and use (under
  // g_mutex), and per stream (shared forms and images are looked at once).
  // An empty text is a pass; a page that passes to be shown passes for its
  // text.
  std::map<int, std::string> pages;
  std::map<int, std::string> text_pages;
  std::map<QPDFObjGen, std::string> streams;
  // Objects of pages that passed: all they reach is within the bounds, and
  // all they reach leaving annotations out (which is more objects: a page
  // whose text passed may still hold an annotation over a bound).
  std::set<QPDFObjGen> clean;
  std::set<QPDFObjGen> clean_text;
  // The page tree as read so far (created with `pdf`).
  std::unique_ptr<PageFinder> finder;
  // The page-tree index once the reading ahead has built it.
  std::optional<std::vector<QPDFObjGen>> index;
  // The bytes' own objects, where they are read for certain: pages are
  // found from them and qpdf reads what one page reaches (`view`, of page
  // `view_page`), not the whole file. `tree_failed` once the page tree
  // cannot be read that way; `pdf` then serves.
  std::shared_ptr<StoredReading> stored;
  std::unique_ptr<StoredPageTree> tree;
  bool tree_failed = false;
  // The page trees of the other readings of a doubtful document (null
  // where one cannot tell).
  std::vector<std::unique_ptr<StoredPageTree>> other_trees;
  std::vector<bool> other_failed;
  // Where no stored reading serves: the bytes' data as the object model's
  // checks resolve numbers by (null where it is not read for certain).
  std::optional<std::shared_ptr<const XrefTable>> own_table;
  FreshNumbers fresh;
  std::unique_ptr<PartialRead> view;
  int view_page = -1;
  bool view_whole = false;
  // Pages checked for their text alone: a read of the whole document's
  // text goes over to the object model of the whole file (read once) after
  // a few, where the pages' shared objects are read once for all, unless
  // the version keeps a model of its own (reads_whole_for_text).
  int text_checks = 0;
  // Whether the bytes are a version kept with its readings, once asked.
  std::optional<bool> version_kept;
  // The document's optional content (read at the first question about
  // it) and what it hides per page.
  std::optional<std::optional<optional_content::Configuration>> layers;
  // Set once `layers` tells that the document has none: every later look
  // at a page's layers answers at once, without waiting for the work a
  // check running ahead holds (a read of every page's text asks for each).
  std::atomic<bool> without_layers = false;
  std::map<int, std::shared_ptr<const optional_content::PageLayers>>
      hidden_layers;
  // The check of the first page run while PDFium loads the document
  // (prepare()). Declared last: it ends before anything it reads goes.
  std::jthread first_check;
};

namespace {

std::mutex g_mutex;
std::unordered_map<FPDF_DOCUMENT, std::shared_ptr<Guard>> g_guards;
std::atomic<std::uint64_t> g_layer_looks_at_work = 0;
std::atomic<std::uint64_t> g_inherited_looks = 0;

// The bytes' own data, for the checks on qpdf's model of the whole file.
const XrefTable* own_table(Guard& g) {
  if (g.stored) return g.stored->table.get();
  if (!g.own_table) {
    auto t = XrefTable::read(
        std::string_view(reinterpret_cast<const char*>(g.data), g.size));
    g.own_table =
        t ? std::make_shared<const XrefTable>(std::move(*t)) : nullptr;
  }
  return g.own_table->get();
}

// Whether readers part ways on the document (StoredReading): the checks on
// qpdf's model of the whole file then read what qpdf reads, not what PDFium
// shows.
bool doubtful(Guard& g) {
  if (g.stored) return g.stored->doubtful;
  const XrefTable* t = own_table(g);
  return !t || !t->exact() || t->any_unclear();
}

// On qpdf's model of the whole file: the definition PDFium takes for a
// reference's number where qpdf reads another (a reference naming another
// generation than the newest entry's, which qpdf reads as null or as an
// older definition); the reference itself elsewhere. An entry whose
// definition is written under another generation than it names is read by
// PDFium all the same, and by qpdf as nothing or as another definition it
// finds by repairing the data: such an object cannot be judged on qpdf's
// model, and the page is refused.
std::function<QPDFObjectHandle(QPDFObjectHandle)> number_resolver(Guard& g,
                                                                  QPDF& pdf) {
  const XrefTable* t = own_table(g);
  const std::string_view file(reinterpret_cast<const char*>(g.data), g.size);
  auto written = std::make_shared<std::map<int, bool>>();
  return [t, &pdf, file, written](QPDFObjectHandle ref) {
    const int n = ref.getObjGen().getObj();
    const XrefTable::Entry* e = t ? t->entry(n) : nullptr;
    if (!e) return ref;
    if (e->kind == XrefTable::Entry::Kind::InFile) {
      auto [it, added] = written->try_emplace(n, true);
      if (added && e->where < file.size()) {
        std::vector<QPDFObjGen> refs;
        const auto s = object_syntax::read_stored(
            file, static_cast<std::size_t>(e->where), refs, true);
        it->second = !s || s->id == e->id(n);
      }
      if (!it->second) throw FolvaneError::limit(kUnreadable);
    }
    if (e->id(n) != ref.getObjGen()) return pdf.getObject(e->id(n));
    return ref;
  };
}

std::unique_ptr<QPDF> read(const std::uint8_t* data, std::size_t size,
                           const char* password) {
  return read_bytes({data, size}, password);
}

// The end of an index run: the bytes are let go, and the pages read are
// kept for later loads of the same bytes and handed to the waiting look-up.
void index_read(IndexRun& run, const std::shared_ptr<KeptIndex>& kept,
                std::promise<std::vector<QPDFObjGen>>& out,
                std::vector<QPDFObjGen> pages) {
  {
    std::lock_guard lock(run.mutex);
    run.bytes_released = true;
  }
  run.done_reading.notify_all();
  if (kept && !pages.empty()) {
    std::lock_guard lock(kept->mutex);
    kept->pages = pages;
  }
  out.set_value(std::move(pages));
}

// Builds the index into `out`. The QPDF it read goes only after the index
// is handed over: letting go of 20,000 page dictionaries takes a while.
void index_pages(const std::uint8_t* data, std::size_t size,
                 const char* password, IndexRun& run,
                 const std::shared_ptr<KeptIndex>& kept,
                 std::promise<std::vector<QPDFObjGen>>& out) {
  std::unique_ptr<QPDF> pdf;
  std::vector<QPDFObjGen> pages;
  try {
    pdf = read(data, size, password);
    PageFinder finder(*pdf, PageFinder::Document::AsRead);
    try {
      for (std::uint64_t i = 0;; ++i) {
        if (run.stop) {
          pages.clear();
          break;
        }
        std::optional<QPDFObjectHandle> page = finder.leaf(i);
        if (!page) break;
        // A kid that is no dictionary keeps its number: no page.
        if (!page->isInitialized() || !page->isDictionary()) {
          pages.emplace_back();
          continue;
        }
        if (!page->isIndirect()) break;
        pages.push_back(page->getObjGen());
      }
    } catch (const PageTreeUnsure&) {
      // The pages before are numbered for certain; the finder refuses
      // the rest.
    }
  } catch (const std::exception&) {
    pages.clear();
  }
  index_read(run, kept, out, std::move(pages));
}

// The same index, read from the stored objects: no object model is built,
// so letting go of it costs nothing.
void index_stored(std::shared_ptr<StoredReading> stored,
                  std::span<const std::uint8_t> bytes, IndexRun& run,
                  const std::shared_ptr<KeptIndex>& kept,
                  std::promise<std::vector<QPDFObjGen>>& out) {
  std::vector<QPDFObjGen> pages;
  try {
    // Objects of its own: the checks read the shared ones meanwhile.
    StoredObjects objects(*stored->table, bytes);
    StoredPageTree tree(objects, stored->table->trailer());
    try {
      for (std::uint64_t i = 0;; ++i) {
        if (run.stop) {
          pages.clear();
          break;
        }
        const auto page = tree.leaf(i);
        if (!page) break;
        pages.push_back(*page);
      }
    } catch (const PageTreeUnsure&) {
      // The pages before are numbered for certain.
    }
  } catch (const std::exception&) {
    pages.clear();
  }
  index_read(run, kept, out, std::move(pages));
}

// The page `index` of the document, or a null handle when the tree has no
// such page.
QPDFObjectHandle find_page(Guard& g, QPDF& pdf, std::size_t index) {
  auto indexed = [&]() -> std::optional<QPDFObjectHandle> {
    if (g.index && index < g.index->size()) {
      const QPDFObjGen og = (*g.index)[index];
      if (og.getObj() == 0) return QPDFObjectHandle();
      return pdf.getObject(og);
    }
    return std::nullopt;
  };
  // An index that could not be built (no thread to build it) is empty.
  auto take_if_built = [&] {
    if (g.index || !g.early || !g.early->index.valid() ||
        g.early->index.wait_for(std::chrono::seconds(0)) !=
            std::future_status::ready)
      return;
    try {
      g.index = g.early->index.get();
    } catch (const std::exception&) {
      g.index.emplace();
    }
  };
  // The index being built is never waited for: the check walks the tree
  // itself, going on from where the last check of this document left it,
  // and takes the index once it is there.
  for (;;) {
    take_if_built();
    if (auto page = indexed()) return *page;
    if (auto page = g.finder->at_within(index, kReadsBetweenLooks))
      return *page;
  }
}

QPDF* open(Guard& g) {
  if (g.pdf || g.unreadable) return g.pdf.get();
  try {
    std::unique_ptr<QPDF> pdf;
    if (g.early && g.early->taken_failed) {
      g.unreadable = true;
      return nullptr;
    }
    if (g.early && g.early->taken) {
      pdf = std::move(g.early->taken);
    } else if (g.early && g.early->result.valid()) {
      pdf = g.early->result.get();
    } else {
      pdf = read(g.data, g.size, g.password ? g.password->c_str() : nullptr);
    }
    g.finder = std::make_unique<PageFinder>(*pdf, PageFinder::Document::AsRead);
    // Pages are found as PDFium finds them, by number.
    g.finder->follow_by(number_resolver(g, *pdf));
    g.pdf = std::move(pdf);
  } catch (const std::exception&) {
    g.unreadable = true;
  }
  return g.pdf.get();
}

// Looks at one page: throws the limit's FolvaneError. Every stream the page
// reaches for its use is judged by its role (stream_walk.h); a stream's
// verdict is kept for the document, and so is every object of a page that
// passed, so that what pages share (inherited resources, fonts, the form's
// resources) is walked once per document.
class PageCheck {
 public:
  // `read` reads an object the walk enters (PageFinder::read on a model of
  // the whole file; nothing on a partial reading, whose qpdf reads only
  // what the page reaches). `alternates` names what else a reference may
  // stand for (stream_walk.h): every other definition of its number where
  // readers part ways on the file, the definition PDFium takes by number
  // where qpdf reads another.
  using Read = std::function<QPDFObjectHandle(QPDFObjectHandle)>;
  using Alternates = limits::StreamWalk::Alternates;
  PageCheck(Guard& g, PageUse use, Read read, Alternates alternates = {})
      : g_(g),
        use_(use),
        read_(std::move(read)),
        alternates_(std::move(alternates)) {}

  // `page` as the tree lists it (or as a reader finds it by number).
  void page(QPDF& pdf, QPDFObjectHandle page) {
    const bool shown = use_ == PageUse::Show;
    limits::StreamWalk walk(
        shown ? limits::WalkScope::Page : limits::WalkScope::PageText,
        [this](const limits::FoundStream& found) { judge(found); }, &known(),
        read_, alternates_);
    const std::vector<QPDFObjectHandle> pages = expand(page);
    for (QPDFObjectHandle stored : pages) {
      if (!stored.isDictionary()) continue;
      // The page's content streams are joined before they are parsed: one
      // budget for all of them; where a stream has several definitions,
      // the largest counts.
      for (QPDFObjectHandle contents : expand(stored.getKey("/Contents"))) {
        std::uint64_t left = limits::bounds().content_bytes;
        auto count = [&](QPDFObjectHandle item) {
          std::uint64_t most = 0;
          for (QPDFObjectHandle s : expand(item)) {
            if (!s.isStream()) continue;
            walk.pass_by(s);
            const auto n = limits::decoded_size(s, left, qpdf_dl_specialized);
            if (!n) throw limits::content_too_large();
            most = std::max(most, *n);
          }
          left -= most;
        };
        if (contents.isArray()) {
          for (QPDFObjectHandle s : contents.aitems()) count(s);
        } else {
          count(contents);
        }
      }
    }
    walk.walk(page);
    for (QPDFObjectHandle stored : pages) {
      if (!stored.isDictionary()) continue;
      // The page's own resources were walked with it; inherited ones are
      // looked up through its ancestors.
      if (all_null(stored.getKey("/Resources")))
        for (QPDFObjectHandle r : inherited_resources(stored))
          walk.walk(r, "/Resources");
      // Widgets without a look of their own get one drawn from the form's
      // resources (always, under /NeedAppearances).
      if (shown && has_widget(stored))
        for (QPDFObjectHandle root : expand(pdf.getTrailer().getKey("/Root")))
          if (root.isDictionary())
            for (QPDFObjectHandle form : expand(root.getKey("/AcroForm")))
              if (form.isDictionary()) walk.walk(form.getKey("/DR"), "/DR");
    }
    const auto& judged = walk.entered_values();
    g_.clean_text.insert(judged.begin(), judged.end());
    if (shown) g_.clean.insert(judged.begin(), judged.end());
  }

 private:
  // What a value stands for: the value itself (read), and what else it
  // may stand for.
  std::vector<QPDFObjectHandle> expand(QPDFObjectHandle h) {
    std::vector<QPDFObjectHandle> out{read_(h)};
    if (alternates_ && h.isIndirect())
      for (QPDFObjectHandle other : alternates_(h)) out.push_back(read_(other));
    return out;
  }

  // What checks judged before (known()) was found to be something: it is
  // not read again to tell.
  bool all_null(QPDFObjectHandle h) {
    if (h.isIndirect() && known().contains(h.getObjGen())) return false;
    for (QPDFObjectHandle v : expand(h))
      if (!v.isNull()) return false;
    return true;
  }

  // The resources the page inherits: each way up its ancestors (one where
  // every object has one definition), the first node on it that has
  // resources.
  std::vector<QPDFObjectHandle> inherited_resources(QPDFObjectHandle page) {
    g_inherited_looks.fetch_add(1, std::memory_order_relaxed);
    std::vector<QPDFObjectHandle> out;
    std::vector<QPDFObjectHandle> level{page};
    std::set<QPDFObjGen> met;
    for (std::size_t depth = 0; depth < kMaxPageTreeDepth && !level.empty();
         ++depth) {
      std::vector<QPDFObjectHandle> next;
      for (QPDFObjectHandle node : level) {
        const auto entries = node.getDictAsMap();
        const auto parent = entries.find("/Parent");
        if (parent == entries.end()) continue;
        if (parent->second.isIndirect() &&
            !met.insert(parent->second.getObjGen()).second)
          continue;
        for (QPDFObjectHandle p : expand(parent->second)) {
          if (!p.isDictionary()) continue;
          QPDFObjectHandle r = p.getKey("/Resources");
          if (!all_null(r))
            out.push_back(r);
          else
            next.push_back(p);
        }
      }
      level = std::move(next);
    }
    return out;
  }

  // The objects checks of this use judged before, with all they reach.
  const std::set<QPDFObjGen>& known() const {
    return use_ == PageUse::Show ? g_.clean : g_.clean_text;
  }

  bool has_widget(QPDFObjectHandle stored) {
    for (QPDFObjectHandle annots : expand(stored.getKey("/Annots"))) {
      if (!annots.isArray()) continue;
      for (QPDFObjectHandle item : annots.aitems())
        for (QPDFObjectHandle a : expand(item))
          if (a.isDictionary() &&
              a.getKey("/Subtype").isNameAndEquals("/Widget"))
            return true;
    }
    return false;
  }

  // A stream's verdict, kept for the document.
  void judge(const limits::FoundStream& found) {
    QPDFObjectHandle stream = found.stream;
    if (!stream.isIndirect()) {
      limits::judge(stream, found.role, found.name);
      return;
    }
    auto it = g_.streams.find(stream.getObjGen());
    if (it != g_.streams.end()) {
      if (!it->second.empty()) throw FolvaneError::limit(it->second);
      return;
    }
    try {
      limits::judge(stream, found.role, found.name);
      g_.streams.emplace(stream.getObjGen(), std::string());
    } catch (const FolvaneError& e) {
      g_.streams.emplace(stream.getObjGen(), e.display());
      throw;
    }
  }

  Guard& g_;
  PageUse use_;
  Read read_;
  Alternates alternates_;
};

// Objects kept in object streams read on their own: a page's stream mostly
// holds its links and its neighbours' objects, which qpdf would all parse
// to hand out one.
PageCheck::Read finder_read(Guard& g) {
  return [&g](QPDFObjectHandle o) { return g.finder->read(o); };
}

PageCheck::Read as_read() {
  return [](QPDFObjectHandle o) { return o; };
}

// The page `index` found from the stored objects: the objects PDFium may
// load as that page (one, or one per reading of a doubtful document; a
// QPDFObjGen() for a kid that is no dictionary; none where the tree holds no
// such page), or nullopt when the stored way cannot tell (the object
// model's way then decides). Throws PageTreeUnsure as PageFinder does.
std::optional<std::vector<QPDFObjGen>> stored_page(Guard& g, int index) {
  if (!g.stored) return std::nullopt;
  const auto i = static_cast<std::uint64_t>(index);
  std::vector<QPDFObjGen> out;
  bool told = false;
  // One reading's answer; a reading whose tree cannot be read so is asked
  // no more.
  const auto ask = [&](std::unique_ptr<StoredPageTree>& tree, bool& failed,
                       StoredObjects& objects, const XrefTable& table) {
    if (failed) return;
    try {
      if (!tree)
        tree = std::make_unique<StoredPageTree>(objects, table.trailer());
      const auto leaf = tree->leaf(i);
      told = true;
      if (leaf && std::find(out.begin(), out.end(), *leaf) == out.end())
        out.push_back(*leaf);
    } catch (const StoredUnreadable&) {
      failed = true;
      tree.reset();
    }
  };
  ask(g.tree, g.tree_failed, *g.stored->objects, *g.stored->table);
  // Where readers part ways, a reading that cannot name the page is one in
  // which PDFium loads none: the others' pages are the candidates.
  if (g.stored->doubtful) {
    const std::size_t n = g.stored->others.size();
    g.other_trees.resize(n);
    g.other_failed.resize(n, false);
    for (std::size_t k = 0; k < n; ++k) {
      bool failed = g.other_failed[k];
      ask(g.other_trees[k], failed, *g.stored->others[k].objects,
          *g.stored->others[k].table);
      g.other_failed[k] = failed;
    }
  }
  if (!told) return std::nullopt;
  return out;
}

// qpdf reading what page `index` (the objects `pages`) reaches, kept for the
// next question about the same page; null where the stored way cannot tell.
// For a check (`known`: the objects checks of this use passed before, with
// all they reach) what those reach is left out, and they are listed unread:
// the check does not enter them, and a long read of a document's text reads
// each shared font once. A look at the page's layers needs everything
// (`known` null).
PartialRead* page_view(Guard& g, int index, std::span<const QPDFObjGen> pages,
                       const std::set<QPDFObjGen>* known) {
  if (g.view && g.view_page == index && (known || g.view_whole))
    return g.view.get();
  g.view.reset();
  g.view_page = -1;
  try {
    std::function<bool(QPDFObjGen)> skip;
    if (known) skip = [known](QPDFObjGen o) { return known->contains(o); };
    StoredObjects& objects = *g.stored->objects;
    const QPDFObjGen root =
        page_reach::catalog(objects, g.stored->table->trailer());
    std::vector<QPDFObjGen> starts;
    for (const QPDFObjGen& og : pages)
      if (og.getObj() != 0) starts.push_back(og);
    const auto reached = page_reach::objects_of(
        objects, starts, root, skip, g.stored->doubtful, &g.stored->ancestors);
    g.view = PartialRead::open(objects, reached, root, g.fresh);
    objects.forget_streams(8);
  } catch (const StoredUnreadable&) {
    g.view.reset();
  }
  if (g.view) {
    g.view_page = index;
    g.view_whole = !known;
  }
  return g.view.get();
}

// What else a reference of a partial reading stands for: the other
// definitions of its number.
PageCheck::Alternates alternates_of(PartialRead& view) {
  return [&view](QPDFObjectHandle ref) {
    std::vector<QPDFObjectHandle> out;
    for (const QPDFObjGen& og : view.alternates(ref.getObjGen().getObj()))
      out.push_back(view.pdf().getObject(og));
    return out;
  };
}

// What else a reference on qpdf's model of the whole file stands for: the
// definition PDFium takes by number, where qpdf reads another.
PageCheck::Alternates by_number(Guard& g, QPDF& pdf) {
  auto resolve = number_resolver(g, pdf);
  return [resolve](QPDFObjectHandle ref) {
    std::vector<QPDFObjectHandle> out;
    QPDFObjectHandle taken = resolve(ref);
    if (taken.getObjGen() != ref.getObjGen()) out.push_back(taken);
    return out;
  };
}

// The refusal of a page the checks cannot read as PDFium reads it.
FolvaneError unreadable_page() { return FolvaneError::limit(kUnreadable); }

}  // namespace

std::shared_ptr<KeptIndex> new_kept_index() {
  return std::make_shared<KeptIndex>();
}

std::optional<bool> listed_more_than_once(
    KeptIndex& kept, std::span<const std::uint64_t> pages) {
  std::lock_guard lock(kept.mutex);
  if (!kept.pages) return std::nullopt;
  const std::vector<QPDFObjGen>& all = *kept.pages;
  std::set<QPDFObjGen> wanted;
  for (std::uint64_t p : pages)
    if (p < all.size() && all[p].getObj() != 0) wanted.insert(all[p]);
  if (wanted.empty()) return false;
  std::size_t found = 0;
  for (const QPDFObjGen& og : all) found += wanted.count(og);
  return found > wanted.size();
}

ShowingPages::ShowingPages(std::shared_ptr<KeptIndex> kept)
    : outer_(t_showing_pages), outer_kept_(std::move(t_kept)) {
  t_showing_pages = true;
  t_kept = std::move(kept);
}
ShowingPages::~ShowingPages() {
  t_showing_pages = outer_;
  t_kept = std::move(outer_kept_);
}

ReadingText::ReadingText() : outer_(t_reading_text) { t_reading_text = true; }
ReadingText::~ReadingText() { t_reading_text = outer_; }

PageUse current_use() { return t_reading_text ? PageUse::Text : PageUse::Show; }

std::shared_ptr<KeptChecks> new_kept_checks(std::span<const std::uint8_t> bytes,
                                            const char* password) {
  auto kept = std::make_shared<KeptChecks>();
  kept->bytes = bytes;
  if (password && *password) kept->password = password;
  return kept;
}

KeepingChecks::KeepingChecks(std::shared_ptr<KeptChecks> kept)
    : outer_(std::move(t_kept_checks)) {
  t_kept_checks = std::move(kept);
}
KeepingChecks::~KeepingChecks() { t_kept_checks = std::move(outer_); }

std::shared_ptr<StoredReading> StoredReading::read(
    std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());
  const auto encrypted = [](const XrefTable& t) {
    return object_syntax::dictionary_entry(t.trailer(), "Encrypt").has_value();
  };
  auto r = std::make_shared<StoredReading>();
  // Where readers part ways, PDFium's reading of the data where it has one,
  // and a rebuilding reader's.
  auto [readings, doubtful] =
      XrefTable::pdfium_readings(text, XrefTable::read(text));
  r->doubtful = doubtful;
  if (!doubtful) {
    if (!readings.front().objects_readable()) return nullptr;
  } else {
    for (const XrefTable& t : readings)
      if (encrypted(t)) return nullptr;
    std::erase_if(readings,
                  [](const XrefTable& t) { return !t.objects_readable(); });
    if (readings.empty()) return nullptr;
  }
  for (XrefTable& t : readings) {
    auto shared = std::make_shared<const XrefTable>(std::move(t));
    auto objects = std::make_unique<StoredObjects>(*shared, bytes);
    if (!r->table) {
      r->table = std::move(shared);
      r->objects = std::move(objects);
    } else {
      r->others.push_back({std::move(shared), std::move(objects)});
    }
  }
  return r;
}

std::shared_ptr<ReadAhead> read_ahead(std::span<const std::uint8_t> bytes,
                                      const char* password,
                                      std::shared_ptr<StoredReading> stored) {
  if (!t_showing_pages || bytes.empty()) return nullptr;
  auto early = std::make_shared<ReadAhead>();
  std::optional<std::string> pw;
  if (password && *password) pw = password;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  try {
    // With the stored objects, qpdf reads only what each page reaches.
    if (!stored)
      early->result = std::async(std::launch::async, [data, size, pw] {
        auto pdf = read(data, size, pw ? pw->c_str() : nullptr);
        // The root of the page tree (on a flat tree of 20,000 pages an array
        // of 20,000 references) is read by every page's check.
        (void)pdf->getRoot().getKey("/Pages").isDictionary();
        return pdf;
      });
    // Finding a page far into a large tree reads every page dictionary
    // before it; the index reads them once, meanwhile.
    std::promise<std::vector<QPDFObjGen>> promise;
    early->index = promise.get_future();
    std::shared_ptr<KeptIndex> kept = t_kept;
    std::optional<std::vector<QPDFObjGen>> known;
    if (kept) {
      std::lock_guard lock(kept->mutex);
      known = kept->pages;
    }
    if (known) {
      promise.set_value(std::move(*known));
    } else {
      // Built beside the first page asked for, at idle priority so that
      // it never holds that page up: it serves a far page once it is there.
      early->run = std::make_shared<IndexRun>();
      early->indexing = std::thread([data, size, pw, run = early->run,
                                     kept = std::move(kept), stored,
                                     p = std::move(promise)]() mutable {
        sched_param idle{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
        if (stored)
          index_stored(stored, {data, size}, *run, kept, p);
        else
          index_pages(data, size, pw ? pw->c_str() : nullptr, *run, kept, p);
      });
    }
  } catch (const std::system_error&) {
    // What was started is waited for when `early` goes; the checks read
    // the rest themselves.
  }
  return early;
}

std::optional<QPDF*> model_read_ahead(ReadAhead& early) {
  if (!early.taken && !early.taken_failed) {
    if (!early.result.valid()) return std::nullopt;
    try {
      early.taken = early.result.get();
    } catch (const std::exception&) {
      early.taken_failed = true;
    }
  }
  return early.taken.get();
}

void attach(FPDF_DOCUMENT doc, std::span<const std::uint8_t> bytes,
            const char* password, std::shared_ptr<ReadAhead> early,
            std::shared_ptr<StoredReading> stored) {
  if (!doc) return;
  attach(doc, prepare(bytes, password, std::move(early), std::move(stored)));
}

void attach(FPDF_DOCUMENT doc, std::shared_ptr<Guard> prepared) {
  if (!doc || !prepared) return;
  // Checks made for exactly the bytes a KeepingChecks scope names are kept
  // there for the next load of them.
  const std::shared_ptr<KeptChecks> kept = t_kept_checks;
  std::lock_guard lock(g_mutex);
  if (kept && kept->bytes.data() == prepared->data &&
      kept->bytes.size() == prepared->size &&
      kept->password == prepared->password && kept->guard != prepared)
    kept->guard = prepared;
  g_guards[doc] = std::move(prepared);
}

void detach(FPDF_DOCUMENT doc) {
  std::shared_ptr<Guard> gone;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_guards.find(doc);
    if (it == g_guards.end()) return;
    gone = std::move(it->second);
    g_guards.erase(it);
  }
}

void pages_changed(FPDF_DOCUMENT doc) {
  std::shared_ptr<Guard> left;
  std::lock_guard lock(g_mutex);
  auto it = g_guards.find(doc);
  if (it == g_guards.end()) return;
  // Checks other documents loaded from the same bytes share stay theirs:
  // this document alone goes unchecked from now on.
  auto own = std::make_shared<Guard>();
  own->renumbered = true;
  left = std::exchange(it->second, std::move(own));
}

namespace {

// The verdict kept for page `index` used as `use`, if any.
const std::string* verdict_of(const Guard& g, int index, PageUse use) {
  if (auto it = g.pages.find(index); it != g.pages.end()) {
    if (use == PageUse::Show || it->second.empty()) return &it->second;
  }
  if (use == PageUse::Text)
    if (auto it = g.text_pages.find(index); it != g.text_pages.end())
      return &it->second;
  return nullptr;
}

}  // namespace

bool pending(FPDF_DOCUMENT doc, int index, PageUse use) {
  if (index < 0) return false;
  std::lock_guard lock(g_mutex);
  auto it = g_guards.find(doc);
  if (it == g_guards.end()) return false;
  const Guard& g = *it->second;
  return !g.renumbered && !g.unreadable && !verdict_of(g, index, use);
}

namespace {

// Whether the page still needs a check for `use` (false after throwing
// the verdict kept for it, if that is a refusal). Under g_mutex.
bool needs_check(const Guard& g, int index, PageUse use) {
  if (g.renumbered) return false;
  if (const std::string* done = verdict_of(g, index, use)) {
    if (!done->empty()) throw FolvaneError::limit(*done);
    return false;
  }
  return true;
}

// The guard of `doc` while the page still needs a check for `use`; null
// (after throwing the verdict kept for it, if that is a refusal) when it
// does not. Takes g_mutex for the look.
std::shared_ptr<Guard> needing_check(FPDF_DOCUMENT doc, int index,
                                     PageUse use) {
  std::lock_guard lock(g_mutex);
  auto it = g_guards.find(doc);
  if (it == g_guards.end()) return nullptr;
  return needs_check(*it->second, index, use) ? it->second : nullptr;
}

bool still_needs_check(const Guard& g, int index, PageUse use) {
  std::lock_guard lock(g_mutex);
  return needs_check(g, index, use);
}

// The work of `g` for a check; one running ahead of the loads waits until
// no load waits for a check of its own.
std::unique_lock<std::mutex> take_work(Guard& g, bool ahead) {
  if (ahead) {
    {
      std::unique_lock lock(g.waiting_mutex);
      g.none_waiting.wait(lock, [&g] { return g.waiting == 0; });
    }
    return std::unique_lock(g.work);
  }
  {
    std::lock_guard lock(g.waiting_mutex);
    ++g.waiting;
  }
  std::unique_lock work(g.work);
  {
    std::lock_guard lock(g.waiting_mutex);
    --g.waiting;
  }
  g.none_waiting.notify_all();
  return work;
}

// Whether the check of one more page read for its text goes over to the
// object model of the whole file, read once for the rest of the pages.
// Not for a version whose steps keep a model of it (kept_versions.h): that
// one is lent to one step at a time, and the checks run ahead beside other
// steps, so it cannot serve them; a second model of the same bytes, held as
// long as the document is loaded, would double what the version's reading
// holds. Those checks keep reading only what each page newly reaches.
bool reads_whole_for_text(Guard& g) {
  if (g.pdf) return true;
  if (++g.text_checks <= kTextChecksAlone) return false;
  if (!g.version_kept)
    g.version_kept = kept_versions::is_kept({g.data, g.size});
  return !*g.version_kept;
}

// Judges page `index` for `use` on `g` and keeps the verdict; throws it
// when it is a refusal.
void judge_page(Guard& g, int index, PageUse use, bool ahead) {
  const auto work = take_work(g, ahead);
  // Judged meanwhile by a check that held the work first.
  if (!still_needs_check(g, index, use)) return;
  std::string verdict;
  try {
    bool judged = false;
    const bool unsure = doubtful(g);
    // A document readers part ways on is never read the object model's way,
    // which reads what qpdf reads.
    const bool whole_read =
        !unsure && use == PageUse::Text && reads_whole_for_text(g);
    std::optional<std::vector<QPDFObjGen>> found;
    if (!whole_read) found = stored_page(g, index);
    if (found) {
      judged = true;
      // A page the tree does not hold, or a kid that is no dictionary:
      // PDFium loads nothing to judge.
      std::vector<QPDFObjGen> pages;
      for (const QPDFObjGen& og : *found)
        if (og.getObj() != 0) pages.push_back(og);
      if (!pages.empty()) {
        const std::set<QPDFObjGen>* known =
            use == PageUse::Show ? &g.clean : &g.clean_text;
        if (PartialRead* view = page_view(g, index, pages, known)) {
          try {
            for (const QPDFObjGen& og : pages)
              PageCheck(g, use, as_read(), alternates_of(*view))
                  .page(view->pdf(), view->pdf().getObject(og));
          } catch (const FolvaneError&) {
            throw;
          } catch (const std::exception&) {
            // qpdf could not read what the stored text holds without
            // repairing it: the object model's way decides.
            judged = false;
          }
        } else {
          judged = false;
        }
      }
    }
    if (!judged) {
      if (unsure) throw unreadable_page();
      QPDF* pdf = open(g);
      if (!pdf) throw unreadable_page();
      // Found by number where the stored objects tell, as PDFium finds it.
      QPDFObjectHandle page;
      if (!found) found = stored_page(g, index);
      if (found && found->size() == 1)
        page = found->front().getObj() == 0 ? QPDFObjectHandle::newNull()
                                            : pdf->getObject(found->front());
      else if (found && found->empty())
        page = QPDFObjectHandle::newNull();
      else
        page = find_page(g, *pdf, static_cast<std::size_t>(index));
      if (page.isInitialized() && g.finder->read(page).isDictionary())
        PageCheck(g, use, finder_read(g), by_number(g, *pdf)).page(*pdf, page);
    }
  } catch (const FolvaneError& e) {
    verdict = limits::on_page(static_cast<std::size_t>(index), e).display();
  } catch (const PageTreeUnsure&) {
    // Which object PDFium loads as this page is not known for certain:
    // judging another page would let this one through unchecked.
    verdict = limits::on_page(static_cast<std::size_t>(index),
                              FolvaneError::limit(kDamagedTree))
                  .display();
  } catch (const std::exception&) {
    // What cannot be read is not handed to PDFium unjudged.
    verdict =
        limits::on_page(static_cast<std::size_t>(index), unreadable_page())
            .display();
  }
  {
    std::lock_guard lock(g_mutex);
    (use == PageUse::Show ? g.pages : g.text_pages).emplace(index, verdict);
  }
  if (!verdict.empty()) throw FolvaneError::limit(verdict);
}

void check_page(FPDF_DOCUMENT doc, int index, PageUse use, bool ahead) {
  if (index < 0) return;
  std::shared_ptr<Guard> held = needing_check(doc, index, use);
  if (!held) return;
  judge_page(*held, index, use, ahead);
}

}  // namespace

std::shared_ptr<Guard> prepare(std::span<const std::uint8_t> bytes,
                               const char* password,
                               std::shared_ptr<ReadAhead> early,
                               std::shared_ptr<StoredReading> stored) {
  std::optional<std::string> pw;
  if (password && *password) pw = password;
  // Checks kept for exactly these bytes (not a copy PDFium was given in
  // their place) and this password are taken over; a reading started
  // ahead for them is then not needed.
  const std::shared_ptr<KeptChecks> kept = t_kept_checks;
  const bool same = kept && kept->bytes.data() == bytes.data() &&
                    kept->bytes.size() == bytes.size() && kept->password == pw;
  {
    std::lock_guard lock(g_mutex);
    if (same && kept->guard && !kept->guard->renumbered)
      return kept->guard;  // `early` ends its reading as it goes
  }
  const bool showing = early != nullptr;
  auto g = std::make_shared<Guard>();
  g->early = std::move(early);
  g->data = bytes.data();
  g->size = bytes.size();
  g->password = std::move(pw);
  g->stored = std::move(stored);
  // PDFium's load of a large document takes longer than this check, which
  // otherwise comes after it, before the first page can be drawn. Only from
  // the bytes' own objects: the object model's way reads the whole file.
  if (showing && g->stored) {
    try {
      g->first_check = std::jthread([raw = g.get()](std::stop_token stop) {
        if (stop.stop_requested()) return;
        try {
          judge_page(*raw, 0, PageUse::Show, true);
        } catch (const std::exception&) {
          // Kept as the page's verdict: its load refuses it.
        }
      });
    } catch (const std::system_error&) {
      // The page's load checks it.
    }
  }
  return g;
}

void check(FPDF_DOCUMENT doc, int index, PageUse use) {
  check_page(doc, index, use, false);
}

CheckingAhead::CheckingAhead(FPDF_DOCUMENT doc, int first, int end, PageUse use)
    : CheckingAhead(
          doc,
          [first, end] {
            std::vector<int> pages;
            for (int i = first; i < end; ++i) pages.push_back(i);
            return pages;
          }(),
          use) {}

CheckingAhead::CheckingAhead(FPDF_DOCUMENT doc, std::vector<int> pages,
                             PageUse use) {
  if (!doc || pages.empty()) return;
  try {
    thread_ = std::thread([this, doc, pages = std::move(pages), use] {
      for (int i : pages) {
        if (stop_) break;
        try {
          check_page(doc, i, use, true);
        } catch (const std::exception&) {
          // Kept as the page's verdict: its load refuses it.
        }
      }
    });
  } catch (const std::system_error&) {
    // Each load checks its page itself.
  }
}

CheckingAhead::~CheckingAhead() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::uint64_t layer_looks_at_work() { return g_layer_looks_at_work; }
std::uint64_t inherited_resource_looks() { return g_inherited_looks; }

std::shared_ptr<const optional_content::PageLayers> hidden_layers(
    FPDF_DOCUMENT doc, int index) {
  if (index < 0) return nullptr;
  std::shared_ptr<Guard> held;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_guards.find(doc);
    if (it == g_guards.end()) return nullptr;
    held = it->second;
  }
  Guard& g = *held;
  // A document without layers hides nothing on any page: known from the
  // first page looked at, without reading what each page reaches.
  if (g.without_layers) return nullptr;
  g_layer_looks_at_work.fetch_add(1, std::memory_order_relaxed);
  const auto work = take_work(g, false);
  if (g.renumbered) return nullptr;
  if (auto done = g.hidden_layers.find(index); done != g.hidden_layers.end())
    return done->second;
  if (g.layers && !*g.layers) return nullptr;
  std::shared_ptr<const optional_content::PageLayers> hidden;
  try {
    // The page as a partial reading holds it, where the stored objects
    // tell; else the whole file on qpdf's model.
    QPDF* pdf = nullptr;
    QPDFObjectHandle page;
    std::optional<std::vector<QPDFObjGen>> found =
        g.pdf ? std::nullopt : stored_page(g, index);
    PartialRead* view = nullptr;
    if (found && (found->empty() || found->front().getObj() == 0)) {
      // No page there: nothing is hidden.
      g.hidden_layers.emplace(index, nullptr);
      return nullptr;
    }
    // Whether the document has layers at all is read from any reading of
    // it (the check's of this page, most often); what they hide on the
    // page, from one that holds all the page reaches. Layers are told from
    // the page the data names.
    if (found) {
      found->resize(1);
      view = g.view && g.view_page == index
                 ? g.view.get()
                 : page_view(g, index, *found, nullptr);
      if (view && !g.layers)
        g.layers = optional_content::Configuration::read(view->pdf());
      if (view && *g.layers) view = page_view(g, index, *found, nullptr);
    }
    if (view) {
      pdf = &view->pdf();
      page = pdf->getObject(found->front());
    } else {
      pdf = open(g);
      if (!pdf) return nullptr;
    }
    if (!g.layers) g.layers = optional_content::Configuration::read(*pdf);
    if (*g.layers) {
      if (!view) page = find_page(g, *pdf, static_cast<std::size_t>(index));
      if (page.isDictionary())
        if (auto layers = optional_content::page_layers(**g.layers, page))
          hidden = std::make_shared<const optional_content::PageLayers>(
              std::move(*layers));
    }
  } catch (const std::exception&) {
    // What qpdf cannot read hides nothing that could be told.
    if (!g.layers) g.layers.emplace();
  }
  if (g.layers && !*g.layers) g.without_layers = true;
  g.hidden_layers.emplace(index, hidden);
  return hidden;
}

}  // namespace folvane::page_guard
