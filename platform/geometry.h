#pragma once
#include <optional>
#include <nlohmann/json_fwd.hpp>

namespace platform {

// CGRect with the null rectangle of Quartz (CGRectNull): a null rectangle has no size.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isNull = false;

    static Rect null() { Rect r; r.isNull = true; return r; }
    double widthOrZero() const { return isNull ? 0 : width; }
    double heightOrZero() const { return isNull ? 0 : height; }
    // CGRectIntersectsRect: false for null or empty rectangles.
    bool intersects(const Rect& other) const;
};

// CGRectMakeWithDictionaryRepresentation over a bounds dictionary {"X","Y","Width","Height"}:
// nullopt when the value is not such a dictionary of numbers.
std::optional<Rect> rectFromDictionary(const nlohmann::json& value);

}  // namespace platform
