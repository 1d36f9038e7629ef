#include "inspect/display_inspector.h"

// Placeholder until the inspector lands.
json::Value MacDisplayInspector::check() { return json::Value::object(); }
