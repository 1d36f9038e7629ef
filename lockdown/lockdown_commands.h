#pragma once

// start_lockdown/start_hook, stop_lockdown/stop_hook, pause_hook, resume_hook; and the
// shutdown hook: the lockdown stops before the process ends.
void registerLockdownCommands();
