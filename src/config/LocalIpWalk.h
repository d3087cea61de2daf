// SPDX-License-Identifier: Apache-2.0
// The walk over the host's interface addresses behind
// CConfigPrivate::GetLocalIpList, on system calls that tests can replace.

#ifndef OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_
#define OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_

#include <ifaddrs.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace ovrel::detail {

// The calls the walk makes, with the signatures of the libc functions of
// the same names.
struct LocalIpCalls {
  std::function<int(ifaddrs**)> getIfAddrs;
  std::function<void(ifaddrs*)> freeIfAddrs;
  std::function<int(const sockaddr*, socklen_t, char*, socklen_t, char*,
                    socklen_t, int)>
      getNameInfo;
  std::function<void()> sleepToLimitCpu;
};

// getifaddrs, freeifaddrs, getnameinfo and zaq::CSleepUtil::SleepToLimitCpu.
const LocalIpCalls& SystemLocalIpCalls();

// Appends to ips the numeric texts of the IPv4 addresses of the interface
// list, in its order, looking at no more than maxCount IPv4 entries (none
// when maxCount <= 0). Entries without an address or of another family are
// skipped; interface names and flags are not looked at. The walk stops at
// the first address that does not convert. When ips then holds more than 32
// texts (those it held before included), pauses once through
// sleepToLimitCpu. True; false with ips untouched and the level-2 line
// "get if addrs failed." when the list cannot be obtained. The list is
// always released, also when an allocation failure passes. Any thread; no
// lock.
bool ListLocalIpv4(const LocalIpCalls& calls, std::vector<std::string>& ips,
                   int maxCount);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_
