// The `proxy` operation: a SOCKS5 proxy whose connections leave directly or through SSH.
#pragma once

#include "core/args.h"

namespace loam::socks5 {

// (proxy port [needProxy [report]]): listens on 127.0.0.1:port and serves every client on a
// task of its own, for as long as the process runs. Returns only when listening fails:
// "failed to listen on port %d: %s".
Result ProxyOperation(const Native& self, Args& a);

}  // namespace loam::socks5
