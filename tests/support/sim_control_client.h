#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

// One connection to a simulated sidecar's control socket: a request line, a reply line.
class SimControlClient {
public:
    explicit SimControlClient(const std::string& socketPath);
    ~SimControlClient();
    SimControlClient(const SimControlClient&) = delete;
    SimControlClient& operator=(const SimControlClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The reply parsed, or null when none came within the timeout or it was not JSON.
    nlohmann::json request(const nlohmann::json& body) { return requestLine(body.dump()); }
    // Sends the text as it is (tests of malformed requests).
    nlohmann::json requestLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace testsupport
