// What an emulated boot leaves for the next one: its guest CPU. Most of a short boot's host time
// is the emulator translating the image, and the image is the same boot after boot, so the next
// boot takes the processor up again (GuestCpu::Reuse says whether it can) with its translations.
//
// A World has one of its own, which serves only its boots. A program, bench or test harness that
// boots many boards owns one and lends it to each World it makes, one World at a time; the
// guest CPU it keeps maps the process's one guest memory, which stays where it is.
#pragma once
#include <memory>
#include <utility>

#include "sim/engine/ExecutedCode.h"
#include "sim/engine/GuestCpu.h"
#include "sim/engine/ModuleImage.h"

namespace sim {

class EngineCache {
 public:
  EngineCache() = default;
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  // The processor the last boot kept, or null; the cache holds none until the next Keep.
  std::unique_ptr<GuestCpu> TakeCpu() { return std::move(spare_cpu_); }
  void KeepCpu(std::unique_ptr<GuestCpu> cpu) { spare_cpu_ = std::move(cpu); }

  // Where the emulated boots record every instruction of the image they execute (coverage), or
  // null (the default: they record nothing and cost nothing more). It must outlive the boots.
  ExecutedCode* coverage() const { return coverage_; }
  void set_coverage(ExecutedCode* coverage) { coverage_ = coverage; }

  // The image the boots' module volume carries and the emulated engine runs instead of the
  // build's file, with its symbols, or null (the default: the build's). It must outlive the
  // boots.
  const ModuleImage* image() const { return image_; }
  void set_image(const ModuleImage* image) { image_ = image; }

 private:
  std::unique_ptr<GuestCpu> spare_cpu_;
  ExecutedCode* coverage_ = nullptr;
  const ModuleImage* image_ = nullptr;
};

}  // namespace sim
