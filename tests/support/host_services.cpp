#include "support/host_services.h"

#include <gtest/gtest.h>

#include "platform/portable_dispatch.h"
#include "platform/services.h"

namespace testsupport {

void useHostServices() {
    if (platform::services().process == platform::nativeServices().process) return;
    platform::Services host = platform::nativeServices();
    // Tests wait for quiescence, which only the portable dispatch keeps track of.
    host.dispatch = &platform::dispatch::portableDispatch();
    platform::install(host);
}

namespace {
// Installs the host backend before the first test, while this is the only thread.
class HostServicesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { useHostServices(); }
};
[[maybe_unused]] ::testing::Environment* const kHostServicesEnvironment =
    ::testing::AddGlobalTestEnvironment(new HostServicesEnvironment);
}  // namespace

}  // namespace testsupport
