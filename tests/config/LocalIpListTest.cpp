// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "SystemCallLayer.h"
#include "TestSupport.h"
#include "config/ConfigPrivate.h"
#include "config/LocalIpWalk.h"
#include "gtest/gtest.h"

namespace {

using ovrel::detail::ListLocalIpv4;
using Texts = std::vector<std::string>;

// Interface flags as the system reports them.
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
// An ordinary interface that is up, told from the loopback by the missing IFF_LOOPBACK.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
// Without IFF_UP. The walk is expected to list such an interface's address all the same.
constexpr unsigned kDown = 0;

// An interface list built in memory, in the order entries are added.
class FakeInterfaceList {
 public:
  // The socket address goes into its own deque and the entry points to it. The flags and name are
  // taken as given, so one name may be added several times, as getifaddrs does with one entry per
  // address.
  FakeInterfaceList& Ipv4(const char* name, unsigned flags, const char* address) {
    sockaddr_in& sin = m_ipv4.emplace_back();
    sin.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address, &sin.sin_addr), 1) << address;
    return Add(name, flags, reinterpret_cast<sockaddr*>(&sin));
  }
  FakeInterfaceList& Ipv6(const char* name, unsigned flags, const char* address) {
    sockaddr_in6& sin6 = m_ipv6.emplace_back();
    sin6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, address, &sin6.sin6_addr), 1) << address;
    return Add(name, flags, reinterpret_cast<sockaddr*>(&sin6));
  }
  // getifaddrs may report an interface with a null ifa_addr, so the walk has to test the pointer
  // before it reads the family.
  FakeInterfaceList& NoAddress(const char* name, unsigned flags) {
    return Add(name, flags, nullptr);
  }

  // An empty list has a null head.
  ifaddrs* head() { return m_entries.empty() ? nullptr : &m_entries.front(); }

 private:
  // The name is not copied, so it must outlive the list; the callers here pass string literals.
  // The cast is needed because ifa_name is a plain char*.
  FakeInterfaceList& Add(const char* name, unsigned flags, sockaddr* address) {
    ifaddrs& entry = m_entries.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    entry.ifa_flags = flags;
    entry.ifa_addr = address;
    // emplace_back() zeroes the new entry, so its ifa_next is null and ends the list. The entry
    // before it, if there is one, is then linked to it.
    if (m_entries.size() > 1) m_entries[m_entries.size() - 2].ifa_next = &entry;
    return *this;
  }

  // Deques keep the addresses of their elements as they grow.
  std::deque<ifaddrs> m_entries;
  std::deque<sockaddr_in> m_ipv4;
  std::deque<sockaddr_in6> m_ipv6;
};

// The walk's calls on a fake list, through the call table: getifaddrs
// hands out the list (or fails), getnameinfo is the system's unless
// replaced, the pause's nanosleep returns at once, and every call is
// counted.
class FakeSystem : public ovrel::test::SystemCallLayer {
 public:
  // Keeps a reference, so the list has to outlive this object.
  explicit FakeSystem(FakeInterfaceList& list) : m_list(list) {}

  int GetIfAddrs(ifaddrs** out) override {
    if (failGetIfAddrs) {
      errno = ENOMEM;
      return -1;
    }
    *out = m_list.head();
    return 0;
  }
  // Records the pointer and frees nothing, because the entries belong to the FakeInterfaceList's
  // deque. Tests read from the record that the walk gives back what it was handed.
  void FreeIfAddrs(ifaddrs* first) override { freed.push_back(first); }
  int GetNameInfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                  socklen_t servlen, int flags) override {
    // Counted before the two checks below, so the positions start at 1 and a conversion made to
    // fail is included in the count.
    ++conversions;
    // The walk passes an IPv4 socket address size, no service buffer and
    // numeric hosts only.
    EXPECT_EQ(salen, sizeof(sockaddr_in));
    EXPECT_EQ(hostlen, static_cast<socklen_t>(NI_MAXHOST));
    EXPECT_EQ(serv, nullptr);
    EXPECT_EQ(servlen, 0u);
    EXPECT_EQ(flags, NI_NUMERICHOST);
    if (conversions == failConversionAt) return conversionFailure;
    if (conversions == emptyConversionAt) return 0;
    // With NI_NUMERICHOST the system's call just formats the address, so the test does not depend
    // on name resolution.
    return SystemCallLayer::GetNameInfo(sa, salen, host, hostlen, serv, servlen, flags);
  }
  int NanoSleep(const timespec*, timespec*) override {
    ++pauses;
    return 0;
  }

  bool failGetIfAddrs = false;
  int failConversionAt = 0;  // 1-based; 0: never
  int conversionFailure = EAI_FAIL;
  int emptyConversionAt = 0;  // answers success with an empty buffer
  int conversions = 0;
  int pauses = 0;
  std::vector<ifaddrs*> freed;

 private:
  FakeInterfaceList& m_list;
};

// The loopback and eth0 with IPv4 addresses, with IPv6 and address-less
// entries around them, as getifaddrs lists them; eth1 repeats eth0's
// address and down0 is down.
FakeInterfaceList MixedHost() {
  FakeInterfaceList list;
  list.NoAddress("lo", kLoopback)
      .Ipv4("lo", kLoopback, "127.0.0.1")
      .Ipv6("lo", kLoopback, "::1")
      .NoAddress("eth0", kUp)
      .Ipv6("eth0", kUp, "fe80::1")
      .Ipv4("eth0", kUp, "10.0.0.5")
      .Ipv4("eth1", kUp, "10.0.0.5")
      .Ipv4("down0", kDown, "192.168.7.9");
  // The entries point at each other and at the socket addresses. Leaving the function by elision
  // or move keeps the deques' elements where they are, while a copy would still point into the
  // destroyed original.
  return list;
}

struct WalkCase {
  const char* label;
  int maxCount;
  int failConversionAt;
  int conversionFailure;
  int emptyConversionAt;
  Texts appended;
  int conversions;
};

TEST(LocalIpWalk, WalksIpv4EntriesInOrderWithinTheCount) {
  const std::vector<WalkCase> rows = {
      {"all, loopback, repeated and down included",
       10,
       0,
       0,
       0,
       {"127.0.0.1", "10.0.0.5", "10.0.0.5", "192.168.7.9"},
       4},
      {"count 1: loopback only", 1, 0, 0, 0, {"127.0.0.1"}, 1},
      {"count 2 skips IPv6 and address-less entries uncounted",
       2,
       0,
       0,
       0,
       {"127.0.0.1", "10.0.0.5"},
       2},
      {"count 0", 0, 0, 0, 0, {}, 0},
      {"negative count", -3, 0, 0, 0, {}, 0},
      {"negative conversion error stops the walk", 10, 2, EAI_FAIL, 0, {"127.0.0.1"}, 2},
      {"positive conversion error stops the walk", 10, 3, 1, 0, {"127.0.0.1", "10.0.0.5"}, 3},
      {"failure on the first entry", 10, 1, EAI_FAMILY, 0, {}, 1},
      {"empty conversion stops the walk", 10, 0, 0, 2, {"127.0.0.1"}, 2},
  };
  for (const WalkCase& row : rows) {
    SCOPED_TRACE(row.label);
    FakeInterfaceList list = MixedHost();
    FakeSystem system(list);
    system.failConversionAt = row.failConversionAt;
    system.conversionFailure = row.conversionFailure;
    system.emptyConversionAt = row.emptyConversionAt;
    // An entry that is there beforehand shows that the walk appends and does not replace, and that
    // it does not count against maxCount.
    Texts ips = {"kept"};
    // True also when a conversion stopped the walk; the addresses found before it are kept.
    EXPECT_TRUE(ListLocalIpv4(ips, row.maxCount));
    Texts expected = {"kept"};
    expected.insert(expected.end(), row.appended.begin(), row.appended.end());
    EXPECT_EQ(ips, expected);
    EXPECT_EQ(system.conversions, row.conversions);
    // The list is freed exactly once and from its head, also when the count is 0 or the walk stops
    // early.
    EXPECT_EQ(system.freed, std::vector<ifaddrs*>{list.head()});
    EXPECT_EQ(system.pauses, 0);
  }
}

TEST(LocalIpWalk, IPv6OnlyAndEmptyListsContributeNothing) {
  FakeInterfaceList ipv6Only;
  ipv6Only.Ipv6("lo", kLoopback, "::1").NoAddress("eth0", kUp).Ipv6("eth0", kUp, "2001:db8::5");
  FakeInterfaceList empty;
  for (FakeInterfaceList* list : {&ipv6Only, &empty}) {
    FakeSystem system(*list);
    Texts ips;
    EXPECT_TRUE(ListLocalIpv4(ips, 10));
    EXPECT_EQ(ips, Texts{});
    EXPECT_EQ(system.conversions, 0);
    // For the empty list the one recorded pointer is null, so the free is expected there too.
    EXPECT_EQ(system.freed.size(), 1u);
  }
}

TEST(LocalIpWalk, FailingInterfaceListIsLoggedAndLeavesTheListAlone) {
  ovrel::test::LogCapture log;
  FakeInterfaceList list = MixedHost();
  FakeSystem system(list);
  system.failGetIfAddrs = true;
  // Even a list already above the pause limit does not pause.
  Texts ips(40, "kept");
  EXPECT_FALSE(ListLocalIpv4(ips, 10));
  EXPECT_EQ(ips, Texts(40, "kept"));
  EXPECT_EQ(log.Lines(), Texts{"2|get if addrs failed."});
  // A failed getifaddrs hands out no list, so there is nothing to free.
  EXPECT_TRUE(system.freed.empty());
  EXPECT_EQ(system.pauses, 0);
}

TEST(LocalIpWalk, PausesOnceWhenTheListEndsAbove32) {
  struct PauseCase {
    const char* label;
    size_t before;
    int maxCount;
    int pauses;
  };
  // The size of the whole list decides, not the number added: 33 entries beforehand cause the
  // pause although none is added, while 30 + 2 = 32 is still within the limit.
  const PauseCase rows[] = {
      {"30 + 2 = 32", 30, 2, 0},
      {"30 + 3 = 33", 30, 3, 1},
      {"33 before, none added", 33, 0, 1},
      {"32 before, none added", 32, 0, 0},
  };
  for (const PauseCase& row : rows) {
    SCOPED_TRACE(row.label);
    FakeInterfaceList list = MixedHost();
    FakeSystem system(list);
    Texts ips(row.before, "kept");
    EXPECT_TRUE(ListLocalIpv4(ips, row.maxCount));
    EXPECT_EQ(system.pauses, row.pauses);
  }
}

TEST(LocalIpList, StoreListsTheHostsIpv4AddressesAsNumericText) {
  ovrel::test::ScratchTree tree;
  CConfigPrivate store;
  Texts ips = {"kept"};
  ASSERT_TRUE(store.GetLocalIpList(ips, 64));
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips.front(), "kept");
  // Runs on the real host, whose addresses are not known, so it checks the form of each text and
  // not how many there are. Index 0 is the "kept" entry.
  for (size_t i = 1; i < ips.size(); ++i) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, ips[i].c_str(), &address), 1) << ips[i];
  }
  Texts none;
  EXPECT_TRUE(store.GetLocalIpList(none, 0));
  EXPECT_TRUE(none.empty());
}

}  // namespace
