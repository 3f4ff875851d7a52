// Writing back a state document that holds 10,000 fix-PR issues of ten
// vulnerabilities each, the size a large Sagewise run leaves (some 28 MB of
// indented JSON). One benchmark measures the indented encoding alone; the
// other the whole save the program makes at exit (encode, write to a
// temporary file in the document's folder, sync, rename), to a file under
// the system's temporary folder.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "adapter/state.h"
#include "json/encode.h"
#include "sdk/document.h"
#include "sdk/state_file.h"
#include "util/process.h"

namespace {

// With ten vulnerabilities each, this makes 100,000 vulnerability records in the document.
constexpr int kIssues = 10000;
constexpr int kVulnsPerIssue = 10;

using Envelope = sdk::stateFile<adapter::State>;

// Builds the same document on each call, from constants and the loop index alone, so the two
// benchmarks write equal content. The caller owns the result.
std::unique_ptr<Envelope> MakeEnvelope() {
  auto env = std::make_unique<Envelope>();
  env->Data = std::make_shared<adapter::State>();
  adapter::quarmondSCA& sca = env->Data->QuarmondSCA;
  sca.URL = "https://127.0.0.1:8443";
  sca.Token = "standin-generated-token-1";
  sca.Scan.Full = true;
  sca.FixPR.Enabled = true;
  sca.Project.ID = "0f3c6b1e-5d2a-4c8e-a7b4-91d0e2f3a4b5";
  sca.Project.Version.ID = "7382d1e7-7ae6-459a-a561-d8057935c08e";
  env->Data->Marrick.Completed = true;
  env->Data->Marrick.Results.Path = "/builds/bigshop/marrick";
  // This is a reference into the envelope's own list, so the issues pushed below land in the
  // document directly.
  auto& issues = json::Present(sca.Issues);
  issues.reserve(kIssues);
  for (int i = 0; i < kIssues; ++i) {
    auto issue = std::make_shared<adapter::QuarmondIssue>();
    // Adding 100000 and dropping the first digit pads the index to five digits: 42 becomes 100042,
    // then "00042". Names stay distinct while kIssues is at most 100000.
    std::string num = std::to_string(100000 + i).substr(1);
    std::string version = "1." + std::to_string(i % 20) + "." + std::to_string(i % 10);
    issue->Component = "lib-" + num;
    // A hundred issues share one group: index 1234 gives com.example.gen12:lib-01234:1.14.4.
    issue->OriginID = "com.example.gen" + std::to_string(i / 100) + ":lib-" + num + ":" + version;
    issue->Version = version;
    issue->ComponentVersionOriginUrl =
        "https://127.0.0.1:8443/api/components/6b1e0f3c-5d2a-4c8e-a7b4-" + num +
        "d0e2f3a4/versions/2a4c8e5d-a7b4-4c8e-91d0-" + num +
        "e2f3a4b5/origins/c8e5d2a4-b491-4d0e-a2f3-" + num + "a4b5e2f3";
    issue->Manager = "maven";
    // One patch step above the current version: index 37 has version 1.17.7 and gets 1.17.8.
    issue->ShortTerm = "1." + std::to_string(i % 20) + "." + std::to_string(i % 10 + 1);
    issue->LongTerm = "3.0.0";
    auto& vulns = json::Present(issue->Vulnerabilities);
    for (int v = 0; v < kVulnsPerIssue; ++v) {
      // i * kVulnsPerIssue + v is different for each record, so the names run from CVE-2023-10000
      // to CVE-2023-109999 without repeats.
      std::string cve = "CVE-2023-" + std::to_string(10000 + i * kVulnsPerIssue + v);
      // The description holds <, > and &, so the encoder meets these characters in each record.
      // The first three vulnerabilities of an issue are CRITICAL, the other seven HIGH.
      vulns.push_back(adapter::QuarmondVuln{
          cve,
          "Improper input validation in lib-" + num + " " + version +
              " allows a remote attacker to run code <script> & more (" + cve + ").",
          v < 3 ? "CRITICAL" : "HIGH"});
    }
    issues.push_back(std::move(issue));
  }
  return env;
}

void BM_EncodeStateWith10kIssues(benchmark::State& state) {
  auto env = MakeEnvelope();
  size_t bytes = 0;
  for (auto _ : state) {
    // The string starts empty on each pass, so growing the output buffer is part of the measured
    // time.
    std::string text;
    if (json::EncodeIndented(*env, &text)) state.SkipWithError("encode failed");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeStateWith10kIssues)->Unit(benchmark::kMillisecond);

void BM_SaveStateWith10kIssues(benchmark::State& state) {
  auto env = MakeEnvelope();
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/qsr-state-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  std::string path = std::string(dir) + "/state.json";
  // Save is given no path; the document path is the last process argument, so this has to be set
  // before the loop.
  util::SetProcessArgs({"quarmond-sca-results", path});
  for (auto _ : state) {
    if (sdk::Save(*env)) state.SkipWithError("save failed");
  }
  std::error_code ec;
  // The size has to be read before the folder is removed. Both calls report failure through ec
  // instead of throwing a filesystem error.
  state.counters["doc_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SaveStateWith10kIssues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
