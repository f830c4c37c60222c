/** @file
  The dynamic PCD database service, installed as a PPI by the platform's
  PCD module. Only the three setters the module calls are typed; the other
  slots keep their positions.
**/
#ifndef PPI_PCD_H_
#define PPI_PCD_H_

#include "PiPei.h"

constexpr EFI_GUID PCD_PPI_GUID = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

/**
  Sets an 8-bit dynamic token.

  @param[in]  TokenNumber  The token.
  @param[in]  Value        Its new value.

  @retval EFI_SUCCESS            The value was set.
  @retval EFI_INVALID_PARAMETER  The token's size is not one byte; its value
                                 is unchanged.
**/
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET8)(IN UINTN TokenNumber, IN UINT8 Value);

/**
  Sets a pointer dynamic token, copying the bytes.

  @param[in]      TokenNumber   The token.
  @param[in, out] SizeOfBuffer  On input, the number of bytes offered, which
                                becomes the token's size. On a failure the
                                service may leave the token's maximum size in
                                it.
  @param[in]      Buffer        The bytes.

  @retval EFI_SUCCESS            The bytes were copied.
  @retval EFI_INVALID_PARAMETER  More bytes than the token's maximum size:
                                 nothing was copied.
**/
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_POINTER)(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer,
                                                IN VOID *Buffer);

/**
  Sets a boolean dynamic token.

  @param[in]  TokenNumber  The token.
  @param[in]  Value        Its new value.

  @retval EFI_SUCCESS            The value was set.
  @retval EFI_INVALID_PARAMETER  The token's size is not one byte; its value
                                 is unchanged.
**/
typedef EFI_STATUS(EFIAPI *PCD_PPI_SET_BOOLEAN)(IN UINTN TokenNumber, IN BOOLEAN Value);

typedef struct {
  EFI_PEI_UNUSED_SERVICE SetSku;   // 1st
  EFI_PEI_UNUSED_SERVICE Get[7];   // 2nd to 8th
  EFI_PEI_UNUSED_SERVICE GetEx[7]; // 9th to 15th
  PCD_PPI_SET8 Set8;               // 16th
  EFI_PEI_UNUSED_SERVICE Set16;    // 17th
  EFI_PEI_UNUSED_SERVICE Set32;    // 18th
  EFI_PEI_UNUSED_SERVICE Set64;    // 19th
  PCD_PPI_SET_POINTER SetPtr;      // 20th
  PCD_PPI_SET_BOOLEAN SetBool;     // 21st
  EFI_PEI_UNUSED_SERVICE SetEx[6]; // 22nd to 27th
  EFI_PEI_UNUSED_SERVICE CallbackOnSet;
  EFI_PEI_UNUSED_SERVICE CancelCallback;
  EFI_PEI_UNUSED_SERVICE GetNextToken;
  EFI_PEI_UNUSED_SERVICE GetNextTokenSpace;
} PCD_PPI;

#if defined(__i386__)
static_assert(offsetof(PCD_PPI, Set8) == 0x3C, "Set8");
static_assert(offsetof(PCD_PPI, SetPtr) == 0x4C, "SetPtr");
static_assert(offsetof(PCD_PPI, SetBool) == 0x50, "SetBool");
static_assert(sizeof(PCD_PPI) == 31 * 4, "PCD_PPI size");
#elif defined(__x86_64__)
static_assert(offsetof(PCD_PPI, Set8) == 15 * 8, "Set8");
static_assert(offsetof(PCD_PPI, SetPtr) == 19 * 8, "SetPtr");
static_assert(offsetof(PCD_PPI, SetBool) == 20 * 8, "SetBool");
#endif

#endif
