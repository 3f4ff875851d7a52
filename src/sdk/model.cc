/*
 * Makes the blank adapter model that the builder later fills, its command name taken from the
 * process's own first argument.
 */
#include "sdk/model.h"

#include "util/process.h"

namespace sdk {

std::string GetCommandName() {
  const auto& args = util::ProcessArgs();
  if (args.empty()) return "";
  const std::string& path = args.front();
  size_t slash = path.find_last_of('/');
  // "/opt/bin/adapter.bin" gives "adapter.bin".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

AdapterModel NewAdapterModel() {
  AdapterModel m;
  m.Stage = "STAGE_PLACE_HOLDER";
  m.Config.Command = std::vector<std::string>{GetCommandName()};
  m.Types.emplace();
  m.Model.emplace();
  return m;
}

}  // namespace sdk
