/** @file
  The parts of the PEI services table and of the platform PPIs that the
  harness uses beyond what the module declares: reinstallation, page
  allocation and the core's image-loading PPI. IA-32 only.
**/
#ifndef HARNESS_PI_H_
#define HARNESS_PI_H_

#include "PiPei.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"

typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef intptr_t INTN;

typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);

typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                   IN UINT32 MemoryType, IN UINTN Pages,
                                                   OUT EFI_PHYSICAL_ADDRESS *Memory);

/// The services table with every slot the harness reads or replaces typed.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;       // 1st
  EFI_PEI_REINSTALL_PPI ReInstallPpi;   // 2nd
  EFI_PEI_LOCATE_PPI LocatePpi;         // 3rd
  EFI_PEI_NOTIFY_PPI NotifyPpi;         // 4th
  EFI_PEI_UNUSED_SERVICE Unused5[8];    // 5th to 12th
  EFI_PEI_ALLOCATE_PAGES AllocatePages; // 13th
  EFI_PEI_ALLOCATE_POOL AllocatePool;   // 14th
  EFI_PEI_UNUSED_SERVICE Unused15[15];  // 15th onwards
} HARNESS_PEI_SERVICES;

#if defined(__i386__)
static_assert(offsetof(HARNESS_PEI_SERVICES, ReInstallPpi) == 0x1C, "ReInstallPpi");
static_assert(offsetof(HARNESS_PEI_SERVICES, AllocatePages) == 0x48, "AllocatePages");
static_assert(offsetof(HARNESS_PEI_SERVICES, AllocatePool) == 0x4C, "AllocatePool");
#endif

#define EFI_BOOT_SERVICES_DATA 4u
#define EFI_PAGE_SIZE 4096u

/// The core loads every PEIM through the first instance of this PPI that
/// succeeds; it is its own instance until someone reinstalls it.
typedef struct _EFI_PEI_LOAD_FILE_PPI EFI_PEI_LOAD_FILE_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_LOAD_FILE)(IN CONST EFI_PEI_LOAD_FILE_PPI *This,
                                              IN EFI_PEI_FILE_HANDLE FileHandle,
                                              OUT EFI_PHYSICAL_ADDRESS *ImageAddress,
                                              OUT UINT64 *ImageSize,
                                              OUT EFI_PHYSICAL_ADDRESS *EntryPoint,
                                              OUT UINT32 *AuthenticationState);

struct _EFI_PEI_LOAD_FILE_PPI {
  EFI_PEI_LOAD_FILE LoadFile;
};

constexpr EFI_GUID EFI_PEI_LOAD_FILE_PPI_GUID = {
    0xB9E0ABFE, 0x5979, 0x4914, {0x97, 0x7F, 0x6D, 0xEE, 0x78, 0xC2, 0x78, 0xA6}};

/// The core calls this PPI's entry once it has dispatched every PEIM it
/// can: the end of PEI, where the harness ends every run.
typedef struct _EFI_DXE_IPL_PPI EFI_DXE_IPL_PPI;
typedef EFI_STATUS(EFIAPI *EFI_DXE_IPL_ENTRY)(IN CONST EFI_DXE_IPL_PPI *This,
                                              IN EFI_PEI_SERVICES **PeiServices, IN VOID *HobList);
struct _EFI_DXE_IPL_PPI {
  EFI_DXE_IPL_ENTRY Entry;
};

constexpr EFI_GUID EFI_DXE_IPL_PPI_GUID = {
    0x0AE8CE5D, 0xE448, 0x4437, {0xA8, 0xD7, 0xEB, 0xF5, 0xF1, 0x94, 0xF7, 0x31}};

/// Installed by the harness once the platform of the scenario is in place;
/// the module's copy in the table firmware depends on it alone.
constexpr EFI_GUID HARNESS_READY_PPI_GUID = {
    0x6C1F4B2E, 0x93D7, 0x4A55, {0x8E, 0x21, 0x5B, 0x0C, 0x7A, 0x44, 0xD1, 0x3F}};

/// What a withheld platform PPI is reinstalled as: a name nobody looks for.
constexpr EFI_GUID HARNESS_WITHHELD_PPI_GUID = {
    0x0E5D7A91, 0x2C4B, 0x4F08, {0xB6, 0x3A, 0x91, 0xD2, 0x5E, 0x07, 0xC8, 0x64}};

typedef struct {
  UINT8 Name[16];
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
} HARNESS_FFS_FILE_HEADER;

#endif
