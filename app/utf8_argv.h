#pragma once
// argc/argv with UTF-8 arguments, for the entry points that hand them on as char**.
#include <string>
#include <vector>

#include "platform/process.h"

namespace kx::app {

class Utf8Argv {
 public:
  Utf8Argv(int argc, char** argv) : args_(platform::utf8_args(argc, argv)) {
    for (auto& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
    argc_ = static_cast<int>(args_.size());
  }
  int& argc() { return argc_; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
  int argc_ = 0;
};

}  // namespace kx::app
