#pragma once

namespace testsupport {

// Makes the host backend the installed one, with the portable dispatch. Writes the installed services only when
// another backend is installed: threads of earlier tests (timers, queues) may still read them.
void useHostServices();

}  // namespace testsupport
