// A field of a flag word or register: its low bit and width. Get/Set read-modify-write the
// field and keep every other bit, so no C bit-field (whose layout the compiler picks) is needed.
#pragma once
#include "pi/PiTypes.h"

struct BitField {
  UINT8 Low;
  UINT8 Width;

  constexpr UINT64 Mask() const {
    return (Width >= 64 ? ~0ull : ((1ull << Width) - 1)) << Low;
  }
  template <typename T>
  constexpr T Get(T word) const {
    return static_cast<T>((static_cast<UINT64>(word) & Mask()) >> Low);
  }
  template <typename T>
  constexpr T Set(T word, UINT64 value) const {
    const UINT64 w = static_cast<UINT64>(word);
    return static_cast<T>((w & ~Mask()) | ((value << Low) & Mask()));
  }
  // Updates the field in place. The word may lie at any byte (a member of a packed record, a
  // block another module placed), so it is copied in and out rather than dereferenced.
  template <typename T>
  void Store(T* word, UINT64 value) const {
    T w;
    __builtin_memcpy(&w, word, sizeof(T));
    w = Set(w, value);
    __builtin_memcpy(word, &w, sizeof(T));
  }
};

static_assert(BitField{13, 2}.Set(0u, 1) == 0x2000u);
static_assert(BitField{13, 2}.Get(0x6000u) == 3u);
static_assert(BitField{0, 32}.Set(0u, 0xFFFFFFFFu) == 0xFFFFFFFFu);
