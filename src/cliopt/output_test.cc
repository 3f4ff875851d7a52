#include "cliopt/output.h"

#include <vector>

#include <gtest/gtest.h>

namespace cliopt {
namespace {

// Records each chunk and reports nothing written, like a broken stream.
class BrokenOutput : public Output {
 public:
  size_t Write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    return 0;
  }
  std::vector<std::string> chunks;
};

TEST(AppendDashWriter, WidensOnlyAChunkStartingWithBlankBlankDash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  -", "  --"},
      {"  -name string\n    \tSet adapter name.\n", "  --name string\n    \tSet adapter name.\n"},
      {"  --x", "  ---x"},
      {"  ", "  "},
      {" -", " -"},
      {"   -x", "   -x"},
      {"\t-x", "\t-x"},
      {"Usage of prog:\n", "Usage of prog:\n"},
      {"x\n  -y", "x\n  -y"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<BrokenOutput>();
    BrokenOutput* under = owned.get();
    AppendDashWriter w(std::move(owned));
    EXPECT_EQ(w.Write(c.in), c.in.size()) << c.in;  // the whole chunk, whatever happened below
    ASSERT_EQ(under->chunks.size(), 1u);
    EXPECT_EQ(under->chunks[0], c.want);
  }
}

TEST(FileOutput, WritesToTheStream) {
  std::FILE* f = std::tmpfile();
  FileOutput out(f);
  EXPECT_EQ(out.Write("abc"), 3u);
  // Moving back to the start is also required between writing and reading the same C stream.
  std::rewind(f);
  // Zero filling supplies the terminator that the string comparison needs after three bytes.
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
  EXPECT_STREQ(buf, "abc");
  std::fclose(f);
}

}  // namespace
}  // namespace cliopt
