// Why the node did not start, or stopped serving: what to print and the exit status.
#pragma once

#include <string>

namespace node {

struct Failure {
  std::string text;  // for standard output, whole lines
  int status = 1;
};

}  // namespace node
