#include "common/path_text.h"

#include <cstddef>
#include <string>
#include <vector>

namespace pathtext {

namespace {
// Runs of "/" collapsed, a trailing "/" removed (the root stays "/").
std::string fixingSlashes(const std::string& path) {
    std::string fixed;
    fixed.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !fixed.empty() && fixed.back() == '/') continue;
        fixed.push_back(c);
    }
    if (fixed.size() > 1 && fixed.back() == '/') fixed.pop_back();
    return fixed;
}

std::size_t startOfLastComponent(const std::string& fixed) {
    const std::size_t slash = fixed.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Start of the extension (after the dot) in the last component, or npos: a leading dot
// and the component ".." are not extensions.
std::size_t startOfExtension(const std::string& fixed) {
    const std::size_t componentStart = startOfLastComponent(fixed);
    const std::size_t dot = fixed.rfind('.');
    if (dot == std::string::npos || dot < componentStart) return std::string::npos;
    if (dot == componentStart) return std::string::npos;
    if (dot + 1 == fixed.size() && dot == componentStart + 1 && fixed[componentStart] == '.') {
        return std::string::npos;
    }
    return dot + 1;
}
}  // namespace

std::string lastComponent(const std::string& path) {
    const std::string fixed = fixingSlashes(path);
    if (fixed.size() <= 1) return fixed;
    return fixed.substr(startOfLastComponent(fixed));
}

std::string deletingLastComponent(const std::string& path) {
    const std::string fixed = fixingSlashes(path);
    if (fixed.empty() || fixed == "/") return fixed;
    const std::size_t start = startOfLastComponent(fixed);
    if (start == 0) return "";
    if (start == 1) return "/";
    return fixed.substr(0, start - 1);
}

std::string deletingExtension(const std::string& name) {
    const std::string fixed = fixingSlashes(name);
    if (fixed.empty() || fixed == "/") return fixed;
    const std::size_t extension = startOfExtension(fixed);
    if (extension == std::string::npos) return fixed;
    return fixed.substr(0, extension - 1);
}

std::string appendingComponent(const std::string& path, const std::string& component) {
    if (component.empty()) return path;
    if (path.empty()) return component;
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::size_t skip = 0;
    while (skip < component.size() && component[skip] == '/') ++skip;
    // Appended in place rather than with operator+: GCC 12 at -O3 reports a false -Wrestrict
    // inside the standard library for `"/" + std::string`.
    if (base == "/") base.clear();
    base += '/';
    base.append(component, skip);
    return base;
}

std::string standardized(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == ".") {
            // nothing
        } else if (component == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(component);  // a relative path keeps what it cannot climb
            }
        } else {
            kept.push_back(component);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result += '/';
        result += kept[i];
    }
    if (result.empty()) return ".";
    return result;
}

}  // namespace pathtext
