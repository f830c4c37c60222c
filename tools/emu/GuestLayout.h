// Where the emulated platform keeps things in the 4 GB guest space. RAM
// below kPlatformEnd belongs to the platform; placed PPI interfaces and an
// image loaded into RAM go above it; the top 16 MB is flash.
#pragma once

#include "FlashWindow.h"
#include "Machine.h"

namespace emu::layout {

inline constexpr std::uint64_t kPage = 0x1000;

// One stack for the entry point and every callback. It is the lowest thing
// mapped: Unicorn finds the region of every access to an I/O region by a
// search over its regions that answers the lowest one at once, and nine in
// ten such accesses of a dispatch are to the stack. The pages below it stay
// unmapped, so an overflow faults, and so does a call or access through NULL.
inline constexpr Range kStack{0x00010000, 0x10000};
// A call from the platform into the image: its arguments start here (16-byte
// aligned, as a C caller leaves them), the return address just below.
inline constexpr GuestAddress kCallArgs = kStack.end() - 16;

inline constexpr Range kTrapPage{0x00020000, kPage};
// EFI_PEI_SERVICES, the services table pointer, the IDT and the platform
// PPIs' function tables: read-only to the guest.
inline constexpr Range kTables{0x00021000, 2 * kPage};
inline constexpr GuestAddress kServicesTable = 0x00021000;   // EFI_PEI_SERVICES
inline constexpr GuestAddress kServicesPointer = 0x00021100; // holds kServicesTable
inline constexpr GuestAddress kPcdPpi = 0x00021200;
inline constexpr GuestAddress kVariablePpi = 0x00021300;
inline constexpr GuestAddress kRegisterPpi = 0x00021340;
// The module finds the services table pointer in the 4 bytes below the IDT.
inline constexpr GuestAddress kIdtBase = 0x00022000;
inline constexpr std::uint16_t kIdtLimit = 256 * 8 - 1;
// Past the IDT: where each trap stub goes on (Traps.h).
inline constexpr GuestAddress kTrapResumeCells = 0x00022800;
static_assert(kStack.end() <= kTrapPage.begin && kTrapPage.end() <= kTables.begin);

// The pool the model carves, upward from the start of this window. It is
// mapped as 64 KiB, which holds hundreds of publications (the module takes
// 112 bytes each); a scenario whose pool is larger gets the window grown to
// match before its dispatch, up to kPoolReach: every byte the pool can hand
// out is mapped, and nothing past that.
inline constexpr Range kPoolWindow{0x00100000, 0x10000};
inline constexpr Range kPoolReach{kPoolWindow.begin, 0x00100000};

inline constexpr GuestAddress kPlatformEnd = 0x00200000;
static_assert(kPoolReach.end() <= kPlatformEnd);
// Placed interfaces are mapped from here, as needed.
inline constexpr GuestAddress kPlacedBase = 0x00200000;

inline constexpr Range kFlash{pei::FlashWindow::kBase, pei::FlashWindow::kSize};

} // namespace emu::layout
