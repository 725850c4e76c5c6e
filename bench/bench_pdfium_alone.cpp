// What PDFium alone needs to show a page, as a floor beside
// bench_real_documents open_page: a fresh process opens the library, loads
// FILE (mapped, not copied), and draws page PAGE (counted from 1, "last" for
// the last page) 800 pixels wide on white with its annotations, as the
// program draws it. Nothing else runs: no page checks, no form environment,
// no image encoding, no command layer; the process loads no library but
// PDFium and what PDFium itself needs. PDFium works on a thread whose heap
// asks for huge pages, as on the program's command thread.
//
//   bench_pdfium_alone FILE PAGE
//
// Prints "pdfium_alone TOTAL load LOAD page PAGE draw DRAW" in
// milliseconds (TOTAL from before opening the library). A row of
// bench/real_documents.sh where this floor is itself over the goal is bound
// by PDFium's own work.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/pdfium/types.h"
#include "folvane/base/thread_heap.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The file mapped read-only for the length of the process.
struct Mapped {
  const void* data = nullptr;
  std::size_t size = 0;
  explicit Mapped(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    data = p;
    size = static_cast<std::size_t>(st.st_size);
  }
  ~Mapped() {
    if (data) ::munmap(const_cast<void*>(data), size);
  }
};

// The few entry points used, bound by name.
struct Pdfium {
  void (*FPDF_InitLibrary)();
  FPDF_DOCUMENT (*FPDF_LoadMemDocument64)(const void*, size_t, FPDF_BYTESTRING);
  int (*FPDF_GetPageCount)(FPDF_DOCUMENT);
  FPDF_PAGE (*FPDF_LoadPage)(FPDF_DOCUMENT, int);
  float (*FPDF_GetPageWidthF)(FPDF_PAGE);
  float (*FPDF_GetPageHeightF)(FPDF_PAGE);
  FPDF_BITMAP (*FPDFBitmap_CreateEx)(int, int, int, void*, int);
  FPDF_BOOL (*FPDFBitmap_FillRect)(FPDF_BITMAP, int, int, int, int, FPDF_DWORD);
  void (*FPDF_RenderPageBitmap)(FPDF_BITMAP, FPDF_PAGE, int, int, int, int, int,
                                int);

  // False with the loader's message in `error` when a name is missing.
  bool bind(void* lib, std::string& error) {
    bool ok = true;
    const auto one = [&](auto& fn, const char* name) {
      void* p = ::dlsym(lib, name);
      if (!p) ok = false, error = name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    one(FPDF_InitLibrary, "FPDF_InitLibrary");
    one(FPDF_LoadMemDocument64, "FPDF_LoadMemDocument64");
    one(FPDF_GetPageCount, "FPDF_GetPageCount");
    one(FPDF_LoadPage, "FPDF_LoadPage");
    one(FPDF_GetPageWidthF, "FPDF_GetPageWidthF");
    one(FPDF_GetPageHeightF, "FPDF_GetPageHeightF");
    one(FPDFBitmap_CreateEx, "FPDFBitmap_CreateEx");
    one(FPDFBitmap_FillRect, "FPDFBitmap_FillRect");
    one(FPDF_RenderPageBitmap, "FPDF_RenderPageBitmap");
    return ok;
  }
};

// Shows the page; the process's exit code.
int show(char** argv) {
  const auto start = Clock::now();
  void* lib = ::dlopen(FOLVANE_PDFIUM_DIR "/libpdfium.so", RTLD_NOW);
  Pdfium a{};
  std::string error = lib ? "" : ::dlerror();
  if (!lib || !a.bind(lib, error)) {
    std::fprintf(stderr, "PDFium: %s\n", error.c_str());
    return 1;
  }
  a.FPDF_InitLibrary();
  const Mapped file(argv[1]);
  if (!file.data) {
    std::fprintf(stderr, "%s: nicht lesbar\n", argv[1]);
    return 1;
  }
  FPDF_DOCUMENT doc = a.FPDF_LoadMemDocument64(file.data, file.size, "");
  if (!doc) {
    std::fprintf(stderr, "%s: PDFium lädt die Datei nicht\n", argv[1]);
    return 1;
  }
  const auto loaded = Clock::now();
  const std::string which = argv[2];
  const int index =
      which == "last" ? a.FPDF_GetPageCount(doc) - 1 : std::stoi(which) - 1;
  FPDF_PAGE page = a.FPDF_LoadPage(doc, index);
  if (!page) {
    std::fprintf(stderr, "Seite %s nicht ladbar\n", argv[2]);
    return 1;
  }
  const auto found = Clock::now();
  const float pw = a.FPDF_GetPageWidthF(page);
  const float ph = a.FPDF_GetPageHeightF(page);
  const int w = 800;
  const int h = static_cast<int>(std::round(ph * static_cast<float>(w) / pw));
  const int stride = (w * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) *
                                   static_cast<std::size_t>(h));
  FPDF_BITMAP bitmap = a.FPDFBitmap_CreateEx(w, h, folvane::pdfium::kBitmapBGR,
                                             pixels.data(), stride);
  a.FPDFBitmap_FillRect(bitmap, 0, 0, w, h, 0xFFFFFFFFul);
  a.FPDF_RenderPageBitmap(bitmap, page, 0, 0, w, h, 0,
                          folvane::pdfium::kRenderAnnot);
  const auto drawn = Clock::now();
  std::printf("pdfium_alone %.1f load %.1f page %.1f draw %.1f\n",
              ms_between(start, drawn), ms_between(start, loaded),
              ms_between(loaded, found), ms_between(found, drawn));
  // The process ends as the program's does: the document is left to exit.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE PAGE\n", argv[0]);
    return 2;
  }
  // On a thread whose heap asks for huge pages, as the program's command
  // thread does: the floor takes PDFium's work on the same heap.
  int result = 1;
  std::thread([&] {
    folvane::thread_heap::prefer_huge_pages();
    result = show(argv);
  }).join();
  return result;
}
