// The text of a failed system call on the POSIX side: "<op> <path>: <system's reason>".
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace loam::platform {

inline std::string Failure(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(err);
  return out;
}

}  // namespace loam::platform
