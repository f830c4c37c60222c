// Where the emulated platform keeps things in the 4 GB guest space. RAM
// below kPlatformEnd belongs to the platform; placed PPI interfaces and an
// image loaded into RAM go above it; the top 16 MB is flash.
#pragma once

#include "FlashWindow.h"
#include "Machine.h"

namespace emu::layout {

inline constexpr std::uint64_t kPage = 0x1000;

// One stack for the entry point and every callback, and right above it the
// pool. They are the lowest thing mapped, and the engine maps them as one
// region: Unicorn finds the region of every access to an I/O region by a
// search over its regions that answers the lowest one at once, and these
// two take nearly every such access of a dispatch. The pages below the
// stack stay unmapped, so an overflow faults, and so does a call or access
// through NULL.
inline constexpr Range kStack{0x00010000, 0x10000};
// A call from the platform into the image: its arguments start here (16-byte
// aligned, as a C caller leaves them), the return address just below.
inline constexpr GuestAddress kCallArgs = kStack.end() - 16;
// The pool the model carves, upward from the start of this window. It is
// mapped as 64 KiB, which holds hundreds of publications (the module takes
// 112 bytes each); a scenario whose pool is larger gets the window grown to
// match before its dispatch, up to kPoolReach: every byte the pool can hand
// out is mapped, and nothing past that.
inline constexpr Range kPoolWindow{kStack.end(), 0x10000};
inline constexpr Range kPoolReach{kPoolWindow.begin, 0x00100000};
// What is mapped as one region before any growth of the pool window.
inline constexpr Range kStackAndPool{kStack.begin, kPoolWindow.end() - kStack.begin};

// Past the pool's reach, with an unmapped gap: trap stubs, then
// EFI_PEI_SERVICES, the services table pointer, the IDT and the platform
// PPIs' function tables, read-only to the guest.
inline constexpr Range kTrapPage{0x00130000, kPage};
inline constexpr Range kTables{0x00131000, 2 * kPage};
inline constexpr GuestAddress kServicesTable = 0x00131000;   // EFI_PEI_SERVICES
inline constexpr GuestAddress kServicesPointer = 0x00131100; // holds kServicesTable
inline constexpr GuestAddress kPcdPpi = 0x00131200;
inline constexpr GuestAddress kVariablePpi = 0x00131300;
inline constexpr GuestAddress kRegisterPpi = 0x00131340;
// The module finds the services table pointer in the 4 bytes below the IDT.
inline constexpr GuestAddress kIdtBase = 0x00132000;
inline constexpr std::uint16_t kIdtLimit = 256 * 8 - 1;
// Past the IDT: where each trap stub goes on (Traps.h).
inline constexpr GuestAddress kTrapResumeCells = 0x00132800;
static_assert(kPoolReach.end() < kTrapPage.begin && kTrapPage.end() <= kTables.begin);

inline constexpr GuestAddress kPlatformEnd = 0x00200000;
static_assert(kTables.end() <= kPlatformEnd);
// Placed interfaces are mapped from here, as needed.
inline constexpr GuestAddress kPlacedBase = 0x00200000;

inline constexpr Range kFlash{pei::FlashWindow::kBase, pei::FlashWindow::kSize};

} // namespace emu::layout
