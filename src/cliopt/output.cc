#include "cliopt/output.h"

namespace cliopt {

size_t FileOutput::Write(std::string_view chunk) {
  if (!f_ || chunk.empty()) return 0;
  return std::fwrite(chunk.data(), 1, chunk.size(), f_);
}

// The parser writes each switch entry as one chunk starting "  -name", so
// widening that one dash is enough to show every entry as "  --name".
size_t AppendDashWriter::Write(std::string_view chunk) {
  if (w_) {
    if (chunk.size() >= 3 && chunk.substr(0, 3) == "  -") {
      std::string widened = "  --";
      widened.append(chunk.substr(3));
      w_->Write(widened);
    } else {
      w_->Write(chunk);
    }
  }
  return chunk.size();
}

}  // namespace cliopt
