// Compiled for IA-32 alone (tools/pei/CMakeLists.txt): the service table's
// offsets against Include/ with 4-byte pointers, as the image sees them.
#include "ServiceLayout.h"
