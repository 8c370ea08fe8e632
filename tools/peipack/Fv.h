// FFS2 firmware volumes: header, block map and files, erase polarity 1.
#pragma once
#include <cstdint>
#include <vector>

#include "tools/peipack/Bytes.h"

namespace peipack {

// The volume header with one block-map entry and its terminator; the first file follows it.
inline constexpr uint32_t kFvHeaderSize = 0x48;

struct Volume {
  Bytes image;
  std::vector<uint32_t> file_offsets;
};

// The files in the order given, each at the next 8-byte boundary (gaps and free space 0xFF), the
// size rounded up to whole blocks. The volume lies at `base`: every TE section in a file must be
// rebased to execute in place where it lands, and every file's data alignment must hold there.
// Throws Error otherwise, or for a file whose header does not describe it.
Volume BuildVolume(const std::vector<Bytes>& files, uint32_t base, uint32_t block_size);

}  // namespace peipack
