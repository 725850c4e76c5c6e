// Redaction and metadata: black out areas or every occurrence of a query,
// check what is left under areas, rebuild the document from its pages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "args.h"
#include "command_error.h"
#include "command_frame.h"
#include "command_table.h"
#include "folvane/base/error.h"
#include "folvane/base/failure_text.h"
#include "folvane/base/free_memory.h"
#include "folvane/base/log.h"
#include "folvane/objects/annotation_text.h"
#include "folvane/objects/attachment_text.h"
#include "folvane/objects/outline_text.h"
#include "folvane/search/search.h"
#include "json_reply.h"
#include "protection.h"
#include "search_pattern.h"
#include "state.h"

namespace folvane::app {

// An area as an object {page, x, y, width, height} or as the array
// [page, x, y, width, height].
template <>
struct ArgTraits<RedactionArea> {
  static RedactionArea read(const Json& v) {
    if (v.is_array()) {
      if (v.size() != 5)
        throw ArgValueError{"invalid length " + std::to_string(v.size()) +
                            ", expected struct RedactionArea with 5 elements"};
      return {ArgTraits<std::uint64_t>::read(v[0]),
              ArgTraits<double>::read(v[1]), ArgTraits<double>::read(v[2]),
              ArgTraits<double>::read(v[3]), ArgTraits<double>::read(v[4])};
    }
    RecordReader r(v, "RedactionArea");
    return {r.field<std::uint64_t>("page"), r.field<double>("x"),
            r.field<double>("y"), r.field<double>("width"),
            r.field<double>("height")};
  }
};

namespace {

std::vector<RedactionRect> black(const std::vector<RedactionArea>& areas) {
  std::vector<RedactionRect> rects;
  rects.reserve(areas.size());
  for (const RedactionArea& a : areas)
    rects.push_back({a.page, a.x, a.y, a.width, a.height, 0, 0, 0});
  return rects;
}

SearchOptions redaction_search(bool regex) {
  SearchOptions o;
  o.max_results = 0;
  o.context_bytes = 0;
  o.case_sensitive = false;
  o.use_regex = regex;
  return o;
}

Json to_json(const RedactionReport& r) {
  Json j = Json::object();
  j["total_areas"] = r.total_areas;
  j["verified_clean"] = r.verified_clean;
  j["residual_text_objects"] = r.residual_text_objects;
  j["is_secure"] = r.is_secure;
  return j;
}

// The annotations whose text (contents or what their appearance draws)
// holds the query, and the number of occurrences in them. Bytes the object
// model cannot read have none that could be looked at.
struct AnnotationHits {
  std::vector<annotation_text::AnnotationText> annotations;
  std::size_t occurrences = 0;
};

// `pages`: only the annotations of these pages (all when not given).
AnnotationHits annotations_holding(
    ByteView doc, const std::string& query, const SearchOptions& options,
    const std::vector<std::uint64_t>* pages = nullptr) {
  AnnotationHits out;
  std::vector<annotation_text::AnnotationText> all;
  try {
    all =
        pages ? annotation_text::read(doc, *pages) : annotation_text::read(doc);
  } catch (const std::exception&) {
    return out;
  }
  if (all.empty()) return out;
  // Each source of an annotation's text is searched on its own; the
  // annotation counts as many occurrences as the source that shows most
  // (a note's contents and its appearance usually say the same).
  std::vector<std::string> texts;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const std::string& t : all[i].texts) {
      texts.push_back(t);
      owner.push_back(i);
    }
  std::vector<std::size_t> per_text(texts.size(), 0);
  for (const SearchHit& h : search::search_in_text(texts, query, options).hits)
    ++per_text[h.page];
  std::vector<std::size_t> per_annotation(all.size(), 0);
  for (std::size_t k = 0; k < texts.size(); ++k)
    per_annotation[owner[k]] = std::max(per_annotation[owner[k]], per_text[k]);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (per_annotation[i] > 0) {
      out.occurrences += per_annotation[i];
      out.annotations.push_back(std::move(all[i]));
    }
  return out;
}

// The document's own attachments whose name or description holds the
// query, and the number of occurrences in them (per attachment, those of
// the text that holds most: its names usually say the same).
struct AttachmentHits {
  std::vector<attachment_text::AttachmentText> attachments;
  std::size_t occurrences = 0;
};

AttachmentHits attachments_holding(ByteView doc, const std::string& query,
                                   const SearchOptions& options) {
  AttachmentHits out;
  std::vector<attachment_text::AttachmentText> all;
  try {
    all = attachment_text::read(doc);
  } catch (const std::exception&) {
    return out;
  }
  for (auto& a : all) {
    std::size_t most = 0;
    for (const std::string& t : a.texts)
      most = std::max(most,
                      search::search_in_text({t}, query, options).hits.size());
    if (most == 0) continue;
    out.occurrences += most;
    out.attachments.push_back(std::move(a));
  }
  return out;
}

// The text with every occurrence of the query taken out, as redaction takes
// it out of a page; again where taking one out joins a new one.
std::string without_query(const std::string& text, const std::string& query,
                          const SearchOptions& options) {
  std::string out = text;
  for (std::size_t round = 0; round <= text.size(); ++round) {
    const auto hits = search::search_in_text({out}, query, options).hits;
    if (hits.empty()) break;
    // Occurrences may overlap: every byte any of them covers goes.
    std::vector<bool> gone(out.size(), false);
    for (const SearchHit& h : hits)
      for (std::size_t i = h.offset; i < h.offset + h.length && i < out.size();
           ++i)
        gone[i] = true;
    std::string kept;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!gone[i]) kept += out[i];
    out = std::move(kept);
  }
  return out;
}

// The occurrences of the query in bookmark titles and destination names.
// Bytes the object model cannot read have none that could be looked at.
std::size_t outline_occurrences(ByteView doc, const std::string& query,
                                const SearchOptions& options) {
  outline_text::OutlineTexts all;
  try {
    all = outline_text::read(doc);
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t n = 0;
  for (const auto* texts : {&all.titles, &all.names})
    if (!texts->empty())
      n += search::search_in_text(*texts, query, options).hits.size();
  return n;
}

// Every occurrence of the query blacked out; the number of occurrences.
// What an annotation shows is part of its page: a note, field or stamp
// whose text holds the query is removed along with the page's own
// occurrences. So is text in layers the document hides (optional content
// that is off): search does not show it, but a layer turned on later
// would; those occurrences count too, and the log says how many there
// were. Bookmark titles lose the term, and destinations named with it are
// renamed (what leads to them follows); those occurrences count as well.
// The result is searched again before it is stored, page text, hidden
// layers and annotations, and so are titles, names and attachments once
// the term has left them (the redaction of the pages leaves them as they
// are): an occurrence that survives (characters without boxes, text the
// redaction could not reach) fails the command instead of being reported
// as redacted.
std::size_t redact_by_search(CommandContext& ctx, const std::string& query,
                             bool is_regex) {
  EditorState& state = ctx.state();
  const PdfEngine& engine = ctx.engine();
  auto doc = state.lock_document();
  ByteView stored = doc.require();
  // Judged meanwhile; the result is stored only where qpdf, which writes
  // it, read what PDFium showed.
  const std::shared_future<bool> readers_part = engine.judge_readings(stored);
  // The page texts read for searching serve when they belong to this
  // version (the undo snapshot below drops them).
  std::shared_ptr<const PageTextCache> texts;
  {
    auto cache = state.text_cache.lock();
    if (*cache && (*cache)->generation == doc.generation()) texts = *cache;
  }
  push_undo_snapshot(state, doc.held());

  // Searching and measuring the hits read the held bytes through their one
  // parsed copy, which the open document already has.
  const auto options = redaction_search(is_regex);
  // The annotations, attachments and outline are read on the object model,
  // and where they hold the term the document without it is made there
  // too: none of it needs what the search finds on the pages, and the reads
  // share nothing but the held bytes, which stay unchanged under the lock.
  struct Beside {
    AnnotationHits annotations;
    AttachmentHits attachments;
    std::size_t outline = 0;
    // The held bytes without the term in annotations, attachments and
    // outline, where any holds it.
    std::optional<Bytes> without;
    // The occurrences left in its attachments and outline, which the
    // redaction of the pages leaves as they are.
    std::size_t left = 0;
    // What the steps read of `without`, shared until its view is made.
    std::shared_ptr<const void> readings;
  };
  const auto without_term = [&](Beside& b) {
    learn_protection(stored);
    b.outline = outline_occurrences(stored, query, options);
    if (b.annotations.annotations.empty() &&
        b.attachments.attachments.empty() && b.outline == 0)
      return;
    try {
      // Each step reads what the one before wrote, the held bytes first.
      std::optional<Bytes>& without = b.without;
      const auto current = [&]() -> ByteView {
        return without ? ByteView(*without) : stored;
      };
      if (!b.annotations.annotations.empty())
        without =
            annotation_text::without(current(), b.annotations.annotations);
      if (!b.attachments.attachments.empty())
        without =
            attachment_text::without(current(), b.attachments.attachments);
      // Bookmark titles lose the term as the pages do; destinations named
      // with it are renamed, and what leads to them follows.
      if (b.outline != 0) {
        const auto clean = [&](const std::string& text) {
          return without_query(text, query, options);
        };
        without = outline_text::with_texts(current(), clean, clean);
      }
      // The steps below read the new bytes through one reading of them,
      // which their view takes over once the search is done with the held
      // bytes' view.
      b.readings = engine.share_readings(*without);
      b.left = attachments_holding(*without, query, options).occurrences +
               outline_occurrences(*without, query, options);
    } catch (const std::exception& e) {
      throw CommandError("Schwärzung fehlgeschlagen: " + failure_text(e));
    }
  };
  // None of it waits for the search, which reads only PDFium's parse: it
  // all runs beside it, one step after the other on the held bytes' model
  // (read once, lent to one step at a time).
  auto beside_read = std::async(std::launch::async, [&] {
    // A page whose forms nest deeper than the viewer draws them holds text
    // no search of it reads: such a document is refused, naming the page.
    engine.check_forms_drawn(stored);
    Beside b;
    b.annotations = annotations_holding(stored, query, options);
    b.attachments = attachments_holding(stored, query, options);
    // The readings check borrows the held bytes' model, which the outline's
    // rewrite takes out: waiting for it keeps it from reading the bytes a
    // second time.
    readers_part.wait();
    without_term(b);
    // What the rewrite read and wrote and let go goes back to the system
    // while the search still grows beside it (a thread's free memory is
    // not what another thread's allocations take first).
    release_free_memory();
    return b;
  });
  SearchResults found;
  SearchResults found_hidden;
  // Without page texts at hand, each page is read once: searched as it is
  // read, and the areas of its hits measured on the same reading.
  std::vector<RedactionRect> rects;
  const auto add_rects = [&](std::uint64_t page,
                             const std::vector<std::vector<TextRect>>& lists) {
    for (const auto& list : lists)
      for (const TextRect& r : list)
        rects.push_back({page, r.left, r.bottom, r.right - r.left,
                         r.top - r.bottom, 0, 0, 0});
  };
  {
    const auto reuse = doc.reuse_parsed();
    if (texts) {
      // A page that could not be read was kept with an empty text; it is
      // never passed over as if it had been searched.
      std::vector<std::size_t> empty;
      for (std::size_t p = 0; p < texts->page_texts.size(); ++p)
        if (texts->page_texts[p].empty()) empty.push_back(p);
      if (const auto bad = engine.first_unreadable_page(stored, empty))
        throw CommandError(
            FolvaneError::redaction(unreadable_page_text(*bad)).display());
      found = search::search_in_text(texts->page_texts, query, options);
    } else {
      // Each page's search runs beside PDFium's thread: it reads only the
      // query and adds to `found`, which nothing else touches until the
      // search is over.
      engine.find_in_all_text(
          stored,
          [&](std::size_t page, const std::string& text) {
            std::vector<TextMatch> matches;
            for (SearchHit& h :
                 search::search_in_text({text}, query, options).hits) {
              matches.push_back({h.offset, h.length});
              h.page = page;
              found.hits.push_back(std::move(h));
            }
            return matches;
          },
          [&](std::size_t page, std::vector<std::vector<TextRect>> lists) {
            add_rects(page, lists);
          });
    }
    found_hidden = search::search_in_text(
        engine.extract_text_run(stored, 0, SIZE_MAX, std::nullopt,
                                TextLayers::Hidden),
        query, options);
  }
  // The views of the bytes made below (without the term in the outline,
  // the redacted result) are the incoming version's, read once by every
  // step; whatever is not stored goes with the command.
  struct Incoming {
    const PdfEngine& engine;
    bool stored = false;
    ~Incoming() {
      if (!stored) engine.drop_incoming_parsed();
    }
  };
  // The bytes (the result among them) outlive their views.
  Beside beside = beside_read.get();
  Bytes result;
  Incoming incoming{engine};
  if (beside.without) engine.keep_incoming_view(*beside.without);
  beside.readings.reset();
  const AnnotationHits& in_annotations = beside.annotations;
  const AttachmentHits& in_attachments = beside.attachments;
  const std::size_t in_outline = beside.outline;
  if (found.hits.empty() && found_hidden.hits.empty() && !beside.without)
    return 0;
  const bool same = !beside.without;
  ByteView working = same ? stored : ByteView(*beside.without);

  // The hits per page, of the page text and of its hidden layers. Taking
  // annotations away leaves the pages' content as it was: areas measured on
  // the held bytes hold for `working`.
  struct PageHits {
    std::vector<TextMatch> shown, hidden;
  };
  std::map<std::uint64_t, PageHits> by_page;
  for (const SearchHit& h : found.hits)
    by_page[h.page].shown.push_back({h.offset, h.length});
  for (const SearchHit& h : found_hidden.hits)
    by_page[h.page].hidden.push_back({h.offset, h.length});
  {
    const auto reuse =
        same ? doc.reuse_parsed()
             : engine.reuse_parsed(working, PdfEngine::kIncomingVersion);
    for (const auto& [page, hits] : by_page)
      for (const auto& [matches, layers] :
           {std::pair{&hits.shown, TextLayers::Shown},
            std::pair{&hits.hidden, TextLayers::Hidden}}) {
        // Areas of shown hits were measured as the pages were read.
        if (matches->empty() || (layers == TextLayers::Shown && !texts))
          continue;
        add_rects(page, engine.get_text_rects_for_page_matches(
                            working, page, *matches, layers));
      }
  }

  // The protection the held bytes carry stays on the result, whatever the
  // steps before (annotation removal, the redaction) wrote.
  // The redacted pages' texts come from the redaction's own check of its
  // result, which loads those pages anyway.
  std::map<std::uint64_t, std::string> texts_after;
  // The parse the search went through every page with (PDFium's, with what
  // it read of each page, and the page checks' readings) goes before the
  // redaction's passes grow beside it; the version's view stays, and the
  // result is parsed as a version of its own, whose view the redaction
  // leaves as the incoming version's.
  engine.drop_shown_parse();
  Bytes redacted;
  if (rects.empty()) {
    redacted.assign(working.begin(), working.end());
    engine.drop_incoming_parsed();
  } else {
    redacted =
        engine.apply_redactions_secure(working, rects, &texts_after, true);
    // What the threads of the check let go goes back before the result is
    // written.
    release_free_memory();
  }
  const std::uint8_t* const redacted_at = redacted.data();
  result = keep_protection(state, stored, std::move(redacted));
  // Protection written again makes other bytes, read as a version of
  // their own.
  if (result.data() != redacted_at) engine.drop_incoming_parsed();
  // Only the redacted pages changed: the others held no occurrence before
  // and hold none now, so only these are read again (those the redaction
  // has not read already). Redaction keeps every page.
  std::vector<std::string> after(by_page.empty() ? 0
                                                 : by_page.rbegin()->first + 1);
  std::vector<std::uint64_t> unread;
  for (const auto& [page, hits] : by_page) {
    if (const auto read = texts_after.find(page); read != texts_after.end())
      after[page] = std::move(read->second);
    else
      unread.push_back(page);
  }
  if (!unread.empty()) {
    const auto reuse = engine.reuse_parsed(result, PdfEngine::kIncomingVersion);
    for (const std::uint64_t page : unread)
      for (const TextLayers layers : {TextLayers::Shown, TextLayers::Hidden})
        for (std::string& text :
             engine.extract_text_run(result, page, 1, std::nullopt, layers))
          after[page] += text + "\n";
  }
  // Annotations changed only on the redacted pages and where some were
  // taken away; the others were searched above and held no occurrence.
  // Attachments and the outline were searched again as the term left them
  // (the redaction of the pages changes neither).
  std::set<std::uint64_t> touched;
  for (const auto& [page, hits] : by_page) touched.insert(page);
  for (const auto& a : in_annotations.annotations) touched.insert(a.page);
  const std::vector<std::uint64_t> touched_pages(touched.begin(),
                                                 touched.end());
  const std::size_t left =
      search::search_in_text(after, query, options).hits.size() +
      annotations_holding(result, query, options, &touched_pages).occurrences +
      beside.left;
  if (left != 0)
    throw CommandError(
        "Schwärzung unvollständig: Der Suchbegriff ist danach noch " +
        std::to_string(left) +
        " Mal im Text enthalten; das Dokument bleibt unverändert");
  if (readers_part.get())
    throw readers_part_error("Schwärzung nicht ausgeführt");
  doc.replace(std::move(result));
  incoming.stored = true;
  if (!found_hidden.hits.empty())
    log::info(
        "folvane_desktop",
        "Schwärzung nach Suche: " + std::to_string(found_hidden.hits.size()) +
            " Vorkommen in ausgeblendeten Ebenen mit geschwärzt");
  return found.hits.size() + found_hidden.hits.size() +
         in_annotations.occurrences + in_attachments.occurrences + in_outline;
}

}  // namespace

void register_redaction_commands(CommandTable& table) {
  // Redaction keeps every page: the reply is the page count as it was (the
  // result has been loaded for its final check already, so it is not
  // loaded once more to be counted). The open document's parse serves the
  // redaction's look at its pages before they change.
  table.add_document(
      "apply_redactions", {"areas"},
      [](CommandContext& ctx, std::vector<RedactionArea> areas) {
        const auto rects = black(areas);
        EditorState& state = ctx.state();
        edit_document(state, [&](ByteView doc) {
          const auto reuse =
              ctx.engine().reuse_parsed(doc, state.document_generation());
          return write_where_readers_agree(
              ctx.engine(), doc, "Schwärzung nicht ausgeführt",
              [&] { return ctx.engine().apply_redactions_secure(doc, rects); });
        });
        return *state.page_count.lock();
      });

  table.add_document("redact_by_search", {"query", "isRegex"},
                     [](CommandContext& ctx, std::string query, bool is_regex) {
                       check_query_length(query);
                       return redact_by_search(ctx, query, is_regex);
                     });

  table.add("verify_redaction", {"areas"},
            [](CommandContext& ctx, std::vector<RedactionArea> areas) {
              return read_document(ctx.state(), [&](ByteView doc) {
                return to_json(ctx.engine().verify_redaction(doc, areas));
              });
            });

  table.add_document("strip_metadata", [](CommandContext& ctx) {
    return change_pages(ctx.state(), [&](ByteView doc) {
      return write_where_readers_agree(
          ctx.engine(), doc, "Metadaten nicht entfernt",
          [&] { return ctx.engine().strip_metadata(doc); });
    });
  });
}

}  // namespace folvane::app
