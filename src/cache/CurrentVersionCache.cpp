// SPDX-License-Identifier: Apache-2.0
#include "CurrentVersionCache.h"

#include <json/reader.h>

#include "InstallLayout.h"
#include "fork/ForkHandlers.h"
#include "zaq/FileUtil.h"
#include "zaq/Locks.h"
#include "zaq/LogMessage.h"
#include "zaq/ToolUtil.h"

namespace {

const char kLogUnit[] = "CurrentVersionCache";
const char kSymbolMember[] = "do_execve_symbol";
const size_t kCacheSizeLimit = 10240;

// Parses text with jsoncpp's default reader, collecting comments. False for
// every text the reader refuses, also for one nested deeper than its depth
// limit, which it reports by throwing rather than by failing.
bool ParseCache(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    return reader.parse(text, root, true);
  } catch (const Json::Exception&) {
    return false;
  }
}

// Why the file text written for symbol would not give symbol back on the
// next read; null when it would. jsoncpp writes bytes that are not valid
// UTF-8 as U+FFFD, and the reader refuses a file above its size limit.
const char* WhyNotReadBack(const std::string& text, const std::string& symbol) {
  if (text.size() > kCacheSizeLimit) {
    return "the cache file would exceed the 10240 bytes a read accepts";
  }
  Json::Value root(Json::nullValue);
  if (!ParseCache(text, root) || GetJsonString(root, kSymbolMember) != symbol) {
    return "jsoncpp would not read it back byte for byte (it is not valid UTF-8)";
  }
  return nullptr;
}

}  // namespace

std::string GetJsonString(const Json::Value& value, const std::string& name) {
  if (!value.isObject()) return std::string();
  const Json::Value* member = value.find(name.data(), name.data() + name.size());
  if (member == nullptr || !member->isString()) return std::string();
  return member->asString();
}

std::string GetCurrentVersionCachePath() {
  return ovrel::detail::VersionCacheFile(zaq::CToolUtil::GetApplicationDirPath());
}

CCurrentVersionCache::CCurrentVersionCache() {
  ReadCache();
  // Last: nothing after it may throw, or the claim would outlive the cache.
  ovrel::detail::ClaimAcrossFork(this, &m_mutex);
}

CCurrentVersionCache::~CCurrentVersionCache() { ovrel::detail::StopClaimingAcrossFork(this); }

std::string CCurrentVersionCache::GetDoExecveSymbol() {
  zaq::CMutexLockUtil lock(&m_mutex);
  return m_strDoExecveSymbol;
}

int CCurrentVersionCache::CacheDoExecveSymbol(const std::string& symbol) {
  {
    zaq::CMutexLockUtil lock(&m_mutex);
    m_strDoExecveSymbol = symbol;
  }
  return SaveCache();
}

int CCurrentVersionCache::SaveCache() {
  const std::string symbol = GetDoExecveSymbol();
  Json::Value root(Json::nullValue);
  root[kSymbolMember] = Json::Value(symbol);
  const std::string text = root.toStyledString();
  if (const char* why = WhyNotReadBack(text, symbol)) {
    zaq::CLogMessage::GetInstance()->log(zaq::ZAQ_LOG_ERROR, kLogUnit, __LINE__,
                                         "do_execve symbol not saved: %s", why);
    return 0;
  }
  return zaq::CFileUtil::WriteNewFile(GetCurrentVersionCachePath(), text, false) ? 1 : 0;
}

int CCurrentVersionCache::ReadCache() {
  const std::string path = GetCurrentVersionCachePath();
  if (!zaq::CFileUtil::IsFile(path)) {
    zaq::CLogMessage::GetInstance()->WriteLogMessage("there is no cache", zaq::ZAQ_LOG_INFO);
    return 0;
  }
  const std::string content =
      zaq::CFileUtil::ReadFullFile(path, kCacheSizeLimit, zaq::CFileUtil::ReadRule::kAgentFile);
  if (content.empty()) return 0;
  Json::Value root(Json::nullValue);
  if (!ParseCache(content, root) || !root.isObject()) return 0;
  std::string symbol = GetJsonString(root, kSymbolMember);
  zaq::CMutexLockUtil lock(&m_mutex);
  m_strDoExecveSymbol.swap(symbol);
  return 1;
}

template class CSingleton<CCurrentVersionCache>;
