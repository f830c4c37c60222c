/** @file
  A PEIM that puts the PEI Foundation through what the module can observe
  (notification timing and order, one callback per matching descriptor,
  instance numbering, NotifyPpi on an installed PPI, bad lists, both
  notify-type bits on one descriptor, a dispatch notification registered by
  a dispatch callback, descriptors changed after their registration,
  AllocatePool alignment, failure and exhaustion, GetVariable of every shape
  over the scenario's store) and writes each observation as a
  SetPtr on token PROBE_TOKEN. Run under the real core (through the
  harness's recording PCD service) and in the emulated environment (through
  the model's), the two lists of writes must be the same.

  It keeps no writable data (the emulated image is read-only): descriptors
  and interfaces are constant, observations are made on the stack, and the
  descriptors it changes after registering them lie in pool memory.
**/
#include "PiPei.h"
#include "Ppi/Pcd.h"
#include "Ppi/ReadOnlyVariable2.h"
#include "Ppi/SecurityConfigPublished.h"

#define PROBE_TOKEN 0x7000u

// Three PPI names of the probe's own.
static constexpr EFI_GUID PROBE_A = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x01}};
static constexpr EFI_GUID PROBE_B = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x02}};
static constexpr EFI_GUID PROBE_C = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x03}};
static constexpr EFI_GUID PROBE_D = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x04}};
static constexpr EFI_GUID PROBE_E = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x05}};
static constexpr EFI_GUID PROBE_F = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x06}};
// G is the byte of H's GUID that the probe changes in pool memory.
static constexpr EFI_GUID PROBE_G = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x07}};
static constexpr EFI_GUID PROBE_H = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x08}};
static constexpr EFI_GUID PROBE_I = {
    0x1B4E6C30, 0x77D2, 0x4E11, {0x9A, 0x0C, 0x3F, 0x52, 0x81, 0x6D, 0xE4, 0x09}};

// Interfaces carry their id in their first byte.
static CONST UINT8 IfaceA0[4] = {0x10};
static CONST UINT8 IfaceA1[4] = {0x11};
static CONST UINT8 IfaceA2[4] = {0x12};
static CONST UINT8 IfaceB[4] = {0x20};
static CONST UINT8 IfaceC[4] = {0x30};
static CONST UINT8 IfaceD[4] = {0x40};
static CONST UINT8 IfaceE[4] = {0x50};
static CONST UINT8 IfaceF[4] = {0x60};
static CONST UINT8 IfaceG0[4] = {0x70};
static CONST UINT8 IfaceG1[4] = {0x71};
static CONST UINT8 IfaceI[4] = {0x80};

typedef struct {
  UINT32 Step;
  UINT32 A;
  UINT32 B;
  UINT32 C;
} PROBE_RECORD;

static VOID Record(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Step, IN UINT32 A,
                   IN UINT32 B, IN UINT32 C) {
  PCD_PPI *Pcd = NULL;
  if ((*PeiServices)->LocatePpi(PeiServices, &PCD_PPI_GUID, 0, NULL, (VOID **)&Pcd) != 0 ||
      Pcd == NULL) {
    return;
  }
  PROBE_RECORD Entry = {Step, A, B, C};
  UINTN Size = sizeof(Entry);
  (VOID) Pcd->SetPtr(PROBE_TOKEN, &Size, &Entry);
}

static UINT32 IdOf(IN CONST VOID *Ppi) {
  return Ppi == NULL ? 0xFFu : *(CONST UINT8 *)Ppi;
}

static EFI_STATUS EFIAPI ProbeNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                     IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);

// Notification ids sit in the flags' unused middle bits, so one callback
// tells them apart without writable state.
#define NOTIFY_ID(Id) ((UINTN)(Id) << 8)
#define ID_OF_FLAGS(Flags) (((Flags) >> 8) & 0xFF)

static CONST EFI_PEI_NOTIFY_DESCRIPTOR FirstNotifications[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | NOTIFY_ID(1), &PROBE_A, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | NOTIFY_ID(2), &PROBE_A, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | NOTIFY_ID(3), &PROBE_A, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(7),
     &PROBE_B, ProbeNotify},
};
static CONST EFI_PEI_NOTIFY_DESCRIPTOR LateNotification[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(4),
     &PROBE_A, ProbeNotify},
};
// The second entry names no notification type: the whole list is refused.
static CONST EFI_PEI_NOTIFY_DESCRIPTOR BadNotifications[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | NOTIFY_ID(5), &PROBE_A, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(6), &PROBE_A, ProbeNotify},
};

static CONST EFI_PEI_PPI_DESCRIPTOR TwoA[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &PROBE_A, (VOID *)IfaceA0},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_A, (VOID *)IfaceA1},
};
static CONST EFI_PEI_PPI_DESCRIPTOR ThirdA[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_A, (VOID *)IfaceA2},
};
// B is sound, C lacks the PPI flag: the whole list is refused.
static CONST EFI_PEI_PPI_DESCRIPTOR BadList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &PROBE_B, (VOID *)IfaceB},
    {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_C, (VOID *)IfaceC},
};
// Re-entrancy: a callback on D (id 8) installs E and registers more
// callbacks on D (id 9) and E (id 10) from inside the notification.
static CONST EFI_PEI_NOTIFY_DESCRIPTOR OnD[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | NOTIFY_ID(8), &PROBE_D, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(11),
     &PROBE_E, ProbeNotify},
};
static CONST EFI_PEI_NOTIFY_DESCRIPTOR Nested[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | NOTIFY_ID(9), &PROBE_D, ProbeNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(10),
     &PROBE_E, ProbeNotify},
};
static CONST EFI_PEI_PPI_DESCRIPTOR InstallD[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_D, (VOID *)IfaceD},
};
static CONST EFI_PEI_PPI_DESCRIPTOR InstallE[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_E, (VOID *)IfaceE},
};

// Both notify-type bits: PeiNotifyPpi puts it on the callback list alone,
// so it fires inside the install of F and never at dispatch.
static CONST EFI_PEI_NOTIFY_DESCRIPTOR BothBits[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH |
         EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(12),
     &PROBE_F, ProbeNotify},
};
static CONST EFI_PEI_PPI_DESCRIPTOR InstallF[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_F, (VOID *)IfaceF},
};
// Registered by the dispatch notification on A (id 3) the first time it
// runs: ProcessDispatchNotifyList's first loop pairs it with every A
// installed before.
static CONST EFI_PEI_NOTIFY_DESCRIPTOR DispatchInside[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST | NOTIFY_ID(13),
     &PROBE_A, ProbeNotify},
};
static CONST EFI_PEI_PPI_DESCRIPTOR InstallI[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PROBE_I, (VOID *)IfaceI},
};

static CONST EFI_PEI_PPI_DESCRIPTOR Announcement = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                        EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &SECURITY_CONFIG_PUBLISHED_PPI_GUID, NULL};

static EFI_STATUS EFIAPI ProbeNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                     IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi) {
  CONST UINT32 Id = (UINT32)ID_OF_FLAGS(NotifyDescriptor->Flags);
  Record(PeiServices, 0xC0, Id, IdOf(Ppi), 0);
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  if (Id == 8) {
    Record(PeiServices, 0xC8, Services->InstallPpi(PeiServices, InstallE), 0, 0);
    Record(PeiServices, 0xC8, Services->NotifyPpi(PeiServices, Nested), 1, 0);
  }
  if (Id == 3 && IdOf(Ppi) == 0x10) {
    Record(PeiServices, 0xC8, Services->NotifyPpi(PeiServices, DispatchInside), 13, 0);
  }
  return EFI_SUCCESS;
}

// What a changed descriptor's notify function points to instead.
static EFI_STATUS EFIAPI OtherNotify(IN CONST EFI_PEI_SERVICES **PeiServices,
                                     IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi) {
  Record(PeiServices, 0xC1, (UINT32)ID_OF_FLAGS(NotifyDescriptor->Flags), IdOf(Ppi), 0);
  return EFI_SUCCESS;
}

static VOID Locate(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Step, IN CONST EFI_GUID *Guid,
                   IN UINTN Instance) {
  VOID *Ppi = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, NULL, &Ppi);
  Record(PeiServices, Step, (UINT32)Instance, Status, IdOf(Ppi));
}

static EFI_STATUS Allocate(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT32 Step, IN UINTN Size) {
  VOID *Untouched = (VOID *)(UINTN)0x5A5A5A50;
  VOID *Buffer = Untouched;
  EFI_STATUS Status = (*PeiServices)->AllocatePool(PeiServices, Size, &Buffer);
  UINT32 Alignment = 0;
  while (Alignment < 12 && ((UINTN)Buffer & (1u << Alignment)) == 0) {
    Alignment++;
  }
  // What the pool hands out is aligned to at least 2^Alignment; a refused
  // call leaves the pointer as it was (0xEE) or sets it to NULL (0xDD).
  Record(PeiServices, Step, (UINT32)Size, Status,
         Buffer == Untouched ? 0xEEu
         : Buffer == NULL    ? 0xDDu
                             : (Alignment >= 3 ? 3u : Alignment));
  return Status;
}

// Descriptors the probe changes after registering them, in pool memory.
typedef struct {
  EFI_GUID Guid; // the PPI's
  EFI_PEI_PPI_DESCRIPTOR Ppi;
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
} CHANGED_DESCRIPTORS;

static VOID ChangeDescriptors(IN CONST EFI_PEI_SERVICES **PeiServices) {
  CONST EFI_PEI_SERVICES *Services = *PeiServices;
  CHANGED_DESCRIPTORS *D = NULL;
  EFI_STATUS Status = Services->AllocatePool(PeiServices, sizeof(*D), (VOID **)&D);
  if (Status != 0 || D == NULL) {
    Record(PeiServices, 14, 0xFFFF, Status, 0);
    return;
  }
  D->Guid = PROBE_G;
  D->Ppi.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  D->Ppi.Guid = &D->Guid;
  D->Ppi.Ppi = (VOID *)IfaceG0;
  Record(PeiServices, 14, Services->InstallPpi(PeiServices, &D->Ppi), 0, 0);

  // PeiLocatePpi reads the descriptor's interface and GUID as they are now.
  D->Ppi.Ppi = (VOID *)IfaceG1;
  Locate(PeiServices, 14, &PROBE_G, 0);
  D->Guid.Data4[7] = PROBE_H.Data4[7];
  Locate(PeiServices, 14, &PROBE_G, 0);
  Locate(PeiServices, 14, &PROBE_H, 0);

  // ProcessNotify matches the PPI by the GUID it names now (H): the
  // callback fires at once.
  D->Notify.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST |
                    NOTIFY_ID(14);
  D->Notify.Guid = &PROBE_H;
  D->Notify.Notify = ProbeNotify;
  Record(PeiServices, 14, Services->NotifyPpi(PeiServices, &D->Notify), 1, 0);

  // A registered notification's GUID and function changed: the core matches
  // I and calls the new function (the flags it reads no more, but the
  // callback tells its id from them).
  D->Notify.Guid = &PROBE_I;
  D->Notify.Notify = OtherNotify;
  D->Notify.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST |
                    NOTIFY_ID(15);
  Record(PeiServices, 14, Services->InstallPpi(PeiServices, InstallI), 2, 0);
}

// The scenario's store (probe.json) holds "PrV" under PROBE_A with 5 bytes
// and "PrZ" under PROBE_A with none.
typedef struct {
  CONST CHAR16 *Name;
  CONST EFI_GUID *Guid;
  UINTN Size;
  BOOLEAN Data;
  BOOLEAN Attributes;
} VARIABLE_CALL;

static CONST VARIABLE_CALL VariableCalls[] = {
    {u"PrV", &PROBE_A, 16, TRUE, TRUE},
    {u"PrV", &PROBE_A, 5, TRUE, TRUE},
    {u"PrV", &PROBE_A, 2, TRUE, TRUE},
    {u"PrV", &PROBE_A, 2, TRUE, FALSE},
    {u"PrV", &PROBE_A, 0, FALSE, TRUE},
    {u"PrV", &PROBE_A, 16, FALSE, FALSE},
    {u"prV", &PROBE_A, 16, TRUE, TRUE},
    {u"PrV", &PROBE_B, 16, TRUE, TRUE},
    {u"PrVx", &PROBE_A, 16, TRUE, TRUE},
    {u"Pr", &PROBE_A, 16, TRUE, TRUE},
    {u"", &PROBE_A, 16, TRUE, TRUE},
    {NULL, &PROBE_A, 16, TRUE, TRUE},
    {u"PrV", NULL, 16, TRUE, TRUE},
    // "PrZ" holds no data: a buffer is still asked for.
    {u"PrZ", &PROBE_A, 0, FALSE, TRUE},
    {u"PrZ", &PROBE_A, 16, FALSE, TRUE},
    {u"PrZ", &PROBE_A, 0, TRUE, TRUE},
};

static VOID ReadVariables(IN CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = NULL;
  if ((*PeiServices)
              ->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, NULL,
                          (VOID **)&Variables) != 0 ||
      Variables == NULL) {
    Record(PeiServices, 11, 0xFFFF, 0, 0);
    return;
  }
  for (UINTN Index = 0; Index < sizeof(VariableCalls) / sizeof(VariableCalls[0]); Index++) {
    CONST VARIABLE_CALL *Call = &VariableCalls[Index];
    UINT8 Buffer[16];
    for (UINTN Byte = 0; Byte < sizeof(Buffer); Byte++) {
      Buffer[Byte] = 0xEE;
    }
    UINT32 Attributes = 0xEEEEEEEE;
    UINTN Size = Call->Size;
    EFI_STATUS Status = Variables->GetVariable(Variables, Call->Name, Call->Guid,
                                               Call->Attributes ? &Attributes : NULL, &Size,
                                               Call->Data ? Buffer : NULL);
    // Which call, the attributes' low byte and the first two data bytes as
    // they were left, the status, the size as it was left.
    Record(PeiServices, 11,
           (UINT32)Index | (Attributes & 0xFF) << 8 | (UINT32)Buffer[0] << 16 |
               (UINT32)Buffer[4] << 24,
           Status, (UINT32)Size);
  }
}

extern "C" EFI_STATUS EFIAPI ProbePeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                           IN CONST EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  CONST EFI_PEI_SERVICES *Services = *PeiServices;

  // Callbacks and a dispatch notification on A, a callback on B.
  Record(PeiServices, 1, Services->NotifyPpi(PeiServices, FirstNotifications), 0, 0);
  // Two A in one list: each callback once per descriptor, inside the call.
  Record(PeiServices, 2, Services->InstallPpi(PeiServices, TwoA), 0, 0);
  // A callback on an A already installed fires at once, per instance.
  Record(PeiServices, 3, Services->NotifyPpi(PeiServices, LateNotification), 0, 0);
  for (UINTN Instance = 0; Instance < 3; Instance++) {
    Locate(PeiServices, 4, &PROBE_A, Instance);
  }
  // A list with a bad descriptor: refused, and its sound first entry too?
  Record(PeiServices, 5, Services->InstallPpi(PeiServices, BadList), 0, 0);
  Locate(PeiServices, 5, &PROBE_B, 0);
  Record(PeiServices, 6, Services->InstallPpi(PeiServices, NULL), 0, 0);
  Record(PeiServices, 6, Services->NotifyPpi(PeiServices, NULL), 0, 0);
  // A bad notification list, then an install that shows what was kept.
  Record(PeiServices, 7, Services->NotifyPpi(PeiServices, BadNotifications), 0, 0);
  Record(PeiServices, 7, Services->InstallPpi(PeiServices, ThirdA), 1, 0);

  // Notifications and installations from inside a callback.
  Record(PeiServices, 10, Services->NotifyPpi(PeiServices, OnD), 0, 0);
  Record(PeiServices, 10, Services->InstallPpi(PeiServices, InstallD), 1, 0);
  Locate(PeiServices, 10, &PROBE_E, 0);

  ReadVariables(PeiServices);

  // A descriptor with both notify-type bits.
  Record(PeiServices, 12, Services->NotifyPpi(PeiServices, BothBits), 0, 0);
  Record(PeiServices, 12, Services->InstallPpi(PeiServices, InstallF), 1, 0);

  ChangeDescriptors(PeiServices);

  static CONST UINTN Sizes[] = {1, 3, 8, 13, 24, 0, 0xFFF0, 0xFFF1, 0x10000, 0x100000};
  for (UINTN Index = 0; Index < sizeof(Sizes) / sizeof(Sizes[0]); Index++) {
    Allocate(PeiServices, 8, Sizes[Index]);
  }
  // Until the pool is exhausted (bounded: the scenario grants 1 MiB), then
  // a request no pool HOB could hold.
  for (UINTN Count = 0; Count < 32 && Allocate(PeiServices, 15, 0xFFF0) == 0; Count++) {
  }
  Allocate(PeiServices, 15, 0xFFF1);

  // Dispatch notifications (id 3) run once this entry point has returned.
  Record(PeiServices, 9, Services->InstallPpi(PeiServices, &Announcement), 0, 0);
  return EFI_SUCCESS;
}
