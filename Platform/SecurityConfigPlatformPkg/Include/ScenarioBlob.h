/** @file
  The scenario blob the host passes in fw_cfg, in the record format the
  project's OVMF harness reads (tools/ovmf/ScenarioBlobFormat.h, shared so
  that one host writer serves both).
**/
#ifndef SCENARIO_BLOB_H_
#define SCENARIO_BLOB_H_

#include <PiPei.h>

#ifndef static_assert
#define static_assert  _Static_assert
#endif

#include "../../../tools/ovmf/ScenarioBlobFormat.h"

#endif
