#pragma once
// macOS only: ownership and reading of Core Foundation values; no policy.
#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <utility>

namespace platform::macos {

// Owns one reference of a Core Foundation object (from a Create or Copy call) and releases it.
template <class Ref>
class CfOwned {
public:
    CfOwned() = default;
    explicit CfOwned(Ref ref) : ref_(ref) {}
    ~CfOwned() { reset(); }
    CfOwned(CfOwned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CfOwned& operator=(CfOwned&& other) noexcept {
        if (this != &other) {
            reset();
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }
    CfOwned(const CfOwned&) = delete;
    CfOwned& operator=(const CfOwned&) = delete;

    Ref get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    void reset(Ref ref = nullptr) {
        if (ref_ != nullptr) CFRelease(ref_);
        ref_ = ref;
    }
    // Gives the reference up to a new owner.
    Ref release() { return std::exchange(ref_, nullptr); }
    // For a call that hands a new reference out through a pointer: whatever was held is released.
    Ref* out() {
        reset();
        return &ref_;
    }

private:
    Ref ref_ = nullptr;
};

// The UTF-8 text of a CFString, embedded NULs kept (a lone UTF-16 surrogate, which UTF-8
// cannot carry, becomes '?'); nullopt when the value is not a string.
inline std::optional<std::string> utf8Text(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
    const CFStringRef string = static_cast<CFStringRef>(value);
    const CFRange all = CFRangeMake(0, CFStringGetLength(string));
    constexpr UInt8 kLossByte = '?';
    CFIndex bytes = 0;
    CFStringGetBytes(string, all, kCFStringEncodingUTF8, kLossByte, false, nullptr, 0, &bytes);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    CFStringGetBytes(string, all, kCFStringEncodingUTF8, kLossByte, false, reinterpret_cast<UInt8*>(text.data()),
                     bytes, &bytes);
    text.resize(static_cast<std::size_t>(bytes));
    return text;
}

// A new CFString of UTF-8 text; empty when the bytes are not UTF-8.
inline CfOwned<CFStringRef> makeCfString(const std::string& text) {
    return CfOwned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                        reinterpret_cast<const UInt8*>(text.data()),
                                                        static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

}  // namespace platform::macos
