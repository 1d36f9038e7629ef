#pragma once

namespace testsupport {

// Makes the Linux host backend the installed one. Writes the installed services only when
// another backend is installed: threads of earlier tests (timers, queues) may still read them.
void useHostServices();

}  // namespace testsupport
