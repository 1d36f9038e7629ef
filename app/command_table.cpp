#include "app/command_table.h"

#include "attestation/attestation.h"
#include "attestation/session_report.h"
#include "inspect/vm_detector.h"
#include "ipc/command_dispatcher.h"
#include "lockdown/lockdown_commands.h"

// Every IPC command the sidecar answers; names are distinct across modules.
void registerAllCommands() {
    ipc::registerGenericCommands();
    registerLockdownCommands();
    registerAttestationCommands();
    registerSessionReportCommands();
    registerInspectCommands();
}
