// Memory the process has freed, handed back to the system.
#pragma once

#include <memory>

namespace folvane {

// The allocator keeps what was freed for reuse, and memory freed by a
// worker thread stays in that thread's arena: after a pass over a large
// document the process would stay as large as at its peak, and the next
// pass would grow beside it. Whole-document operations call this between
// their passes, the application after a document closes.
void release_free_memory();

// Destroys `held` on a thread of its own, after whatever was handed over
// before it: a command whose result is made need not wait while a large
// object model (qpdf's of a merge) is freed object by object, which takes
// about a tenth of building it. What the process still holds when it ends
// is not freed (the system takes the memory back). Never throws: without
// the thread, `held` is destroyed here.
void release_later(std::shared_ptr<void> held) noexcept;

}  // namespace folvane
