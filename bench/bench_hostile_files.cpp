// Writes the files whose readers part ways on what page 1 draws
// (kit/reader_disagreement.h), each with a content stream of 2 MB that
// inflates to 2 GiB where one reader takes it, written as most producers
// write (object streams, a cross-reference stream), for hostile_files.sh,
// which times what a user does with each in a fresh process.
//
//   bench_hostile_files OUT_DIR
//       writes OUT_DIR/NN.pdf for each construction and prints
//       "NN.pdf NAME" per line
#include <cstdio>
#include <filesystem>
#include <string>

#include "kit/bombs.h"
#include "kit/check.h"
#include "kit/reader_disagreement.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Aufruf: bench_hostile_files ORDNER\n");
    return 2;
  }
  namespace kit = folvane::testkit;
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::string bomb = kit::stream_object(
      kit::zlib_blanks(std::uint64_t{2} << 30), "/Filter /FlateDecode");
  const folvane::Bytes base = kit::disagreement_base("Seite eins", true);
  int n = 0;
  for (const kit::Disagreement& d : kit::disagreements()) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.pdf", ++n);
    const folvane::Bytes file = d.make(d.prepare(base, bomb), bomb);
    std::FILE* f = std::fopen((out / name).c_str(), "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size()) {
      std::fprintf(stderr, "%s: nicht geschrieben\n", name);
      return 1;
    }
    std::fclose(f);
    std::printf("%s %s\n", name, d.name.c_str());
  }
  return 0;
}
