// quarmond-demo-view STATE.json: shows a person what the adapter wrote into
// a state document, as tables sized to the terminal (COLUMNS, else 120
// columns when standard output is no terminal).
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "adapter/state.h"
#include "json/decode.h"
#include "view.h"

namespace demoview {

struct SavedState {
  adapter::State Data;
};
JSON_RECORD(SavedState, JSON_FIELD(Data, "data"));

size_t TerminalWidth() {
  winsize ws{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    long n = std::strtol(columns, nullptr, 10);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 120;
}

}  // namespace demoview

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quarmond-demo-view STATE.json\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "quarmond-demo-view: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  demoview::SavedState doc;
  if (util::Error err = json::Decode(text.str(), &doc)) {
    std::cerr << "quarmond-demo-view: " << argv[1] << ": " << err.message() << "\n";
    return 1;
  }
  std::cout << demoview::ViewState(doc.Data, demoview::TerminalWidth());
  return 0;
}
