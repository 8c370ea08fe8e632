// The bytes of a file given with `peisim boot --image`: the reader that decides what the file
// holds (firmware volume, FFS file, PE32 or TE image) and takes the module's PEIM file from it.
// A refusal is one line naming the file; a PEIM file taken is one the reader takes again, as an
// FFS file, to the same bytes. Running the image is the hostile guest's harness.
//
// Input: the file's bytes.
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "sim/engine/ModuleFirmware.h"
#include "sim/engine/ModuleImage.h"
#include "sim/foundation/FvImage.h"

namespace {

using fuzz::Bytes;

int One(const uint8_t* data, size_t size) {
  std::string error;
  const std::optional<sim::ModuleImage> image =
      sim::ParseModuleImage({data, size}, "input.bin", &error);
  if (!image) {
    if (error.rfind("input.bin: ", 0) != 0 || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  std::string again_error;
  const std::optional<sim::ModuleImage> again =
      sim::ParseModuleImage(image->ffs, "again.ffs", &again_error);
  if (!again || again->ffs != image->ffs || again->builds_own != image->builds_own) std::abort();
  return 0;
}

std::vector<std::pair<std::string, Bytes>> Seeds() {
  const std::span<const uint8_t> ffs = sim::ModuleFfsFile();
  const Bytes file(ffs.begin(), ffs.end());
  sim::FvLayout layout;
  layout.files.push_back(sim::FfsFileLayout{});
  layout.files.back().prebuilt = file;
  const Bytes volume = sim::BuildFirmwareVolume(layout);
  const sim::FvReader reader(volume.data(), volume.size());
  uint32_t te_size = 0;
  const uint8_t* te_data = reader.FindSection(reader.FindNextFile(EFI_FV_FILETYPE_PEIM, nullptr),
                                              EFI_SECTION_TE, &te_size);
  const Bytes te(te_data, te_data + te_size);
  return {{"module.ffs", file}, {"module.fv", volume}, {"module.te", te}};
}

const fuzz::Register kRegister({"module_image", One, Seeds});

}  // namespace
