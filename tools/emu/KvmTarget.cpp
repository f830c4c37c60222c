/*
 * Plugs the KVM engine into the generic image target: the factory keeps its own copy of the KVM
 * options and replaces any make_machine the caller set.
 */
#include "KvmTarget.h"

namespace emu {

MachineMaker KvmMachineMaker(const KvmOptions &kvm) {
  return [kvm](const MachineConfig &config, Observer &observer,
               std::string &error) -> std::unique_ptr<Machine> {
    return KvmMachine::Create(config, observer, kvm, error);
  };
}

std::unique_ptr<pei::Target> MakeKvmTarget(ImageTargetOptions options, const KvmOptions &kvm,
                                           std::string &error) {
  options.make_machine = KvmMachineMaker(kvm);
  return MakeImageTarget(options, error);
}

} // namespace emu
