// How a DOS file name reaches the host's file system.
#pragma once

namespace services {

inline constexpr int HostNameSize = 80;  // 79 characters and the NUL

/// Maps the DOS name s[0..n) onto a host path: drops a drive prefix, turns backslashes into
/// slashes, "." for nothing left, and matches each missing component without regard to case.
void MapHostName(const char* s, int n, char (&host)[HostNameSize]);

}  // namespace services
