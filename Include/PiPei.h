/** @file
  Base types, status codes and PEI Foundation structures that the module
  uses, declared for IA-32 firmware and for the host build that runs the
  same source against a model of the PEI Foundation.
**/
#ifndef PI_PEI_H_
#define PI_PEI_H_

#include <stddef.h>
#include <stdint.h>

#define IN
#define OUT
#define OPTIONAL
#define CONST const

//
// Every call that crosses the platform boundary uses the UEFI convention:
// cdecl on IA-32; on x86-64 hosts the UEFI x64 convention, so the host build
// crosses a genuine calling-convention boundary as well.
//
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN;
typedef UINT8 BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

//
// Statuses are 32 bits on every target; the top bit marks an error and is
// the only thing the module ever tests.
//
typedef UINT32 EFI_STATUS;

#define EFI_ERROR_BIT 0x80000000u
#define EFI_ERROR(Status) (((Status)&EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)
#define EFI_LOAD_ERROR ((EFI_STATUS)(EFI_ERROR_BIT | 1))
#define EFI_INVALID_PARAMETER ((EFI_STATUS)(EFI_ERROR_BIT | 2))
#define EFI_UNSUPPORTED ((EFI_STATUS)(EFI_ERROR_BIT | 3))
#define EFI_BAD_BUFFER_SIZE ((EFI_STATUS)(EFI_ERROR_BIT | 4))
#define EFI_BUFFER_TOO_SMALL ((EFI_STATUS)(EFI_ERROR_BIT | 5))
#define EFI_NOT_READY ((EFI_STATUS)(EFI_ERROR_BIT | 6))
#define EFI_DEVICE_ERROR ((EFI_STATUS)(EFI_ERROR_BIT | 7))
#define EFI_WRITE_PROTECTED ((EFI_STATUS)(EFI_ERROR_BIT | 8))
#define EFI_OUT_OF_RESOURCES ((EFI_STATUS)(EFI_ERROR_BIT | 9))
#define EFI_NOT_FOUND ((EFI_STATUS)(EFI_ERROR_BIT | 14))
#define EFI_ACCESS_DENIED ((EFI_STATUS)(EFI_ERROR_BIT | 15))
#define EFI_SECURITY_VIOLATION ((EFI_STATUS)(EFI_ERROR_BIT | 26))

/// 16 bytes: a 32-bit and two 16-bit little-endian words, then 8 bytes.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

typedef struct {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

/**
  A notification the PEI Foundation calls when the PPI it names is
  installed.

  @param[in]  PeiServices       The services table.
  @param[in]  NotifyDescriptor  The descriptor the notification was
                                registered with.
  @param[in]  Ppi               The interface of the PPI just installed.

  @return A status the PEI Foundation ignores.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
    IN VOID *Ppi);

struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

/**
  Installs a list of PPIs.

  @param[in]  PeiServices  The services table.
  @param[in]  PpiList      The list, its last entry marked
                           EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST; it must
                           stay in place, the PEI Foundation keeps it.

  @retval EFI_SUCCESS            Every entry was installed.
  @retval EFI_INVALID_PARAMETER  PpiList is NULL, or an entry is not a PPI.
  @retval EFI_OUT_OF_RESOURCES   The PPI database is full.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);

/**
  Locates an installed PPI by its GUID.

  @param[in]  PeiServices    The services table.
  @param[in]  Guid           The PPI to locate.
  @param[in]  Instance       Which of the PPIs of that GUID, from 0.
  @param[out] PpiDescriptor  The descriptor it was installed with; NULL when
                             not wanted.
  @param[out] Ppi            Its interface, which may be NULL.

  @retval EFI_SUCCESS    The PPI was found.
  @retval EFI_NOT_FOUND  No such instance is installed; *Ppi is not written.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_GUID *Guid, IN UINTN Instance,
                                               OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL,
                                               OUT VOID **Ppi);

/**
  Registers a list of notifications.

  @param[in]  PeiServices  The services table.
  @param[in]  NotifyList   The list, its last entry marked
                           EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST; it must
                           stay in place, the PEI Foundation keeps it.

  @retval EFI_SUCCESS            Every entry was registered.
  @retval EFI_INVALID_PARAMETER  An entry is not a notification.
  @retval EFI_OUT_OF_RESOURCES   The notification list is full.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);

/**
  Allocates memory from the PEI pool, which is never freed.

  @param[in]  PeiServices  The services table.
  @param[in]  Size         The number of bytes wanted.
  @param[out] Buffer       The memory allocated.

  @retval EFI_SUCCESS           The memory was allocated.
  @retval EFI_OUT_OF_RESOURCES  The pool has not that much left.
**/
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN UINTN Size, OUT VOID **Buffer);

/// A service slot the module never calls; kept so that the ones it does
/// call sit at the positions the PEI Foundation fills.
typedef VOID *EFI_PEI_UNUSED_SERVICE;

struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;      // 1st
  EFI_PEI_UNUSED_SERVICE ReInstallPpi; // 2nd
  EFI_PEI_LOCATE_PPI LocatePpi;        // 3rd
  EFI_PEI_NOTIFY_PPI NotifyPpi;        // 4th
  EFI_PEI_UNUSED_SERVICE Unused5[9];   // 5th to 13th
  EFI_PEI_ALLOCATE_POOL AllocatePool;  // 14th
  EFI_PEI_UNUSED_SERVICE Unused15[15]; // 15th onwards
};

#if defined(__i386__)
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "header layout");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi");
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C, "ReInstallPpi");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20, "LocatePpi");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24, "NotifyPpi");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C, "AllocatePool");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "notify descriptor");
#elif defined(__x86_64__)
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "header layout");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "InstallPpi");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 40, "LocatePpi");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 48, "NotifyPpi");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 128, "AllocatePool");
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "PPI descriptor");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24, "notify descriptor");
#endif

#endif
