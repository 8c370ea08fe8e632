// SHA-256 (FIPS 180-4) over a caller-owned context: initialise, feed any number of byte runs,
// finalise into a 32-byte digest.
#pragma once
#include "pi/PiTypes.h"

inline constexpr UINT32 kSha256DigestSize = 32;
inline constexpr UINT32 kSha256BlockSize = 64;

struct Sha256Context {
  UINT32 State[8];
  UINT64 MessageBytes;  // bytes hashed so far
  UINT8 Block[kSha256BlockSize];
  UINT32 BlockBytes;  // bytes waiting in Block
};

void Sha256Init(Sha256Context* context);
void Sha256Update(Sha256Context* context, const void* data, UINTN length);
// Pads, processes the last block(s) and stores the digest; the context must be initialised
// again before further use.
void Sha256Final(Sha256Context* context, UINT8 digest[kSha256DigestSize]);
