#pragma once

// Tells the service manager how the process is doing, through libsystemd's
// sd_notify, so that `systemctl start` returns once the port listens and a
// failed start fails it. Only a process that the manager started for a
// Type=notify unit has NOTIFY_SOCKET set; without it every call does nothing
// and succeeds, so the program behaves the same outside systemd.

#include <string_view>

#include "platform/core/error.h"

namespace platform::systemd {

// Start-up is over: the listening socket is open ("READY=1"). Also ends a
// reload begun with NotifyReloading.
[[nodiscard]] Result<void> NotifyReady();
// The orderly stop has begun ("STOPPING=1").
[[nodiscard]] Result<void> NotifyStopping();
// A reload of the settings has begun ("RELOADING=1").
[[nodiscard]] Result<void> NotifyReloading();

// Sends `state` (newline-separated assignments) as given; the three above are
// this with fixed texts.
[[nodiscard]] Result<void> Notify(std::string_view state);

}  // namespace platform::systemd
