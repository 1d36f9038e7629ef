#include "common/text.h"

#include <cstdint>

namespace text {
namespace {

struct Decoded {
    char32_t codePoint;
    std::size_t length;  // bytes consumed; on error, the maximal invalid subpart (at least 1)
    bool valid;
};

// One UTF-8 sequence at s[i]; invalid input reports the maximal subpart to replace with U+FFFD.
Decoded decodeAt(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 == 0xE0) { need = 2; cp = b0 & 0x0F; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) { need = 2; cp = b0 & 0x0F; }
    else if (b0 == 0xED) { need = 2; cp = b0 & 0x0F; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; }
    else if (b0 == 0xF0) { need = 3; cp = b0 & 0x07; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) { need = 3; cp = b0 & 0x07; }
    else if (b0 == 0xF4) { need = 3; cp = b0 & 0x07; hi = 0x8F; }
    else return {0xFFFD, 1, false};
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        unsigned char b = byte(i + k);
        unsigned char low = (k == 1) ? lo : 0x80, high = (k == 1) ? hi : 0xBF;
        if (b < low || b > high) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isWhitespaceOrNewline(char32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Lower case of one code point, for the scripts a command name can plausibly hold.
void appendLower(std::string& out, char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return appendUtf8(out, cp + 32);
    if (cp < 0x80) return appendUtf8(out, cp);
    if (cp == 0x212A) return appendUtf8(out, 'k');        // KELVIN SIGN
    if (cp == 0x212B) return appendUtf8(out, 0xE5);       // ANGSTROM SIGN
    if (cp == 0x0130) {                                   // I WITH DOT ABOVE: i + combining dot
        appendUtf8(out, 'i');
        return appendUtf8(out, 0x0307);
    }
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return appendUtf8(out, cp + 32);
    if (cp >= 0x100 && cp <= 0x17F) {
        bool pairedEven = (cp <= 0x137) || (cp >= 0x14A && cp <= 0x177);
        bool pairedOdd = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (pairedEven && cp % 2 == 0 && cp != 0x130) return appendUtf8(out, cp + 1);
        if (pairedOdd && cp % 2 == 1) return appendUtf8(out, cp + 1);
        if (cp == 0x178) return appendUtf8(out, 0xFF);
        return appendUtf8(out, cp);
    }
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return appendUtf8(out, cp + 32);
    if (cp >= 0x410 && cp <= 0x42F) return appendUtf8(out, cp + 32);
    if (cp >= 0x400 && cp <= 0x40F) return appendUtf8(out, cp + 80);
    if (cp >= 0xFF21 && cp <= 0xFF3A) return appendUtf8(out, cp + 32);  // fullwidth Latin
    appendUtf8(out, cp);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string replacingInvalidUtf8(std::string_view s) {
    // Fast path: most lines are valid.
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        if (d.valid) out.append(s.substr(i, d.length));
        else appendUtf8(out, 0xFFFD);
        i += d.length;
    }
    return out;
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        Decoded d = decodeAt(s, begin);
        if (!d.valid || !isWhitespaceOrNewline(d.codePoint)) break;
        begin += d.length;
    }
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        Decoded d = decodeAt(s, start);
        if (!d.valid || start + d.length != end || !isWhitespaceOrNewline(d.codePoint)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string lowercased(std::string_view input) {
    const std::string s = replacingInvalidUtf8(input);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decodeAt(s, i);
        appendLower(out, d.codePoint);
        i += d.length;
    }
    return out;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lowercaseHex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace text
