// SPDX-License-Identifier: Apache-2.0
// The walk over the host's interface addresses behind
// CConfigPrivate::GetLocalIpList.

#ifndef OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_
#define OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_

#include <string>
#include <vector>

namespace ovrel::detail {

// Appends to ips the numeric texts of the IPv4 addresses of the host's
// interface list (getifaddrs, converted by getnameinfo), in its order,
// looking at no more than maxCount IPv4 entries (none when maxCount <= 0).
// Entries without an address or of another family are skipped; interface
// names and flags are not looked at. The walk stops at the first address
// that does not convert. When ips then holds more than 32 texts (those it
// held before included), pauses once (zaq::CSleepUtil::SleepToLimitCpu).
// True; false with ips untouched and the level-2 line "get if addrs
// failed." when the list cannot be obtained. The list is always released,
// also when an allocation failure passes. Any thread; no lock.
bool ListLocalIpv4(std::vector<std::string>& ips, int maxCount);

}  // namespace ovrel::detail

#endif  // OVREL_SRC_CONFIG_LOCAL_IP_WALK_H_
