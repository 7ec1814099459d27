// The platform's side of the S3 and legacy hand-off in a scenario: the
// machine's software SMIs routed to the platform's SMM code, which reaches
// SMRAM and ordinary memory through the machine.
#pragma once

#include "platform/dxe/platform_protocols.h"

namespace sim {
class Machine;
}

namespace scenario {

// Every software SMI of the machine goes to the platform's handler.
void ConnectSmmCode(sim::Machine& machine);
// SMRAM, the SMI ports and the SMM code's memory access for the platform's
// protocols.
void ConfigureSmmPlatform(const sim::Machine& machine, PlatformProtocolsConfig* config);

// Names of the SMRAM CPU data regions, in region order.
const char* SmramCpuDataRegionName(unsigned region);

}  // namespace scenario
