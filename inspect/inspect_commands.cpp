#include <string>
#include <vector>

#include "inspect/display_inspector.h"
#include "inspect/vm_detector.h"
#include "ipc/command_dispatcher.h"
#include "ipc/ipc_output.h"

namespace {

// The report's indicators when they are a list of texts, else none.
json::Value indicatorList(const json::Value& report) {
    const json::Value* list = json::member(report, "indicators");
    if (list == nullptr || !list->is_array()) return json::Value::array();
    for (const json::Value& item : *list) {
        if (!item.is_string()) return json::Value::array();
    }
    return *list;
}

void handleCheckVm(const ipc::CommandRequest&) {
    const json::Value report = MacVmDetector::check();
    const bool isVm = json::boolMember(report, "isVm").value_or(false);
    const std::string vmType = json::stringMember(report, "vmType").value_or("none");
    const json::Value indicators = indicatorList(report);

    if (isVm) {
        std::string desc;
        for (std::size_t i = 0; i < indicators.size(); ++i) {
            if (i > 0) desc += "; ";
            desc += indicators[i].get<std::string>();
        }
        json::Value detected = json::Value::object();
        detected["event"] = "vm_detected";
        detected["type"] = "vm_detected";
        detected["key"] = vmType;
        detected["desc"] = desc;
        IpcOutput::send(detected);
    }

    json::Value reply = ipc::makeReply("vm_status", "check_vm", true);
    reply["isVm"] = isVm;
    reply["is_vm"] = isVm;
    reply["isRemote"] = false;
    reply["is_remote"] = false;
    reply["vmType"] = vmType;
    reply["vm_type"] = vmType;
    reply["indicators"] = indicators;
    reply["data"] = report;
    IpcOutput::send(reply);
}

void handleCheckDisplays(const ipc::CommandRequest&) {
    const json::Value report = MacDisplayInspector::check();
    json::Value reply = ipc::makeReply("display_status", "check_displays", true);
    for (const char* key : {"ok", "count", "onlineCount", "activeCount", "isMirrored", "universalControlActive",
                            "labels"}) {
        if (const json::Value* value = json::member(report, key)) reply[key] = *value;
    }
    reply["data"] = report;
    IpcOutput::send(reply);
}

}  // namespace

void registerInspectCommands() {
    ipc::registerCommand({"check_vm"}, handleCheckVm);
    ipc::registerCommand({"check_displays"}, handleCheckDisplays);
}
