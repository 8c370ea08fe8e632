// Setup options copied into a policy record by table: each row says where an option lies in
// its image and where and how it lands in the record, four bytes of table in place of a copy's
// worth of code.
#pragma once
#include "pi/PiTypes.h"

struct OptionCopy {
  UINT16 Offset;  // of the option in the setup image
  UINT8 To;       // a value: the field's offset in the record; a member: its low bit
  UINT8 How;      // one of the kCopy values, or kMember | the member's width
};

// A value lands zero-extended or cut to its field: How holds the option's bytes (1, 2 or 4) in
// bits 2..0 and the field's in bits 5..3. A milliwatt option lands divided by 125 (1/8 W), its
// low 16 bits kept.
inline constexpr UINT8 kCopyU8 = 1 | 1 << 3;       // u8 option into a u8 field
inline constexpr UINT8 kCopyU8ToU16 = 1 | 2 << 3;  // u8 option into a u16 field
inline constexpr UINT8 kCopyU8ToU32 = 1 | 4 << 3;  // u8 option into a u32 field
inline constexpr UINT8 kCopyU16 = 2 | 2 << 3;      // u16 option into a u16 field
inline constexpr UINT8 kCopyU32 = 4 | 4 << 3;      // u32 option into a u32 field
inline constexpr UINT8 kCopyEighthW = 3 | 2 << 3;  // u32 milliwatts into a u16 field of 1/8 W
inline constexpr UINT8 kUnlessZero = 0x40;  // with a kCopy value: a zero option changes nothing
// A member of the u32 flag word at offset 0 of the record takes the option byte's low bits, as
// many as it is wide (up to 8); the word's other bits keep their values.
inline constexpr UINT8 kMember = 0x80;

// Not defined: a table row that calls one of these does not compile. A row holds the option's
// offset in 16 bits and the field's offset in 8.
void OptionOffsetPastU16();
void FieldOffsetPastU8();
void MemberWiderThanAnOptionByte();

consteval OptionCopy Value(UINT32 offset, UINT32 field, UINT8 how) {
  if (offset > 0xFFFF) OptionOffsetPastU16();
  if (field > 0xFF) FieldOffsetPastU8();
  return OptionCopy{static_cast<UINT16>(offset), static_cast<UINT8>(field), how};
}
template <typename Member>
consteval OptionCopy MemberFrom(UINT32 offset, Member member) {
  if (offset > 0xFFFF) OptionOffsetPastU16();
  if (member.Width > 8) MemberWiderThanAnOptionByte();
  return OptionCopy{static_cast<UINT16>(offset), member.Low,
                    static_cast<UINT8>(kMember | member.Width)};
}

// Applies the rows in order to `record`; the options are read from `image`.
void ApplyOptions(const OptionCopy* rows, UINT32 count, void* record, const UINT8* image);
template <UINT32 N>
void ApplyOptions(const OptionCopy (&rows)[N], void* record, const UINT8* image) {
  ApplyOptions(rows, N, record, image);
}
