#pragma once

namespace platform {

// The general pasteboard: [[NSPasteboard generalPasteboard] clearContents]. AppKit: called on
// the main thread. False when there is no pasteboard to clear.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual bool clearContents() = 0;
};

}  // namespace platform
