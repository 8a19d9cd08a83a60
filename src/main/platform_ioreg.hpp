#pragma once
// The machine's platform-expert report, the text `ioreg -rd1 -c IOPlatformExpertDevice` prints.
// Where the machine has no ioreg, a report of our own carries just the IOPlatformUUID line,
// made from the UUID the firmware reports or, failing that, the operating system's machine id.
#include "platform_process.hpp"

#include <string>

namespace orvalis {

struct PlatformIdFiles {
  std::string firmware_uuid = "/sys/class/dmi/id/product_uuid";
  std::string machine_id = "/etc/machine-id";
};

// Runs ioreg where PATH has it, otherwise writes our own report from `files`.
ProcessOutput platform_expert_report(const PlatformIdFiles& files = {});

// Our own report: one IOPlatformUUID line, or no line when neither file holds an id.
std::string platform_expert_report_from(const PlatformIdFiles& files);

}  // namespace orvalis
