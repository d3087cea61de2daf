// SPDX-License-Identifier: Apache-2.0
#include "config/LocalIpWalk.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <utility>

#include "zaq/LogMessage.h"
#include "zaq/SleepUtil.h"

namespace ovrel::detail {
namespace {

// A list longer than this pauses the caller once.
constexpr size_t kPauseAbove = 32;

// Releases the interface list when the walk ends, however it ends.
class CInterfaceList {
 public:
  CInterfaceList(const LocalIpCalls& calls, ifaddrs* first)
      : m_calls(calls), m_first(first) {}
  ~CInterfaceList() { m_calls.freeIfAddrs(m_first); }
  CInterfaceList(const CInterfaceList&) = delete;
  CInterfaceList& operator=(const CInterfaceList&) = delete;

  const ifaddrs* first() const { return m_first; }

 private:
  const LocalIpCalls& m_calls;
  ifaddrs* const m_first;
};

// The numeric text of an IPv4 address; empty when it does not convert (any
// nonzero result counts as failure, whatever its sign).
std::string NumericHost(const LocalIpCalls& calls, const sockaddr* address) {
  char host[NI_MAXHOST] = {};
  const int rc = calls.getNameInfo(address, sizeof(sockaddr_in), host, sizeof host,
                                   nullptr, 0, NI_NUMERICHOST);
  return rc == 0 ? std::string(host) : std::string();
}

}  // namespace

const LocalIpCalls& SystemLocalIpCalls() {
  static const LocalIpCalls calls{getifaddrs, freeifaddrs, getnameinfo,
                                  zaq::CSleepUtil::SleepToLimitCpu};
  return calls;
}

bool ListLocalIpv4(const LocalIpCalls& calls, std::vector<std::string>& ips,
                   int maxCount) {
  ifaddrs* first = nullptr;
  if (calls.getIfAddrs(&first) != 0) {
    zaq::CLogMessage::GetInstance()->WriteLogMessage("get if addrs failed.",
                                                     zaq::ZAQ_LOG_ERROR);
    return false;
  }
  {
    const CInterfaceList list(calls, first);
    int looked = 0;
    for (const ifaddrs* entry = list.first(); entry != nullptr && looked < maxCount;
         entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      ++looked;
      std::string text = NumericHost(calls, entry->ifa_addr);
      if (text.empty()) break;
      ips.push_back(std::move(text));
    }
  }
  if (ips.size() > kPauseAbove) calls.sleepToLimitCpu();
  return true;
}

}  // namespace ovrel::detail
