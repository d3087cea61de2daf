// SPDX-License-Identifier: Apache-2.0
// The expectation of a Prometheus text exposition, checked by a real parser
// of the format: check_prometheus.py beside this file, run with the
// system's python3 and its prometheus_client package
// (python3-prometheus-client, which scripts/setup installs).

#ifndef OVREL_TESTS_TOOLS_PROMETHEUS_CHECK_H_
#define OVREL_TESTS_TOOLS_PROMETHEUS_CHECK_H_

#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace ovrel::test {

// The families an exposition is expected to hold, as check_prometheus.py
// reads them.
class PrometheusExpectation {
 public:
  using Labels = std::map<std::string, std::string>;

  // A family with its type and no samples yet.
  void Family(const std::string& name, const char* type) {
    Json::Value& family = m_root["families"][name];
    family["type"] = type;
    family["samples"] = Json::Value(Json::arrayValue);
  }

  // A sample of family (declared before) that equals value.
  void Sample(const std::string& family, const Labels& labels, double value) {
    Json::Value sample = LabelsJson(labels);
    sample["value"] = value;
    m_root["families"][family]["samples"].append(sample);
  }

  // A sample of family whose value lies from min to max.
  void SampleIn(const std::string& family, const Labels& labels, double min, double max) {
    Json::Value sample = LabelsJson(labels);
    sample["min"] = min;
    sample["max"] = max;
    m_root["families"][family]["samples"].append(sample);
  }

  std::string Text() const {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, m_root);
  }

 private:
  static Json::Value LabelsJson(const Labels& labels) {
    Json::Value sample(Json::objectValue);
    sample["labels"] = Json::Value(Json::objectValue);
    for (const auto& [name, value] : labels) sample["labels"][name] = value;
    return sample;
  }

  Json::Value m_root{Json::objectValue};
};

// What the checker said, and its exit status (0: every family and sample
// as expected; -1 when it could not be run).
struct PrometheusCheckResult {
  int status = -1;
  std::string output;
};

// Runs the checker on the exposition file at path against expectation;
// the expectation goes to path + ".expected.json".
inline PrometheusCheckResult CheckPrometheusFile(const std::string& path,
                                                 const PrometheusExpectation& expectation) {
  PrometheusCheckResult result;
  const std::string expectedFile = path + ".expected.json";
  std::ofstream(expectedFile) << expectation.Text();
  const std::string command = std::string("/usr/bin/python3 '") + OVREL_PROMETHEUS_CHECKER + "' '" +
                              path + "' '" + expectedFile + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// True when the system's python3 has the parser.
inline bool HavePrometheusParser() {
  return std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") == 0;
}

}  // namespace ovrel::test

#endif  // OVREL_TESTS_TOOLS_PROMETHEUS_CHECK_H_
