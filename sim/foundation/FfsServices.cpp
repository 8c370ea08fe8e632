/*
 * Answers volume, file and section lookups from the module by walking the images held in flash.
 * Volume handles go out as physical bases, while file handles and section pointers go out as the
 * address at which the module sees those bytes. Incoming file handles are therefore turned into
 * host pointers first, their volume is found, and an FvReader bounded to that volume does the
 * parsing. Results are translated back before they are stored. The one state kept between calls is
 * the cursor of the last file found.
 */
#include "sim/foundation/FfsServices.h"

#include <cstdio>
#include <string>

#include "sim/base/Address.h"
#include "sim/foundation/FvImage.h"
#include "sim/foundation/Guid.h"

namespace sim {

// The instance is an index into the volume list, so a caller counts up from 0 until EFI_NOT_FOUND;
// with two volumes, instance 2 ends the walk.
EFI_STATUS FfsServices::FfsFindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  if (volume == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<FlashVolume>& volumes = flash_.volumes();
  if (instance >= volumes.size()) {
    log_.Log("FfsFindNextVolume", std::to_string(instance), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  *volume =
      reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(volumes[instance].physical_base));
  log_.Log("FfsFindNextVolume", std::to_string(instance), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS FfsServices::FfsFindNextFile(UINT8 type, EFI_PEI_FV_HANDLE volume,
                                        EFI_PEI_FILE_HANDLE* file) {
  char detail[48];
  // PhysicalAddress turns either form of the handle into the same number, so the logged text does
  // not depend on how the engine passes it.
  std::snprintf(detail, sizeof(detail), "type 0x%02X volume 0x%08X", type,
                flash_.PhysicalAddress(volume));
  const FlashVolume* v = flash_.VolumeOfHandle(volume);
  if (file == nullptr || v == nullptr) {
    log_.Log("FfsFindNextFile", detail, EFI_NOT_FOUND);
    return file == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  FvReader reader(v->host, v->size);
  // A handle that is not a file of this volume finds nothing rather than restarting the search.
  const auto* previous = static_cast<const EFI_FFS_FILE_HEADER*>(flash_.GuestToHost(Addr(*file)));
  // The cursor spares a walk when the caller passes back the file it just got. The type is not
  // part of the match, since the resume offset is a position in the volume, so a caller may change
  // type midway. A replaced volume has new host bytes and no longer matches.
  size_t resume = 0;
  const EFI_FFS_FILE_HEADER* next =
      previous != nullptr && previous == last_file_.file && v->host == last_file_.volume
          ? reader.FindNextFileFrom(type, last_file_.resume, &resume)
          : reader.FindNextFile(type, previous, &resume);
  if (next == nullptr) {
    log_.Log("FfsFindNextFile", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  // Stored only on success, so a search that ran out leaves the cursor on the last file found.
  last_file_ = FileCursor{v->host, next, resume};
  *file = flash_.GuestPointer(next);
  log_.Log("FfsFindNextFile", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS FfsServices::FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                       EFI_PEI_FILE_HANDLE* file) {
  if (name == nullptr || volume == nullptr || file == nullptr) {
    log_.Log("FindFileByName", "null", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  for (const FlashVolume& v : flash_.volumes()) {
    // A null *volume searches the volumes in list order and the first match wins; otherwise only a
    // volume at that physical base is searched. Both outputs stay untouched when nothing is found.
    if (*volume != nullptr && Addr(*volume) != v.physical_base) continue;
    FvReader reader(v.host, v.size);
    if (const EFI_FFS_FILE_HEADER* found = reader.FindFileByName(*name)) {
      *volume = reinterpret_cast<EFI_PEI_FV_HANDLE>(static_cast<uintptr_t>(v.physical_base));
      *file = flash_.GuestPointer(found);
      log_.Log("FindFileByName", GuidToString(*name), EFI_SUCCESS);
      return EFI_SUCCESS;
    }
  }
  log_.Log("FindFileByName", GuidToString(*name), EFI_NOT_FOUND);
  return EFI_NOT_FOUND;
}

EFI_STATUS FfsServices::GetFileInfo(EFI_PEI_FILE_HANDLE guest_file, EFI_FV_FILE_INFO* info) {
  const void* file = flash_.GuestToHost(Addr(guest_file));
  // A null or foreign file handle lies in no volume and is refused here, before the reader touches
  // it.
  const FlashVolume* v = flash_.VolumeOfHost(file);
  if (v == nullptr || info == nullptr) {
    log_.Log("GetFileInfo", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  FvReader reader(v->host, v->size);
  const bool ok = reader.GetFileInfo(static_cast<const EFI_FFS_FILE_HEADER*>(file), info);
  // The reader fills in a host pointer; the module needs the address it can read, which differs
  // when flash is mapped at physical addresses.
  if (ok) info->Buffer = flash_.GuestPointer(info->Buffer);
  log_.Log("GetFileInfo", "", ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  return ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS FfsServices::FindSectionByType(UINT8 type, EFI_PEI_FILE_HANDLE guest_file, void** data) {
  const void* file = flash_.GuestToHost(Addr(guest_file));
  char detail[16];
  std::snprintf(detail, sizeof(detail), "type 0x%02X", type);
  const FlashVolume* v = flash_.VolumeOfHost(file);
  if (v == nullptr || data == nullptr) {
    log_.Log("FindSectionByType", detail, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  FvReader reader(v->host, v->size);
  const uint8_t* section = reader.FindSection(static_cast<const EFI_FFS_FILE_HEADER*>(file), type);
  // A valid file without such a section gives EFI_NOT_FOUND, distinct from the
  // EFI_INVALID_PARAMETER of a bad handle, and leaves *data as it was.
  if (section == nullptr) {
    log_.Log("FindSectionByType", detail, EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  *data = flash_.GuestPointer(section);
  log_.Log("FindSectionByType", detail, EFI_SUCCESS);
  return EFI_SUCCESS;
}

}  // namespace sim
