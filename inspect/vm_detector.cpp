#include "inspect/vm_detector.h"

// Placeholder until the detector lands.
json::Value MacVmDetector::check() { return json::Value::object(); }
void registerInspectCommands() {}
