#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

namespace platform::systemd {

Result<void> Notify(std::string_view state) {
  // NOTIFY_SOCKET stays in the environment: the process reports more than once.
  const int rc = ::sd_notify(0, std::string(state).c_str());
  if (rc < 0) {
    return Fail(ErrorCode::kIo, "failed to notify the service manager of \"{}\": {}", state,
                std::strerror(-rc));
  }
  return {};
}

Result<void> NotifyReady() { return Notify("READY=1"); }
Result<void> NotifyStopping() { return Notify("STOPPING=1"); }
Result<void> NotifyReloading() { return Notify("RELOADING=1"); }

}  // namespace platform::systemd
