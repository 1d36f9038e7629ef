#pragma once
#include <cstdint>
#include <span>

namespace lockdown {

// One row of the shortcut table: matches when the key code is equal, every `required`
// modifier bit is set and no `forbidden` bit is set.
struct ShortcutRule {
    int rule;  // the rule's number; rows of one rule differ only in key code
    int64_t keyCode;
    uint64_t required;
    uint64_t forbidden;
    const char* key;
    const char* description;
};

// The rows in the order they are tried.
std::span<const ShortcutRule> shortcutRules();

// The first row that blocks a key with these flags, or nullptr. Bit i of allowedRows lets
// row i's key through (an exam policy's keys.allow).
const ShortcutRule* matchShortcutRule(int64_t keyCode, uint64_t flags, uint64_t allowedRows = 0);

}  // namespace lockdown
