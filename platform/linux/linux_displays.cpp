#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/linux/linux_backends.h"
#include "platform/linux/linux_inspect_readings.h"

namespace platform::linuxos {
namespace readings {
namespace {

std::string firstLine(const std::string& s) {
    std::string line = s.substr(0, s.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// "card0-eDP-1" -> "eDP", "card1-HDMI-A-1" -> "HDMI-A"; "" when the name is not a connector's.
std::string connectorType(const std::string& name) {
    if (name.rfind("card", 0) != 0) return "";
    const std::size_t first = name.find('-');
    const std::size_t last = name.rfind('-');
    if (first == std::string::npos || last <= first + 1) return "";
    return name.substr(first + 1, last - first - 1);
}

// A mode line such as "1920x1080" (interlaced modes carry a trailing "i").
std::optional<std::pair<double, double>> modeSize(const std::string& mode) {
    const std::size_t x = mode.find('x');
    if (x == std::string::npos || x == 0) return std::nullopt;
    auto digits = [](const std::string& s, std::size_t from, std::size_t to) -> std::optional<double> {
        double value = 0;
        std::size_t i = from;
        for (; i < to && s[i] >= '0' && s[i] <= '9' && i - from < 7; ++i) value = value * 10 + (s[i] - '0');
        if (i == from) return std::nullopt;
        return value;
    };
    const std::optional<double> w = digits(mode, 0, x);
    const std::optional<double> h = digits(mode, x + 1, mode.size());
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

}  // namespace

std::vector<DrmDisplay> drmDisplays(const SourcePaths& paths) {
    std::vector<std::string> connectors;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths.drmDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!connectorType(name).empty()) connectors.push_back(name);
    }
    std::sort(connectors.begin(), connectors.end());

    std::vector<DrmDisplay> displays;
    double nextX = 0;
    for (std::size_t i = 0; i < connectors.size(); ++i) {
        const std::string dir = paths.drmDir + "/" + connectors[i];
        if (firstLine(readSmallFile(dir + "/status").value_or("")) != "connected") continue;
        if (firstLine(readSmallFile(dir + "/enabled").value_or("")) != "enabled") continue;
        DrmDisplay d;
        d.id = static_cast<uint32_t>(i + 1);
        d.connector = connectors[i];
        const std::string type = connectorType(connectors[i]);
        d.builtin = type == "eDP" || type == "LVDS" || type == "DSI";
        d.bounds.x = nextX;
        if (auto size = modeSize(firstLine(readSmallFile(dir + "/modes").value_or("")))) {
            d.bounds.width = size->first;
            d.bounds.height = size->second;
        }
        nextX += d.bounds.width;
        displays.push_back(d);
    }
    return displays;
}

}  // namespace readings

namespace {

// Every query reads the connectors afresh, as the display services answer for the present.
class HostDisplays final : public Displays {
public:
    std::vector<uint32_t> onlineDisplays(uint32_t capacity) override { return ids(capacity); }
    // Linux has no separate notion of an online but inactive (hardware-mirrored) display.
    std::vector<uint32_t> activeDisplays(uint32_t capacity) override { return ids(capacity); }
    bool isBuiltin(uint32_t display) override {
        const std::optional<readings::DrmDisplay> d = find(display);
        return d && d->builtin;
    }
    bool isInMirrorSet(uint32_t) override { return false; }
    uint32_t mirrorsDisplay(uint32_t) override { return 0; }
    Rect bounds(uint32_t display) override {
        const std::optional<readings::DrmDisplay> d = find(display);
        return d ? d->bounds : Rect{};
    }

private:
    static std::vector<uint32_t> ids(uint32_t capacity) {
        std::vector<uint32_t> out;
        for (const readings::DrmDisplay& d : readings::drmDisplays(readings::SourcePaths{})) {
            if (out.size() >= capacity) break;
            out.push_back(d.id);
        }
        return out;
    }
    static std::optional<readings::DrmDisplay> find(uint32_t display) {
        for (const readings::DrmDisplay& d : readings::drmDisplays(readings::SourcePaths{})) {
            if (d.id == display) return d;
        }
        return std::nullopt;
    }
};

}  // namespace

Displays& displays() {
    static HostDisplays& d = *new HostDisplays();  // never destroyed: detached threads use it during exit
    return d;
}

}  // namespace platform::linuxos
