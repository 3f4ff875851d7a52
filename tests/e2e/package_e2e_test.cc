// `make package`: CPack builds a Debian package holding the program and its
// README, with its library dependencies declared, and the program in it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

TEST(Package, DebianPackageHoldsTheProgramAndDeclaresItsLibraries) {
  for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  testsupport::TempDir tmp;
  // The package goes to the temporary folder, not into the build folder.
  RunResult built = e2e::Run({"/usr/bin/cpack", "-G", "DEB", "-B", tmp.path()}, {}, std::chrono::seconds(100), BinaryDir());
  ASSERT_EQ(built.status, 0) << Describe(built);
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_NE(deb, "") << built.out;

  RunResult contents = e2e::Run({"/usr/bin/dpkg-deb", "-c", deb});
  ASSERT_EQ(contents.status, 0) << Describe(contents);
  EXPECT_NE(contents.out.find(" ./usr/bin/quarmond-sca-results\n"), std::string::npos) << contents.out;
  EXPECT_NE(contents.out.find(" ./usr/share/doc/quarmond-sca-results/README.md\n"), std::string::npos)
      << contents.out;

  RunResult depends = e2e::Run({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Depends"});
  ASSERT_EQ(depends.status, 0) << Describe(depends);
  EXPECT_NE(depends.out.find("Package: quarmond-sca-results\n"), std::string::npos) << depends.out;
  for (const char* lib : {"libc6", "libcurl4", "libstdc++6", "libsimdjson"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " not in\n" << depends.out;

  // Unpacked, the program runs against the installed libraries.
  std::string root = tmp.MakeDir("root");
  RunResult unpacked = e2e::Run({"/usr/bin/dpkg-deb", "-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << Describe(unpacked);
  RunResult model = e2e::Run({root + "/usr/bin/quarmond-sca-results", "--model"}, AdapterEnv(""));
  EXPECT_EQ(model.status, 0) << Describe(model);
  EXPECT_NE(model.out.find("\"name\": \"Quarmond SCA Results\""), std::string::npos) << model.out;
}

}  // namespace
}  // namespace e2e
