#pragma once
// macOS only: Foundation strings as C++ text, for the Objective-C++ files; no policy.
#import <Foundation/Foundation.h>

#include <optional>
#include <string>

namespace platform::macos {

// nullopt for nil (or a string without a UTF-8 form).
inline std::optional<std::string> textOf(NSString* string) {
    const char* utf8 = string.UTF8String;
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8);
}

}  // namespace platform::macos
