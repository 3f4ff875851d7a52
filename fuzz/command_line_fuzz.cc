// The command line as the runtime parses it: the input is split at NUL
// bytes into the arguments after the program path, and the adapter's own
// switch registration parses them. A rejected line ends with status 2, a
// help request with 0, and a line that is taken leaves a tail of the
// arguments (the document path among them) unparsed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/state.h"
#include "cliopt/flags.h"
#include "cliopt/output.h"
#include "fuzz_check.h"
#include "sdk/adapter.h"
#include "sdk/document.h"
#include "util/process.h"

namespace {

class Discard : public cliopt::Output {
 public:
  size_t Write(std::string_view chunk) override { return chunk.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> rest = fuzz::SplitAtNul(fuzz::AsText(data, size));
  std::vector<std::string> argv = {"quarmond-sca-results"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  util::SetProcessArgs(argv);
  cliopt::ResetCommandLine(argv.front());
  cliopt::CommandLine().SetOutput(std::make_unique<Discard>());

  sdk::Operations<adapter::State> ops;
  ops.quitFn = [](int) { fuzz::Check(false, "parsing the line does not end the pass itself"); };
  sdk::Adapter<adapter::State> a("Quarmond SCA Results", "ConfiguredExecutable", ops);

  if (std::optional<int> status = a.initOptions()) {
    fuzz::Check(*status == 0 || *status == 2, "a line ends with 0 or 2");
    return 0;
  }
  const std::vector<std::string>& left = cliopt::CommandLine().Args();
  fuzz::Check(left.size() <= rest.size(), "no more arguments are left than were given");
  for (size_t i = 0; i < left.size(); ++i) {
    fuzz::Check(left[i] == rest[rest.size() - left.size() + i],
                "the arguments left are a tail of the line");
  }
  fuzz::Check(sdk::DocumentPath() == argv.back(), "the document path is the last argument");
  return 0;
}
