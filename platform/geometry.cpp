#include "platform/geometry.h"

#include <nlohmann/json.hpp>

namespace platform {

bool Rect::intersects(const Rect& other) const {
    if (isNull || other.isNull) return false;
    if (width <= 0 || height <= 0 || other.width <= 0 || other.height <= 0) return false;
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
           other.y < y + height;
}

std::optional<Rect> rectFromDictionary(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    double parts[4];
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    for (int i = 0; i < 4; ++i) {
        auto it = value.find(keys[i]);
        if (it == value.end() || !it->is_number()) return std::nullopt;
        parts[i] = it->get<double>();
    }
    Rect r;
    r.x = parts[0];
    r.y = parts[1];
    r.width = parts[2];
    r.height = parts[3];
    return r;
}

}  // namespace platform
