/*
 * Hashes a message in 64-byte blocks, keeping partial input in the context between calls.
 * Sha256Update fills Block and hands each full one to ProcessBlock, which folds it into State;
 * Sha256Final pads what is left and writes State out as the digest. Sha256Init must come first.
 * Between calls BlockBytes stays below 64, which leaves Sha256Final room for its first padding
 * byte.
 */
#include "module/core/Sha256.h"

#include "pi/BaseMem.h"

namespace {

constexpr UINT32 kRoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

constexpr UINT32 kInitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
constexpr UINT32 Rotr(UINT32 x, UINT32 n) { return (x >> n) | (x << (32 - n)); }

void ProcessBlock(UINT32 state[8], const UINT8 block[kSha256BlockSize]) {
  UINT32 w[64];
  for (UINT32 t = 0; t < 16; ++t) {
    // Message words are big-endian: bytes 61 62 63 80 load as 0x61626380 on any host.
    w[t] = (static_cast<UINT32>(block[4 * t]) << 24) |
           (static_cast<UINT32>(block[4 * t + 1]) << 16) |
           (static_cast<UINT32>(block[4 * t + 2]) << 8) | block[4 * t + 3];
  }
  // Each word needs those 2, 7, 15 and 16 places back, so the array is filled in rising order.
  for (UINT32 t = 16; t < 64; ++t) {
    const UINT32 s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const UINT32 s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
  UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (UINT32 t = 0; t < 64; ++t) {
    const UINT32 big_s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const UINT32 ch = (e & f) ^ (~e & g);
    const UINT32 t1 = h + big_s1 + ch + kRoundConstants[t] + w[t];
    const UINT32 big_s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const UINT32 maj = (a & b) ^ (a & c) ^ (b & c);
    const UINT32 t2 = big_s0 + maj;
    // The variables move down from h to a so that each is copied before it is overwritten; t1 and
    // t2 already hold what the new e and a need from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the state the block started from, modulo 2^32, which chains each block
  // to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void Sha256Init(Sha256Context* context) {
  CopyMem(context->State, kInitialState, sizeof(kInitialState));
  context->MessageBytes = 0;
  context->BlockBytes = 0;
  ZeroMem(context->Block, sizeof(context->Block));
}

void Sha256Update(Sha256Context* context, const void* data, UINTN length) {
  const auto* bytes = static_cast<const UINT8*>(data);
  context->MessageBytes += length;
  while (length > 0) {
    // With 60 bytes waiting and 10 arriving, 4 complete the block, which is processed, and the
    // other 6 wait at its start.
    UINTN take = kSha256BlockSize - context->BlockBytes;
    if (take > length) take = length;
    CopyMem(context->Block + context->BlockBytes, bytes, take);
    context->BlockBytes += take;
    bytes += take;
    length -= take;
    if (context->BlockBytes == kSha256BlockSize) {
      ProcessBlock(context->State, context->Block);
      context->BlockBytes = 0;
    }
  }
}

void Sha256Final(Sha256Context* context, UINT8 digest[kSha256DigestSize]) {
  const UINT64 message_bits = context->MessageBytes << 3;
  // A 1 bit, zeros up to 56 bytes into a block, then the message length in bits, big-endian.
  context->Block[context->BlockBytes++] = 0x80;
  // With 55 bytes waiting, the 0x80 makes 56 and the length still fits. With 56 it makes 57, so
  // this block is zero-filled and processed, and the length goes into a further one.
  if (context->BlockBytes > kSha256BlockSize - 8) {
    ZeroMem(context->Block + context->BlockBytes, kSha256BlockSize - context->BlockBytes);
    ProcessBlock(context->State, context->Block);
    context->BlockBytes = 0;
  }
  ZeroMem(context->Block + context->BlockBytes, kSha256BlockSize - 8 - context->BlockBytes);
  // The lowest byte goes last: a 3-byte message has 24 bits, so index 63 gets 0x18.
  for (UINT32 i = 0; i < 8; ++i) {
    context->Block[kSha256BlockSize - 1 - i] = static_cast<UINT8>(message_bits >> (8 * i));
  }
  ProcessBlock(context->State, context->Block);
  for (UINT32 i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<UINT8>(context->State[i] >> 24);
    digest[4 * i + 1] = static_cast<UINT8>(context->State[i] >> 16);
    digest[4 * i + 2] = static_cast<UINT8>(context->State[i] >> 8);
    digest[4 * i + 3] = static_cast<UINT8>(context->State[i]);
  }
}
