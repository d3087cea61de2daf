// SPDX-License-Identifier: Apache-2.0
#include "config/LocalIpWalk.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <utility>

#include "Posix.h"
#include "zaq/LogMessage.h"
#include "zaq/SleepUtil.h"

namespace ovrel::detail {
namespace {

// A list longer than this pauses the caller once.
constexpr size_t kPauseAbove = 32;

// Releases the interface list when the walk ends, however it ends.
class CInterfaceList {
 public:
  explicit CInterfaceList(ifaddrs* first) : m_pFirst(first) {}
  ~CInterfaceList() { zaq::posix::FreeInterfaces(m_pFirst); }
  CInterfaceList(const CInterfaceList&) = delete;
  CInterfaceList& operator=(const CInterfaceList&) = delete;

  const ifaddrs* First() const { return m_pFirst; }

 private:
  ifaddrs* const m_pFirst;
};

// The numeric text of an IPv4 address; empty when it does not convert (any
// nonzero result counts as failure, whatever its sign).
std::string NumericHost(const sockaddr* address) {
  char host[NI_MAXHOST] = {};
  const int rc =
      zaq::posix::NameInfo(address, sizeof(sockaddr_in), host, sizeof host, NI_NUMERICHOST);
  return rc == 0 ? std::string(host) : std::string();
}

}  // namespace

bool ListLocalIpv4(std::vector<std::string>& ips, int maxCount) {
  ifaddrs* first = nullptr;
  if (!zaq::posix::GetInterfaces(&first).ok()) {
    zaq::CLogMessage::GetInstance()->WriteLogMessage("get if addrs failed.", zaq::ZAQ_LOG_ERROR);
    return false;
  }
  {
    const CInterfaceList list(first);
    int looked = 0;
    for (const ifaddrs* entry = list.First(); entry != nullptr && looked < maxCount;
         entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      ++looked;
      std::string text = NumericHost(entry->ifa_addr);
      if (text.empty()) break;
      ips.push_back(std::move(text));
    }
  }
  if (ips.size() > kPauseAbove) zaq::CSleepUtil::SleepToLimitCpu();
  return true;
}

}  // namespace ovrel::detail
