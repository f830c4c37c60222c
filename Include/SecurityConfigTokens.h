/** @file
  Dynamic PCD token numbers the module writes, and the fixed platform
  locations and indices it reads them from.
**/
#ifndef SECURITY_CONFIG_TOKENS_H_
#define SECURITY_CONFIG_TOKENS_H_

#include "PiPei.h"

// From "VexmarSecurityConfig" (byte offsets into the variable's data).
#define TOKEN_SECURITY_CONFIG_BYTE10 19u
#define TOKEN_SECURITY_CONFIG_BYTE49 20u
#define TOKEN_SECURITY_CONFIG_BYTE45 21u
#define TOKEN_SECURITY_CONFIG_BYTE47 24u
// From "VBC".
#define TOKEN_VBC_BYTE0 22u
#define TOKEN_VBC_BYTE4 23u
// From the flag word.
#define TOKEN_FLAG_BIT2_SET 5u
#define TOKEN_FLAG_BIT9_CLEAR 17u
#define TOKEN_FLAG_BITS3_4_CLEAR 14u
// Written, and only ever FALSE, when bits 3 and 4 are both clear; untouched otherwise.
#define TOKEN_CLEARED_WHEN_BITS3_4_CLEAR 12u
// The fixed 10-byte field.
#define TOKEN_FIXED_FIELD 16u
// Bit 2 of platform register 0x42.
#define TOKEN_REGISTER_BIT2_SET 25u
// Digest of the hash-source field, and whether it has been published.
#define TOKEN_CONFIG_DIGEST 26u
#define TOKEN_CONFIG_DIGEST_READY 27u

#define FLAG_WORD_ADDRESS 0xFF89D008u
#define FIXED_FIELD_ADDRESS 0xFF89D02Cu
#define FIXED_FIELD_SIZE 10u

#define FLAG_BIT2 0x0004u
#define FLAG_BITS3_4 0x0018u
#define FLAG_BIT9 0x0200u

#define PLATFORM_REGISTER_INDEX 0x42u
#define REGISTER_BIT2 0x04u

#define CONFIG_DIGEST_SIZE 32u

#endif
