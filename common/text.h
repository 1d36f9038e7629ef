#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Text helpers with the Unicode semantics the protocol relies on.
namespace text {

// Trims leading and trailing Unicode white space and newlines (Z* categories, tab, LF, VT,
// FF, CR, NEL).
std::string trimWhitespaceAndNewlines(std::string_view s);

// Full Unicode lower-casing as far as command matching can observe it: ASCII letters and
// the characters whose lower case is ASCII (U+212A KELVIN SIGN -> "k"); Latin-1, Greek and
// Cyrillic capitals are lowered too. Invalid UTF-8 is replaced first.
std::string lowercased(std::string_view s);

// ASCII-only lower-casing (paths, markers).
std::string asciiLowercased(std::string_view s);

bool isValidUtf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string replacingInvalidUtf8(std::string_view s);

bool contains(std::string_view haystack, std::string_view needle);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Two lowercase hexadecimal digits per byte.
std::string lowercaseHex(const unsigned char* bytes, std::size_t count);

}  // namespace text
