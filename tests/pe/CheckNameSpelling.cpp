// Compiled, not run: a finding names its check from pe::kCheckNames, so
// with MISSPELT defined this file must not compile, and without it it must.
#include "Finding.h"

void Report(pe::FindingList &findings) {
#ifdef MISSPELT
  findings.Add("xip_base", "the flash address is not the image base");
#else
  findings.Add("xip-base", "the flash address is not the image base");
#endif
}
