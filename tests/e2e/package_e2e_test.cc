// `make package`: CPack builds a Debian package holding the program, its
// manual page, the user's part of the README, the copyright file, the
// changelog and the sample state documents, with its library dependencies
// declared; lintian finds nothing to report on it, the program in it carries
// the platform's hardening, and it runs.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

TEST(Package, DebianPackageIsLintianCleanHardenedAndComplete) {
  for (const char* tool : {"/usr/bin/cpack", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  // scripts/install-deps installs both, so their absence is a failure, not a
  // skip.
  for (const char* tool : {"/usr/bin/lintian", "/usr/bin/hardening-check"})
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing: run scripts/install-deps";
  testsupport::TempDir tmp;
  // The package goes to the temporary folder, not into the build folder.
  RunResult built = e2e::Run({"/usr/bin/cpack", "-G", "DEB", "-B", tmp.path()}, {},
                             std::chrono::seconds(100), BinaryDir());
  ASSERT_EQ(built.status, 0) << Describe(built);
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_NE(deb, "") << built.out;

  RunResult contents = e2e::Run({"/usr/bin/dpkg-deb", "-c", deb});
  ASSERT_EQ(contents.status, 0) << Describe(contents);
  EXPECT_NE(contents.out.find(" ./usr/bin/quarmond-sca-results\n"), std::string::npos)
      << contents.out;
  for (const char* file : {
           " ./usr/share/doc/quarmond-sca-results/README.md\n",
           " ./usr/share/doc/quarmond-sca-results/copyright\n",
           " ./usr/share/doc/quarmond-sca-results/changelog.gz\n",
           " ./usr/share/doc/quarmond-sca-results/examples/brisq-state.json\n",
           (" ./usr/share/doc/quarmond-sca-results/examples/"
            "sagewise-state.json\n"),
           " ./usr/share/man/man1/quarmond-sca-results.1.gz\n",
       })
    EXPECT_NE(contents.out.find(file), std::string::npos) << file << " not in\n" << contents.out;

  // What is shipped is the hardened optimised build; a sanitizer or Debug
  // build packs into the same layout but is neither lintian-clean nor
  // hardened, so only its contents and its running are checked.
  const bool shipped_build = QSR_HARDENED;

  // Clean at every level lintian has, informational and pedantic included.
  if (shipped_build) {
    RunResult lint = e2e::Run(
        {"/usr/bin/lintian", "-I", "--pedantic", "--fail-on", "error,warning,info,pedantic", deb},
        {}, std::chrono::seconds(100));
    EXPECT_EQ(lint.status, 0) << Describe(lint);
    EXPECT_EQ(lint.out, "") << lint.out;
  }

  RunResult depends =
      e2e::Run({"/usr/bin/dpkg-deb", "-f", deb, "Package", "Section", "Depends", "Recommends"});
  ASSERT_EQ(depends.status, 0) << Describe(depends);
  // The program always verifies the server, so the CA bundle is recommended.
  for (const char* field :
       {"Package: quarmond-sca-results\n", "Section: utils\n", "Recommends: ca-certificates\n"})
    EXPECT_NE(depends.out.find(field), std::string::npos) << field << " not in\n" << depends.out;
  for (const char* lib : {"libc6", "libcurl4", "libstdc++6", "libsimdjson"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " not in\n" << depends.out;

  // Unpacked, the program runs against the installed libraries.
  std::string root = tmp.MakeDir("root");
  RunResult unpacked = e2e::Run({"/usr/bin/dpkg-deb", "-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << Describe(unpacked);
  std::string program = root + "/usr/bin/quarmond-sca-results";
  RunResult model = e2e::Run({program, "--model"}, AdapterEnv(""));
  EXPECT_EQ(model.status, 0) << Describe(model);
  EXPECT_NE(model.out.find("\"name\": \"Quarmond SCA Results\""), std::string::npos) << model.out;

  // PIE, stack protector, fortified calls, RELRO and immediate binding must
  // all be found. Control-flow protection is not asked for: the system
  // libraries the program links are not all built with it. Newer versions of
  // the tool check it a second time, as branch protection, and have a switch
  // of their own to leave that out.
  if (shipped_build) {
    std::vector<std::string> check = {"/usr/bin/hardening-check", "--nocfprotection"};
    RunResult help = e2e::Run({"/usr/bin/hardening-check", "--help"});
    if (help.out.find("--nobranchprotection") != std::string::npos)
      check.push_back("--nobranchprotection");
    check.push_back(program);
    RunResult hardening = e2e::Run(check);
    EXPECT_EQ(hardening.status, 0) << Describe(hardening);
    for (const char* feature :
         {"Position Independent Executable: yes", "Stack protected: yes",
          "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"})
      EXPECT_NE(hardening.out.find(feature), std::string::npos) << feature << " not in\n"
                                                                << hardening.out;
  }

  // The packaged README is the user's guide only.
  std::string readme = ReadFile(root + "/usr/share/doc/quarmond-sca-results/README.md");
  EXPECT_NE(readme.find("## Troubleshooting"), std::string::npos);
  EXPECT_EQ(readme.find("Developer part"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("## Performance"), std::string::npos) << readme;
}

}  // namespace
}  // namespace e2e
