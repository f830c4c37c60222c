// The service table (Services.h) against the module's own declarations in
// Include/: every member at the offset the table gives for this machine's
// pointer size, with as many parameters as the table lists, each of a type
// its kind allows. Included by the host build's tables (x86-64) and
// compiled for IA-32 on its own, where Include/ asserts the same offsets.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "PiPei.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/RegisterRead.h"
#include "Services.h"

namespace pei::layout_check {

template <typename T> struct Signature;
// EFIAPI is part of the member type (ms_abi on x86-64).
template <typename R, typename... A> struct Signature<R(EFIAPI *)(A...)> {
  static constexpr unsigned arity = sizeof...(A);
  template <unsigned I> using Param = std::tuple_element_t<I, std::tuple<A...>>;
};

template <typename T> constexpr bool KindFits(ParamKind kind) {
  using U = std::remove_cv_t<T>;
  switch (kind) {
  case ParamKind::ServicesTable:
    return std::is_same_v<U, CONST EFI_PEI_SERVICES **>;
  case ParamKind::PpiList:
    return std::is_same_v<U, CONST EFI_PEI_PPI_DESCRIPTOR *>;
  case ParamKind::NotifyList:
    return std::is_same_v<U, CONST EFI_PEI_NOTIFY_DESCRIPTOR *>;
  case ParamKind::Guid:
    return std::is_same_v<U, CONST EFI_GUID *>;
  case ParamKind::Number:
  case ParamKind::Index:
  case ParamKind::Token:
    return std::is_same_v<U, UINTN> || std::is_same_v<U, UINT32>;
  case ParamKind::Uint8:
    return std::is_same_v<U, UINT8>;
  case ParamKind::Boolean:
    return std::is_same_v<U, BOOLEAN>;
  case ParamKind::PointerOut:
    return std::is_pointer_v<U> && std::is_pointer_v<std::remove_pointer_t<U>>;
  case ParamKind::Self:
    return std::is_pointer_v<U> && std::is_class_v<std::remove_cv_t<std::remove_pointer_t<U>>>;
  case ParamKind::Name:
    return std::is_same_v<U, CONST CHAR16 *>;
  case ParamKind::AttributesOut:
    return std::is_same_v<U, UINT32 *>;
  case ParamKind::SizeInOut:
    return std::is_same_v<U, UINTN *>;
  case ParamKind::BufferIn:
  case ParamKind::BufferOut:
    return std::is_same_v<U, VOID *>;
  }
  return false;
}

template <typename Member, unsigned... I>
constexpr bool ParamsFit(const ServiceInfo &info, std::integer_sequence<unsigned, I...>) {
  return (KindFits<typename Signature<Member>::template Param<I>>(info.params[I].kind) && ...);
}

template <typename Member> constexpr bool Fits(Service service, std::size_t offset) {
  const ServiceInfo &info = Info(service);
  constexpr unsigned arity = Signature<Member>::arity;
  return offset == SlotOffset(service, sizeof(void *)) && info.arity == arity &&
         ParamsFit<Member>(info, std::make_integer_sequence<unsigned, arity>{});
}

#define SCP_SERVICE_FITS(Struct, Member)                                                           \
  static_assert(Fits<decltype(Struct::Member)>(Service::Member, offsetof(Struct, Member)),         \
                #Member ": the service table disagrees with " #Struct " in Include/")

SCP_SERVICE_FITS(EFI_PEI_SERVICES, InstallPpi);
SCP_SERVICE_FITS(EFI_PEI_SERVICES, LocatePpi);
SCP_SERVICE_FITS(EFI_PEI_SERVICES, NotifyPpi);
SCP_SERVICE_FITS(EFI_PEI_SERVICES, AllocatePool);
SCP_SERVICE_FITS(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable);
SCP_SERVICE_FITS(PCD_PPI, Set8);
SCP_SERVICE_FITS(PCD_PPI, SetPtr);
SCP_SERVICE_FITS(PCD_PPI, SetBool);
SCP_SERVICE_FITS(REGISTER_READ_PPI, ReadRegister);

#undef SCP_SERVICE_FITS
static_assert(kServiceCount == 9,
              "a service was added to the table: check it against Include/ here");

} // namespace pei::layout_check
