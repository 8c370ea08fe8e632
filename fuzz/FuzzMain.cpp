// The libFuzzer entry of one harness executable: the one harness linked into it.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& harnesses = fuzz::Harnesses();
  if (harnesses.size() != 1) {
    std::fprintf(stderr, "fuzz: expected one harness in this executable, found %zu\n",
                 harnesses.size());
    std::abort();
  }
  return harnesses.front().one(data, size);
}
