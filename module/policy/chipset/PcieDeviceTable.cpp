/*
 * Builds a constant table of PCIe device overrides at compile time and publishes it through the
 * PEI services as a PPI. Three constexpr builders turn a device id into a full row; they differ in
 * the class codes they store and in whether the extended capability fields are filled. The
 * installer puts the table's own address in the PPI descriptor, so consumers read the constant
 * itself.
 */
#include "module/core/Services.h"
#include "module/policy/chipset/Chipset.h"

namespace {

constexpr UINT16 kIntelVendorId = 0x8086;
constexpr UINT8 kAnyRevision = 0xFF;
constexpr UINT8 kAnyClass = 0xFF;
constexpr UINT8 kNetworkController = 0x02;       // base class
constexpr UINT8 kOtherNetworkController = 0x80;  // subclass of network controllers
constexpr UINT8 kLinkSetting = 0x02;
constexpr UINT8 kOverrideLink = 0x01;
// Bit 0 as in kOverrideLink plus bit 1, which is set just where the extended capability offset and
// mask are filled: 0x01 | 0x02 = 0x03.
constexpr UINT8 kOverrideLinkAndExtCap = 0x03;
constexpr UINT16 kExtCapOffset = 0x0158;
constexpr UINT8 kExtCapMask = 0x0F;

constexpr PcieDeviceOverride AnyDevice(UINT16 device_id) {
  return {kIntelVendorId,
          device_id,
          kAnyRevision,
          kAnyClass,
          kAnyClass,
          kLinkSetting,
          kOverrideLink,
          0,
          0,
          0,
          {}};
}
constexpr PcieDeviceOverride NetworkDevice(UINT16 device_id) {
  return {kIntelVendorId,
          device_id,
          kAnyRevision,
          kNetworkController,
          kOtherNetworkController,
          kLinkSetting,
          kOverrideLink,
          0,
          0,
          0,
          {}};
}
constexpr PcieDeviceOverride NetworkDeviceWithExtCap(UINT16 device_id) {
  return {kIntelVendorId,
          device_id,
          kAnyRevision,
          kNetworkController,
          kOtherNetworkController,
          kLinkSetting,
          kOverrideLinkAndExtCap,
          0,
          kExtCapOffset,
          kExtCapMask,
          {}};
}

}  // namespace

// Consumers walk the records until VendorId is 0; the table carries no count.
constexpr PcieDeviceOverride PcieDeviceOverrideTable[kPcieDeviceOverrideCount + 1] = {
    AnyDevice(0x422B),
    AnyDevice(0x422C),
    AnyDevice(0x4238),
    AnyDevice(0x4239),
    AnyDevice(0x0082),
    AnyDevice(0x0085),
    AnyDevice(0x0083),
    AnyDevice(0x0084),
    AnyDevice(0x0086),
    AnyDevice(0x0087),
    AnyDevice(0x0088),
    AnyDevice(0x0089),
    AnyDevice(0x008F),
    AnyDevice(0x0090),
    NetworkDevice(0x08AE),
    NetworkDevice(0x08AF),
    NetworkDevice(0x0896),
    NetworkDevice(0x0897),
    NetworkDevice(0x0885),
    NetworkDevice(0x0886),
    NetworkDevice(0x0894),
    NetworkDevice(0x0895),
    NetworkDevice(0x0892),
    NetworkDevice(0x0893),
    NetworkDevice(0x0890),
    NetworkDevice(0x0891),
    NetworkDevice(0x0887),
    NetworkDevice(0x0888),
    NetworkDevice(0x088E),
    NetworkDevice(0x088F),
    NetworkDevice(0x08B5),
    NetworkDevice(0x08B6),
    NetworkDeviceWithExtCap(0x08B3),
    NetworkDeviceWithExtCap(0x08B4),
    NetworkDeviceWithExtCap(0x08B1),
    NetworkDeviceWithExtCap(0x08B2),
    NetworkDevice(0x08B0),
    {},  // end of the table
};
// 37 device rows and the zero end row: 38 * 24 = 912 bytes. A row added without raising
// kPcieDeviceOverrideCount does not compile.
static_assert(sizeof(PcieDeviceOverrideTable) == 912);

EFI_STATUS InstallPcieDeviceTablePpi() {
  // The descriptor comes from the pool because the PPI database keeps a pointer to it after this
  // function returns; a local would dangle.
  auto* descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocateZeroPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (descriptor == nullptr) return EFI_OUT_OF_RESOURCES;
  // The list holds this one descriptor, so it carries the terminate flag itself; without it
  // InstallPpi would read on past the allocation.
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = const_cast<EFI_GUID*>(&PcieDeviceTablePpiGuid);
  descriptor->Ppi = const_cast<PcieDeviceOverride*>(PcieDeviceOverrideTable);
  const EFI_PEI_SERVICES** services = PeiServices();
  return (*services)->InstallPpi(services, descriptor);
}
