#include "Oracle.h"

#include <openssl/evp.h>
#include <optional>
#include <string_view>

#include "Guid.h"
#include "ModuleProfile.h"

namespace fuzz {

namespace {

using pei::PcdOp;
using pei::Phase;
using pei::TokenKind;

constexpr std::uint32_t kTopBit = 0x80000000u;
constexpr EFI_STATUS kInvalidParameter = kTopBit | 2;
constexpr EFI_STATUS kNotFound = kTopBit | 14;
constexpr std::uint64_t kHashContextBytes = 112;
constexpr std::size_t kFieldOffset = 21, kFieldSize = 32;

std::vector<std::uint8_t> Sha256(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  digest.resize(size);
  return digest;
}

class Dispatch {
public:
  explicit Dispatch(const pei::Scenario &s) : s_(s) {}

  Expectation Run() {
    ReadVariables();
    PublishFlagWord();
    Write(16, PcdOp::SetPtr, {s_.fixed_field.begin(), s_.fixed_field.end()});
    PublishRegister();
    Write(27, PcdOp::SetBool, {0});
    if (HashSourceUsable(/*installed=*/Before())) {
      PublishDigest();
    } else if (!Fails(pei::Service::NotifyPpi)) {
      out_.notify_registered = true;
      // An instance already there fires the callback at once; this path is
      // only taken when instance 0 is unusable, so the callback finds
      // nothing and writes nothing.
    }
    out_.announced = !Fails(pei::Service::InstallPpi);

    if (s_.hash_source && !Before() && out_.notify_registered) {
      phase_ = Phase::Notify;
      // One callback per installed instance, each hashing instance 0 anew.
      const std::size_t instances = 1 + s_.hash_source->extra_instances.size();
      for (std::size_t i = 0; i < instances; ++i) {
        if (HashSourceUsable(true))
          PublishDigest();
      }
    }
    return std::move(out_);
  }

private:
  // A forced error makes every call of the service fail; a forced warning
  // replaces success, which the module treats as success.
  bool Fails(pei::Service service) const {
    auto it = s_.service_status.find(service);
    return it != s_.service_status.end() && (it->second & kTopBit) != 0;
  }
  bool Null(pei::NullablePpi which) const { return s_.null_interfaces.count(which) != 0; }
  bool Before() const {
    return s_.hash_source && s_.hash_source->install == pei::InstallTime::Before;
  }

  // A PPI the module can use: found, and with an interface.
  bool Usable(bool installed, pei::NullablePpi which) const {
    return installed && !Null(which) && !Fails(pei::Service::LocatePpi);
  }
  bool PcdUsable() const { return Usable(s_.pcd_service, pei::NullablePpi::Pcd); }
  bool HashSourceUsable(bool installed) const {
    return Usable(installed && s_.hash_source.has_value(), pei::NullablePpi::HashSource);
  }

  // How many bytes of the variable the buffer holds, or nothing when the
  // read fails.
  std::optional<std::vector<std::uint8_t>> Read(const pei::profile::VariableRead &read) const {
    if (Fails(pei::Service::GetVariable))
      return std::nullopt;
    const std::string name = pei::profile::NameUtf8(read);
    for (const pei::ScenarioVariable &v : s_.variables) {
      if (v.name != name || !pei::SameGuid(v.guid, read.guid))
        continue;
      // The match is the variable (a store holds one of a name and GUID): a
      // forced error delivers nothing, a variable larger than the buffer does
      // not fit.
      if ((v.status && (*v.status & kTopBit)) || v.data.size() > read.buffer_size)
        return std::nullopt;
      return v.data;
    }
    return std::nullopt;
  }

  void ReadVariables() {
    // The service is located once for both reads.
    if (!Usable(s_.variable_service, pei::NullablePpi::Variable))
      return;
    for (const pei::profile::VariableRead &read : pei::profile::kVariableReads) {
      const auto data = Read(read);
      if (!data)
        continue;
      for (auto [token, offset] : read.bytes) {
        if (offset < data->size())
          Write(token, PcdOp::Set8, {(*data)[offset]});
      }
    }
  }

  void PublishFlagWord() {
    const unsigned w = s_.flag_word;
    Write(5, PcdOp::SetBool, {(w & 0x0004) ? std::uint8_t{1} : std::uint8_t{0}});
    Write(17, PcdOp::SetBool, {(w & 0x0200) ? std::uint8_t{0} : std::uint8_t{1}});
    if (w & 0x0018) {
      Write(14, PcdOp::SetBool, {0});
    } else {
      Write(14, PcdOp::SetBool, {1});
      Write(12, PcdOp::SetBool, {0});
    }
  }

  void PublishRegister() {
    if (!Usable(s_.register_value.has_value(), pei::NullablePpi::Register))
      return;
    const std::uint8_t low = static_cast<std::uint8_t>(*s_.register_value);
    Write(25, PcdOp::SetBool, {(low & 0x04) ? std::uint8_t{1} : std::uint8_t{0}});
  }

  void PublishDigest() {
    // A context that cannot be had publishes nothing, not even "ready".
    if (Fails(pei::Service::AllocatePool) || pool_next_ + kHashContextBytes > s_.pool_bytes)
      return;
    pool_next_ += kHashContextBytes; // a multiple of 8: no alignment gap
    out_.pool_bytes += kHashContextBytes;
    const auto &source = s_.hash_source->interface;
    const std::size_t end = std::min(source.size(), kFieldOffset + kFieldSize);
    const std::span<const std::uint8_t> field =
        end > kFieldOffset ? std::span(source).subspan(kFieldOffset, end - kFieldOffset)
                           : std::span<const std::uint8_t>();
    Write(26, PcdOp::SetPtr, Sha256(field));
    Write(27, PcdOp::SetBool, {1});
  }

  // One write call and the database's answer to it.
  void Write(std::uint32_t token, PcdOp op, std::vector<std::uint8_t> value) {
    if (!PcdUsable())
      return;
    pei::PcdCall call{phase_, token, op, value, 0, EFI_SUCCESS};
    if (op == PcdOp::SetPtr)
      call.size_offered = value.size();
    else
      call.size_offered = 1;
    call.status = Answer(token, op, value);
    if (call.status == EFI_SUCCESS && !s_.pcd_fail.count(token)) {
      out_.tokens[token] = {KindOf(token), std::move(value)};
    }
    out_.writes.push_back(std::move(call));
  }

  // Every token the module writes is one of the platform's.
  static TokenKind KindOf(std::uint32_t token) { return pei::FindPlatformToken(token)->kind; }

  EFI_STATUS Answer(std::uint32_t token, PcdOp op, const std::vector<std::uint8_t> &value) const {
    if (auto forced = s_.pcd_fail.find(token); forced != s_.pcd_fail.end())
      return forced->second;
    const pei::TokenSpec *d = pei::FindPlatformToken(token);
    if (d == nullptr)
      return kNotFound;
    const bool pointer = d->kind == TokenKind::Pointer;
    if ((op == PcdOp::SetPtr) != pointer || value.size() > d->max_size)
      return kInvalidParameter;
    return EFI_SUCCESS;
  }

  const pei::Scenario &s_;
  Expectation out_;
  Phase phase_ = Phase::Entry;
  std::uint64_t pool_next_ = 0;
};

} // namespace

Expectation Expect(const pei::Scenario &scenario) {
  return Dispatch(scenario).Run();
}

} // namespace fuzz
