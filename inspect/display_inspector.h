#pragma once
#include "common/json.h"

// Display inspection: a stateless check returning the display report.
namespace MacDisplayInspector {
json::Value check();
}
