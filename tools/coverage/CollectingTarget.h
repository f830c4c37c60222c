// A target that hands every run's executed addresses to one collection and
// is otherwise the target it wraps: how a fuzzing campaign's workers pool
// their coverage without the campaign knowing.
#pragma once

#include <memory>

#include "ImageCoverage.h"
#include "Target.h"

namespace coverage {

class CollectingTarget final : public pei::Target {
public:
  CollectingTarget(std::unique_ptr<pei::Target> inner, ExecutedAddresses &sink)
      : inner_(std::move(inner)), sink_(sink) {}

  void Prepare(pei::Foundation &foundation) override { inner_->Prepare(foundation); }
  pei::Address PlatformInterface(pei::PlatformPpi which) override {
    return inner_->PlatformInterface(which);
  }
  pei::Address PlaceBytes(std::span<const std::uint8_t> bytes) override {
    return inner_->PlaceBytes(bytes);
  }
  EFI_STATUS CallEntry() override { return inner_->CallEntry(); }
  void RunCallbacks(std::span<const pei::PendingCallback> callbacks) override {
    inner_->RunCallbacks(callbacks);
  }
  void Finish(pei::Report &report) override {
    inner_->Finish(report);
    sink_.Add(report.executed, report.steps);
    report.executed.clear();
    report.steps.clear();
  }

private:
  std::unique_ptr<pei::Target> inner_;
  ExecutedAddresses &sink_;
};

} // namespace coverage
