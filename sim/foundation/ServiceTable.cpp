/*
 * Adapts the function signatures of the PI interfaces to the Foundation's methods. A call from the
 * module lands in one of the static functions, which ignores the services or PPI pointer, gets the
 * Foundation from F() and forwards its arguments or answers on the spot. The row builders at the
 * end tie each function to its table slot and to its name in the guest register. A new service
 * needs both a function of the slot's exact type and a row.
 */
#include "sim/foundation/ServiceTable.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/foundation/Foundation.h"
#include "sim/hw/Context.h"

namespace sim {
namespace {

// A service called with no boot running is a bug of the simulator or a test, not the guest.
[[noreturn, gnu::cold, gnu::noinline]] void NoFoundation() {
  // Since this never returns, F() can dereference the context after its check. It stays out of
  // line so that the error path adds little to F(), which nearly every service goes through.
  std::fprintf(stderr, "peisim: PEI service called with no simulated Foundation attached\n");
  std::abort();
}

// The context is looked up on each call and not cached, so the same static functions serve
// whichever boot is active at that moment.
Foundation& F() {
  const SimContext* context = ActiveContext();
  if (context == nullptr || context->foundation() == nullptr) [[unlikely]]
    NoFoundation();
  return *context->foundation();
}

using Services = const EFI_PEI_SERVICES**;

// The `true` marks the install event as the module's own, because this entry is the one reached
// through the services table. Installs made on behalf of peers or the Foundation have to pass
// false by another route.
EFI_STATUS EFIAPI SvcInstallPpi(Services, const EFI_PEI_PPI_DESCRIPTOR* d) {
  return F().InstallPpi(d, true);
}
EFI_STATUS EFIAPI SvcReInstallPpi(Services, const EFI_PEI_PPI_DESCRIPTOR* o,
                                  const EFI_PEI_PPI_DESCRIPTOR* n) {
  return F().ReInstallPpi(o, n);
}
EFI_STATUS EFIAPI SvcLocatePpi(Services, const EFI_GUID* g, UINTN i, EFI_PEI_PPI_DESCRIPTOR** d,
                               void** p) {
  return F().LocatePpi(g, i, d, p);
}
EFI_STATUS EFIAPI SvcNotifyPpi(Services, const EFI_PEI_NOTIFY_DESCRIPTOR* d) {
  return F().NotifyPpi(d);
}
// Boot mode is a plain value of the Foundation, so the pointer check and the logging are done here
// and not in a Foundation method.
EFI_STATUS EFIAPI SvcGetBootMode(Services, UINT32* mode) {
  Foundation& f = F();
  if (mode == nullptr) {
    f.Log("GetBootMode", "", EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *mode = f.boot_mode();
  f.Log("GetBootMode", "", EFI_SUCCESS);
  return EFI_SUCCESS;
}
// Any value is accepted and stored as given; the log shows it in decimal, so mode 0x11 appears as
// 17.
EFI_STATUS EFIAPI SvcSetBootMode(Services, UINT32 mode) {
  Foundation& f = F();
  f.set_boot_mode(mode);
  f.Log("SetBootMode", std::to_string(mode), EFI_SUCCESS);
  return EFI_SUCCESS;
}
// The caller receives the address of the Foundation's own HOB list, not a copy. The const is cast
// away because the PI signature returns an untyped writable pointer.
EFI_STATUS EFIAPI SvcGetHobList(Services, void** list) {
  Foundation& f = F();
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *list = const_cast<uint8_t*>(f.hob_list());
  f.Log("GetHobList", "", EFI_SUCCESS);
  return EFI_SUCCESS;
}
// From here to the section lookup, argument checks are left to the Foundation methods; the
// wrappers pass pointers through untouched, null ones included.
EFI_STATUS EFIAPI SvcCreateHob(Services, UINT16 type, UINT16 length, void** hob) {
  return F().CreateHob(type, length, hob);
}
EFI_STATUS EFIAPI SvcFfsFindNextVolume(Services, UINTN i, EFI_PEI_FV_HANDLE* v) {
  return F().FfsFindNextVolume(i, v);
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(Services, UINT8 t, EFI_PEI_FV_HANDLE v,
                                     EFI_PEI_FILE_HANDLE* f) {
  return F().FfsFindNextFile(t, v, f);
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(Services, UINT8 t, EFI_PEI_FILE_HANDLE f, void** d) {
  return F().FfsFindSectionData(t, f, d);
}
// Refused but logged, so an attempt by the module shows in the call log. The memory range passed
// in is ignored.
EFI_STATUS EFIAPI SvcInstallPeiMemory(Services, UINT64, UINT64) {
  F().Log("InstallPeiMemory", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
// Refused in the same way; the output address is not written, so the caller must look at the
// status before using it.
EFI_STATUS EFIAPI SvcAllocatePages(Services, UINT32, UINTN, UINT64*) {
  F().Log("AllocatePages", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SvcAllocatePool(Services, UINTN size, void** buffer) {
  return F().AllocatePool(size, buffer);
}
// Row requires the slot type to equal the function type, so this one function can serve only slots
// declared with the same variadic signature. The extra arguments are never read, and the shared
// log name does not tell which slot was called.
EFI_STATUS EFIAPI SvcUnused(Services, ...) {
  F().Log("UnusedService", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// The PPI pointer is ignored, so the answer does not depend on which copy of the interface
// structure the module used for the call.
EFI_STATUS EFIAPI VarGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name,
                                 const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                 void* data) {
  return F().GetVariable(name, vendor, attributes, size, data);
}
// Enumerating variables is not offered: the call is logged and refused, and the size, name and
// GUID are left as they were.
EFI_STATUS EFIAPI VarNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN*, CHAR16*,
                                      EFI_GUID*) {
  F().Log("NextVariableName", "", EFI_UNSUPPORTED);
  return EFI_UNSUPPORTED;
}

// This slot's signature has no PPI pointer in front, unlike its neighbours in the firmware-volume
// PPI, so the name is the first argument.
EFI_STATUS EFIAPI FvFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE* volume,
                                   EFI_PEI_FILE_HANDLE* file) {
  return F().FindFileByName(name, volume, file);
}
EFI_STATUS EFIAPI FvGetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE file,
                                EFI_FV_FILE_INFO* info) {
  return F().GetFileInfo(file, info);
}
EFI_STATUS EFIAPI FvFindSectionByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8 type,
                                      EFI_PEI_FILE_HANDLE file, void** data) {
  return F().FindSectionByType(type, file, data);
}
// The three refused firmware-volume functions need separate bodies because their slots differ in
// type. They do not call F(), so they leave no log entry and also answer when no boot is active.
EFI_STATUS EFIAPI FvUnusedProcessVolume(const EFI_PEI_FIRMWARE_VOLUME_PPI*, void*, UINTN,
                                        EFI_PEI_FV_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvUnusedFindFileByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, UINT8,
                                         EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvUnusedGetVolumeInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FV_HANDLE,
                                        void*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Rows address slots by member pointer, so their order here is free and need not follow the table
// layout. Filling a table touches only the slots named in a row; whatever is not listed keeps its
// earlier value.
std::vector<SlotRow<EFI_PEI_SERVICES>> ServicesTableRows() {
  using T = EFI_PEI_SERVICES;
  return {
      Row(&T::InstallPpi, SvcInstallPpi, "InstallPpi"),
      Row(&T::ReInstallPpi, SvcReInstallPpi, "ReInstallPpi"),
      Row(&T::LocatePpi, SvcLocatePpi, "LocatePpi"),
      Row(&T::NotifyPpi, SvcNotifyPpi, "NotifyPpi"),
      Row(&T::GetBootMode, SvcGetBootMode, "GetBootMode"),
      Row(&T::SetBootMode, SvcSetBootMode, "SetBootMode"),
      Row(&T::GetHobList, SvcGetHobList, "GetHobList"),
      Row(&T::CreateHob, SvcCreateHob, "CreateHob"),
      Row(&T::FfsFindNextVolume, SvcFfsFindNextVolume, "FfsFindNextVolume"),
      Row(&T::FfsFindNextFile, SvcFfsFindNextFile, "FfsFindNextFile"),
      Row(&T::FfsFindSectionData, SvcFfsFindSectionData, "FfsFindSectionData"),
      Row(&T::InstallPeiMemory, SvcInstallPeiMemory, "InstallPeiMemory"),
      Row(&T::AllocatePages, SvcAllocatePages, "AllocatePages"),
      Row(&T::AllocatePool, SvcAllocatePool, "AllocatePool"),
      // The services the module does not use answer, and are logged, as one. CpuIo and PciCfg
      // are not functions: they stay null.
      Row({&T::CopyMem, &T::SetMem, &T::ReportStatusCode, &T::ResetSystem, &T::FfsFindFileByName,
           &T::FfsGetFileInfo, &T::FfsGetVolumeInfo, &T::RegisterForShadow, &T::FindSectionData3,
           &T::FfsGetFileInfo2, &T::ResetSystem2, &T::FreePages},
          SvcUnused, "an unused PEI service"),
  };
}

// Both slots of the variable PPI get a function, so the module never meets a null pointer there,
// even for the operation that is refused.
std::vector<SlotRow<EFI_PEI_READ_ONLY_VARIABLE2_PPI>> VariablePpiRows() {
  using T = EFI_PEI_READ_ONLY_VARIABLE2_PPI;
  return {
      Row(&T::GetVariable, VarGetVariable, "GetVariable"),
      Row(&T::NextVariableName, VarNextVariableName, "NextVariableName"),
  };
}

// The names carry the interface name as a prefix, which tells these entries apart from similarly
// named PEI services in the guest register.
std::vector<SlotRow<EFI_PEI_FIRMWARE_VOLUME_PPI>> FirmwareVolumePpiRows() {
  using T = EFI_PEI_FIRMWARE_VOLUME_PPI;
  return {
      Row(&T::ProcessVolume, FvUnusedProcessVolume, "EFI_PEI_FIRMWARE_VOLUME_PPI.ProcessVolume"),
      Row(&T::FindFileByType, FvUnusedFindFileByType, "EFI_PEI_FIRMWARE_VOLUME_PPI.FindFileByType"),
      Row(&T::FindFileByName, FvFindFileByName, "EFI_PEI_FIRMWARE_VOLUME_PPI.FindFileByName"),
      Row(&T::GetFileInfo, FvGetFileInfo, "EFI_PEI_FIRMWARE_VOLUME_PPI.GetFileInfo"),
      Row(&T::GetVolumeInfo, FvUnusedGetVolumeInfo, "EFI_PEI_FIRMWARE_VOLUME_PPI.GetVolumeInfo"),
      Row(&T::FindSectionByType, FvFindSectionByType,
          "EFI_PEI_FIRMWARE_VOLUME_PPI.FindSectionByType"),
  };
}

}  // namespace sim
