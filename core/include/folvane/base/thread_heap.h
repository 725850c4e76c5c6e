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
//
// An arena that outgrows its 64 MiB gets further heaps of the same size,
// each again made writable a page at a time, with a system call for each
// step: merging a 1,221-page manual with itself (800 MB on qpdf's object
// model) made 167,000 such calls and faulted 188,000 pages, a third of its
// time.
#pragma once

namespace folvane::thread_heap {

// Makes the calling thread's arena writable whole and asks the kernel to
// back it with huge pages; while a `Work` lives, the heaps the arena adds
// later are made so as well. Threads that work on documents call it before
// their work. The reservation stays untouched until it is used, so the
// process grows by what it writes, as before.
//
// Advice only: where the thread's heap is no such arena (the main thread's
// heap, another allocator) nothing changes, and where the kernel has no
// huge page to give it uses small ones.
void prefer_huge_pages();

// While one lives, on any thread, a watcher looks every few milliseconds at
// how much the process holds; where it grew, the heaps added to the arenas
// of `prefer_huge_pages` are made writable whole and asked to be backed by
// huge pages. The dispatcher holds one around each command. Without any,
// the watcher sleeps.
class Work {
 public:
  Work();
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
};

// One look of the watcher, on the calling thread, at once (tests, which wait
// for no watcher).
void look_now();

}  // namespace folvane::thread_heap
