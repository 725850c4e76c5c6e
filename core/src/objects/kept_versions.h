// What the steps of a command read of one version of a document, read once
// and shared: while a Keep of some bytes lives, every reading of exactly
// those bytes (same address, same length) takes the cross-reference data
// and qpdf's model read by the first. The holder of the Keep keeps the bytes
// alive and unchanged meanwhile, so no other bytes can lie at that address.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "folvane/base/bytes.h"
#include "objects/xref_table.h"

class QPDF;

namespace folvane {

namespace kept_versions {

struct Version;

// Registers `bytes` as a kept version for its lifetime (a Keep of the same
// bytes made while one lives shares its readings).
class Keep {
 public:
  explicit Keep(ByteView bytes);
  ~Keep();
  Keep(const Keep&) = delete;
  Keep& operator=(const Keep&) = delete;

 private:
  std::shared_ptr<Version> version_;
};

// The cross-reference data of `file` where it is a kept version: read by
// `read` at the first call and copied out at every later one. Nullopt
// where `file` is not kept (the caller reads it itself).
std::optional<std::optional<XrefTable>> kept_xref(
    std::string_view file, std::optional<XrefTable> (*read)(std::string_view));

// qpdf's model of `bytes` for a step that only reads it: the kept version's
// (read at first use, lent to one step at a time: qpdf's objects resolve
// lazily and are no more thread-safe to read than to change), or one of the
// step's own. Throws what reading throws; a model that failed to read is
// not kept.
class Model {
 public:
  explicit Model(ByteView bytes);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  QPDF& get() { return *q_; }
  QPDF* operator->() { return q_; }
  QPDF& operator*() { return *q_; }

 private:
  std::shared_ptr<Version> version_;
  std::unique_lock<std::recursive_mutex> lock_;
  std::unique_ptr<QPDF> own_;
  QPDF* q_ = nullptr;
};

// qpdf's model of `bytes` for a step that changes it: the kept version's,
// taken out of it (the next step of the version reads the bytes again), or
// a fresh reading.
std::unique_ptr<QPDF> take_model(ByteView bytes);

// Whether the page tree of `bytes` lists each page and /Pages node once
// for certain (page_occurrences), as remembered for a kept version:
// nullopt where `bytes` are not kept or that was not judged yet.
std::optional<bool> listed_once(ByteView bytes);
// Remembers that judgement while `bytes` are a kept version (else nothing).
void remember_listed_once(ByteView bytes, bool once);

// Whether `bytes` are a kept version.
bool is_kept(ByteView bytes);

// Lets the model of a kept version go (memory), keeping its other readings.
void drop_model(ByteView bytes);
// The same, handing the model over (null when none is kept): freeing a
// large model takes a while, which the caller can spend beside other work.
std::unique_ptr<QPDF> let_go_model(ByteView bytes);

}  // namespace kept_versions
}  // namespace folvane
