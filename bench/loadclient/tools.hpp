#pragma once
// The tools of qmload, one per sub-command, and their option reader.

#include <map>
#include <string>

namespace qm::bench {

// Options written "--name value"; a name without a value reads as "1".
class Args {
 public:
  Args(int argc, char** argv, int first);
  std::string text(const std::string& name, const std::string& fallback) const;
  std::string required(const std::string& name) const;
  double number(const std::string& name, double fallback) const;
  bool flag(const std::string& name) const { return values_.contains(name); }

 private:
  std::map<std::string, std::string> values_;
};

int runServe(const Args& args);
int runBulk(const Args& args);
int runChurn(const Args& args);
int runHold(const Args& args);
int runHandshakes(const Args& args);

}  // namespace qm::bench
