/** @file
  Dynamic PCD writes through the platform's PCD service. The service is
  located afresh before every write, and it copies what it is given, so a
  caller may reuse or clear its buffer as soon as a call returns.
**/
#ifndef PCD_PUBLISH_H_
#define PCD_PUBLISH_H_

#include "PiPei.h"
#include "Ppi/Pcd.h"

/**
  Locates instance 0 of the PCD service.

  @return The service's interface.
  @retval NULL  The service is not installed, or was installed without an
                interface: callers skip the write then.
**/
PCD_PPI *LocatePcdService(VOID);

/**
  Writes an 8-bit dynamic token through a freshly located PCD service. The
  service's status is dropped; without a service nothing is written.

  @param[in]  TokenNumber  The token to write.
  @param[in]  Value        The value to write.
**/
VOID Set8Token(IN UINTN TokenNumber, IN UINT8 Value);

/**
  Writes a boolean dynamic token through a freshly located PCD service. The
  service's status is dropped; without a service nothing is written.

  @param[in]  TokenNumber  The token to write.
  @param[in]  Value        Any nonzero value is written as TRUE.
**/
VOID SetBoolToken(IN UINTN TokenNumber, IN BOOLEAN Value);

/**
  Writes a pointer dynamic token through a freshly located PCD service. The
  service copies the bytes, so Buffer may be reused or cleared on return.

  @param[in]      TokenNumber   The token to write.
  @param[in, out] SizeOfBuffer  On input, the number of bytes offered. On
                                output, what the service left there: on a
                                failure it may be the token's maximum size.
  @param[in]      Buffer        The bytes to write.

  @retval Buffer  The write succeeded, or it failed and the service left
                  *SizeOfBuffer at least the size offered.
  @retval NULL    The write failed and the service reduced *SizeOfBuffer, or
                  there is no service to write to.
**/
VOID *SetPtrToken(IN UINTN TokenNumber, IN OUT UINTN *SizeOfBuffer, IN VOID *Buffer);

#endif
