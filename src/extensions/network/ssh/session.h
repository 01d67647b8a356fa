// The host object behind the three connection operations `with-ssh` hands to its function.
#pragma once

#include <memory>
#include <utility>

#include "core/lisp.h"
#include "extensions/network/ssh/connection.h"

namespace loam::ssh {

// Keeps the connection alive for as long as any operation value or task refers to it. The
// connection itself is closed by `with-ssh` when its function returns; the operations then
// fail with the connection's end error.
class SshSession final : public HostObject {
 public:
  explicit SshSession(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
};

// The session behind an operation value (the native's handle).
inline SshSession& SessionOf(const Native& self) {
  auto* session = dynamic_cast<SshSession*>(self.Handle);
  if (!session) throw Fault("ssh operation without a connection");
  return *session;
}

}  // namespace loam::ssh
