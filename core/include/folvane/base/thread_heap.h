// The heap a thread allocates from, backed by huge pages where the kernel
// offers them on request.
//
// On a virtual machine every 4 KB page the kernel hands out is a costly
// fault. PDFium allocates much of what it reads as it loads a document and
// walks its page tree (the cross-reference entries, the decoded object
// streams): showing the last page of a 1,221-page manual faulted 7,500
// pages, and the faults took about a third of the time. glibc gives each
// thread an arena of its own, a reservation of 64 MiB that it makes
// writable a few pages at a time as the arena grows. A huge page backs only
// an aligned 2 MiB that is writable whole, so such an arena never gets one,
// even where the process asks for them.
#pragma once

namespace folvane::thread_heap {

// Makes the calling thread's arena writable whole and asks the kernel to
// back it with huge pages. Threads that work on documents call it before
// their work. The reservation stays untouched until it is used, so the
// process grows by what it writes, as before.
//
// Advice only: where the thread's heap is no such arena (the main thread's
// heap, another allocator) nothing changes, and where the kernel has no
// huge page to give it uses small ones.
void prefer_huge_pages();

}  // namespace folvane::thread_heap
