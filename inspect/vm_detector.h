#pragma once
#include "common/json.h"

// Virtual-machine detection: a stateless check returning the VM report.
namespace MacVmDetector {
json::Value check();
}

// The IPC commands check_vm (and the display command, see display_inspector.h).
void registerInspectCommands();
