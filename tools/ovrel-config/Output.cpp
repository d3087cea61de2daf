// SPDX-License-Identifier: Apache-2.0
#include "Output.h"

#include <cstdio>

namespace ovrel::tool {
namespace {

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) {
    text.resize(width, ' ');
  }
  return text;
}

}  // namespace

void WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const std::string text = Json::writeString(builder, value);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
}

std::string LabelledLine(const std::string& label, const std::string& value) {
  return Padded(label + ":", 22) + " " + value + "\n";
}

Json::Value OnlineSettingsJson(const COnlineClientConf& conf) {
  Json::Value online(Json::objectValue);
  const ovrel::COnlineSettings settings = conf.GetSettings();
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    online[table[i].m_szKey] = Json::Int64{settings.*table[i].m_pField};
  }
  return online;
}

std::string OnlineSettingsText(const COnlineClientConf& conf) {
  std::string out;
  const ovrel::COnlineSettings settings = conf.GetSettings();
  const ovrel::COnlineSettingInfo* table = COnlineClientConf::GetSettingTable();
  for (size_t i = 0; i < ovrel::kOnlineSettingCount; ++i) {
    const long value = settings.*table[i].m_pField;
    std::string line = "  " + Padded(table[i].m_szKey, 27) + " " + std::to_string(value);
    if (value != table[i].m_nDefault) {
      line = Padded(line, 42) + " (default " + std::to_string(table[i].m_nDefault) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ovrel::tool
