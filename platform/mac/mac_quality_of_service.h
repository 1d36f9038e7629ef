#pragma once
// macOS only: the platform's quality-of-service classes as GCD's; no policy.
#include <sys/qos.h>

#include "platform/dispatch.h"

namespace platform::macos {

inline qos_class_t qosClassOf(dispatch::QualityOfService qos) {
    switch (qos) {
        case dispatch::QualityOfService::userInteractive:
            return QOS_CLASS_USER_INTERACTIVE;
        case dispatch::QualityOfService::userInitiated:
            return QOS_CLASS_USER_INITIATED;
        case dispatch::QualityOfService::standard:
            return QOS_CLASS_DEFAULT;
        case dispatch::QualityOfService::utility:
            return QOS_CLASS_UTILITY;
        case dispatch::QualityOfService::background:
            return QOS_CLASS_BACKGROUND;
    }
    return QOS_CLASS_DEFAULT;
}

}  // namespace platform::macos
