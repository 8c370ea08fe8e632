// Writes the seed corpus of every harness: fuzz_seeds OUTPUT_DIR -> OUTPUT_DIR/<harness>/<seed>.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/FuzzSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_DIR\n");
    return 2;
  }
  for (const fuzz::Harness& h : fuzz::Harnesses()) {
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / h.name;
    // Emptying the harness's directory first drops seeds it no longer produces, but also deletes
    // anything else kept there, such as inputs a fuzzer added. A directory that does not exist yet
    // is not an error.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto seeds = h.seeds();
    for (const auto& [name, bytes] : seeds) {
      // The seed's name becomes the file name, so it must be unique within its harness: a repeated
      // name would overwrite the earlier seed.
      std::ofstream out(dir / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    std::printf("%-20s %zu seeds\n", h.name, seeds.size());
  }
  return 0;
}
