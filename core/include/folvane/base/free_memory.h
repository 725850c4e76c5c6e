// Memory the process has freed, handed back to the system.
#pragma once

namespace folvane {

// The allocator keeps what was freed for reuse, and memory freed by a
// worker thread stays in that thread's arena: after a pass over a large
// document the process would stay as large as at its peak, and the next
// pass would grow beside it. Whole-document operations call this between
// their passes, the application after a document closes.
void release_free_memory();

}  // namespace folvane
