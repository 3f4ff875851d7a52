// Decoding one 1000-entry page of the vulnerable BOM listing and grouping it
// into issues. The page is made here: 250 components with four
// vulnerabilities each, a fifth of them without an origin id, descriptions
// of realistic length. The grouping answers guidance at once, so it
// measures the index, the copies and the two sorts, not the network.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "adapter/vulnerable_bom.h"
#include "json/decode.h"

namespace {

// Times two stages on one synthetic page held in memory: parsing its JSON text into records, and
// turning the parsed records into issues. Both benchmarks build the page with the same generator
// before their timed loops, so string building isn't measured. The second decodes once as setup
// and then gives each pass its own copy of the entries, because grouping takes them over.
constexpr int kEntries = 1000;
constexpr int kVulnsPerComponent = 4;

std::string MakePage() {
  static const char* kSeverities[] = {"CRITICAL", "HIGH", "MEDIUM", "LOW", "HIGH"};
  static const char* kStatuses[] = {"NEW", "NEW", "NEW", "REMEDIATION_COMPLETE"};
  std::string description(220, 'd');
  // The total is written out in the text, so it must be changed together with kEntries.
  std::string out = R"({"totalCount":1000,"items":[)";
  for (int i = 0; i < kEntries; ++i) {
    int component = i / kVulnsPerComponent;
    std::string id = std::to_string(component);
    // Components 0, 5, 10 and so on get an empty origin id, 50 of the 250.
    std::string origin = component % 5 == 0 ? "" : "origin-" + id;
    std::string version_url = "https://sca.example.test/api/components/c" + id + "/versions/v" + id;
    if (i) out += ',';
    out += R"({"componentVersion":")" + version_url + R"(",)";
    out += R"("componentName":"component-)" + id + R"(",)";
    out += R"("componentVersionName":"1.)" + id + R"(.0",)";
    out += R"("componentVersionOriginName":"npmjs",)";
    out += R"("componentVersionOriginId":")" + origin + R"(",)";
    out += R"("license":{"licenseDisplay":"MIT","licenseType":"CONJUNCTIVE"},)";
    out += R"("_meta":{"allow":["GET"],"href":")" + version_url + R"(","links":[)";
    out += R"({"rel":"vulnerabilities","href":")" + version_url + "/origins/o" + id +
           R"(/vulnerabilities"},{"rel":"upgrade-guidance","href":")" + version_url +
           R"(/upgrade-guidance"}]},)";
    out += R"("vulnerabilityWithRemediation":{"vulnerabilityName":"CVE-2023-)" +
           std::to_string(10000 + i) + R"(","description":")" + description + R"(",)";
    // The status cycle is as long as a component's run of entries, so the fourth entry of each
    // component is the completed one and 750 of the 1000 are NEW.
    out += R"("remediationStatus":")" + std::string(kStatuses[i % 4]) + R"(",)";
    // Five severities against four entries shift the mix: component 0 gets CRITICAL, HIGH, MEDIUM,
    // LOW, and component 1 gets HIGH, CRITICAL, HIGH, MEDIUM.
    out += R"("severity":")" + std::string(kSeverities[i % 5]) + R"(","baseScore":7.5}})";
  }
  out += "]}";
  return out;
}

void BM_DecodeVulnerableBOMPage(benchmark::State& state) {
  const std::string page = MakePage();
  for (auto _ : state) {
    adapter::vulnerableBOMResponse response;
    if (json::Decode(page, &response)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_DecodeVulnerableBOMPage)->Unit(benchmark::kMicrosecond);

void BM_GroupVulnerableBOMPage(benchmark::State& state) {
  adapter::vulnerableBOMResponse response;
  // Items may be absent even after a successful decode, and the loop below dereferences it.
  if (json::Decode(MakePage(), &response) || !response.Items) {
    state.SkipWithError("decode failed");
    return;
  }
  const std::vector<std::string> filter = {"CRITICAL", "HIGH", "MEDIUM", "LOW"};
  // The short-term version depends on the origin id: component 0 has none and gets 2.0.0,
  // component 1 gets 1.9.9. The empty Error means success.
  adapter::GuidanceFn guidance = [](const std::string&, const std::string& origin_version_id,
                                    adapter::quarmondUpgradeGuidance* answer) {
    answer->ShortTerm.VersionName = origin_version_id.empty() ? "2.0.0" : "1.9.9";
    answer->LongTerm.VersionName = "3.0.0";
    return util::Error();
  };
  size_t issues_made = 0;
  for (auto _ : state) {
    // The copy is made with the clock stopped, since only the grouping should count.
    state.PauseTiming();
    std::vector<adapter::bomComponentItems> entries = *response.Items;
    state.ResumeTiming();
    std::vector<json::Ref<adapter::QuarmondIssue>> issues;
    if (adapter::CollectQuarmondIssues(std::move(entries), filter, guidance, &issues)) {
      state.SkipWithError("grouping failed");
    }
    issues_made = issues.size();
    benchmark::DoNotOptimize(issues);
  }
  // A plain count from the last pass, not a rate.
  state.counters["issues"] = static_cast<double>(issues_made);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_GroupVulnerableBOMPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
