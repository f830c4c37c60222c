// The real image on the KVM engine: the emulated front-end, unchanged, with
// a KvmMachine standing in for Unicorn. Made once, it serves any number of
// dispatches (each RunScenario starts from a clean platform).
#pragma once

#include <memory>
#include <string>

#include "ImageTargetOptions.h"
#include "KvmMachine.h"

namespace emu {

MachineMaker KvmMachineMaker(const KvmOptions &kvm);

// Nothing, with `error` set, where the image cannot be loaded or /dev/kvm
// is unusable (KvmMachine::Unavailable says why, without making a target).
std::unique_ptr<pei::Target> MakeKvmTarget(ImageTargetOptions options, const KvmOptions &kvm,
                                           std::string &error);

} // namespace emu
