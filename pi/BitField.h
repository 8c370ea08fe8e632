// A field of a flag word or register: its low bit and width. Get/Set read-modify-write the
// field and keep every other bit, so no C bit-field (whose layout the compiler picks) is needed.
// A word of 32 bits or fewer is worked in 32-bit arithmetic (one register on IA-32).
#pragma once
#include "pi/PiTypes.h"

template <unsigned kBytes>
struct BitFieldWord {
  using Type = UINT32;
};
template <>
struct BitFieldWord<8> {
  using Type = UINT64;
};

struct BitField {
  UINT8 Low;
  UINT8 Width;

  constexpr UINT64 Mask() const { return MaskIn<UINT64>(); }
  // Inlined: with the descriptor a constant, a field access is a few instructions on immediates.
  template <typename T>
  [[gnu::always_inline]] constexpr T Get(T word) const {
    using W = typename BitFieldWord<sizeof(T)>::Type;
    return static_cast<T>((static_cast<W>(word) & MaskIn<W>()) >> Low);
  }
  // Bits of `value` beyond the field's width are dropped.
  template <typename T>
  [[gnu::always_inline]] constexpr T Set(T word, UINT64 value) const {
    using W = typename BitFieldWord<sizeof(T)>::Type;
    const W w = static_cast<W>(word);
    return static_cast<T>((w & ~MaskIn<W>()) | ((static_cast<W>(value) << Low) & MaskIn<W>()));
  }
  // Updates the field in place. The word may lie at any byte (a member of a packed record, a
  // block another module placed), so it is copied in and out rather than dereferenced.
  template <typename T>
  [[gnu::always_inline]] void Store(T* word, UINT64 value) const {
    T w;
    __builtin_memcpy(&w, word, sizeof(T));
    w = Set(w, value);
    __builtin_memcpy(word, &w, sizeof(T));
  }

 private:
  // The field's bits within a word of type W (none when the field lies beyond it).
  template <typename W>
  [[gnu::always_inline]] constexpr W MaskIn() const {
    constexpr unsigned kBits = 8 * sizeof(W);
    if (Low >= kBits) return 0;
    const W ones = Width >= kBits ? static_cast<W>(~W{0}) : static_cast<W>((W{1} << Width) - 1);
    return static_cast<W>(ones << Low);
  }
};

static_assert(BitField{13, 2}.Set(0u, 1) == 0x2000u);
static_assert(BitField{13, 2}.Get(0x6000u) == 3u);
static_assert(BitField{0, 32}.Set(0u, 0xFFFFFFFFu) == 0xFFFFFFFFu);
static_assert(BitField{21, 8}.Set(0xFFFFFFFFu, 0x1234500ull) == 0xE01FFFFFu);
static_assert(BitField{40, 8}.Get(0x0000AB0000000000ull) == 0xABu);
static_assert(BitField{4, 4}.Set(UINT8{0xFF}, 0x100) == 0x0F);
