// The TE form of a PE32 image: its headers up to the section headers replaced by a 40-byte TE
// header, rebased to execute in place at a given address.
#pragma once
#include <cstdint>

#include "tools/peipack/Bytes.h"
#include "tools/peipack/Pe32.h"

namespace peipack {

// The TE image whose TE header lies at `te_address`: ImageBase = te_address - StrippedSize + 40,
// every HIGHLOW field moved by ImageBase minus the PE's image base. The relocation table stays in
// the image (and in the TE header's directory), so a Foundation that copies the image to RAM can
// relocate it again. Throws Error when the image would not fit below 4 GiB there.
Bytes MakeTe(const PeImage& pe, uint32_t te_address);

// The image base a TE image at `te_address` gets.
uint64_t TeImageBase(const PeImage& pe, uint32_t te_address);

}  // namespace peipack
