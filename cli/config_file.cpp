#include "cli/config_file.h"

#include "common/text_file.h"

namespace cli {

common::Result<std::string, std::string> read_config_text(const char* path) {
  return common::read_text_file(path);
}

}  // namespace cli
