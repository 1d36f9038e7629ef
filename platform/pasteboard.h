#pragma once

namespace platform {

// The general pasteboard: what the user copied, shared by every application of the session.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Empties it: [[NSPasteboard generalPasteboard] clearContents], which hands back the
    // pasteboard's new change count. AppKit: called on the main thread. True when there was a
    // pasteboard to clear (the general pasteboard object was obtained); false where the system
    // has none for this process.
    virtual bool clearContents() = 0;
};

}  // namespace platform
