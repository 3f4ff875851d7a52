// The generator draws every choice from one mt19937_64 seeded by the caller
// (its output sequence is fixed by the C++ standard, unlike the standard
// distributions, so only raw draws are used). Component version k comes from
// one of three package managers in turn and has its own component, version
// and origin; the first `components` entries cover every component version
// once, the rest pick one at random, and the list is then shuffled.
#include "tools/standin/generate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "json/writer.h"
#include "util/format.h"
#include "util/path.h"

namespace standin {

namespace {

// Goes into server.json, status.json and the root of the dependency trees. The scan report's file
// name in Generate spells the name out on its own, so it does not follow a change here.
constexpr const char* kProjectName = "bigshop";
constexpr const char* kProjectVersion = "2.0.0";
// A fixed name rather than one taken from the clock, so that a repeated run writes the same paths.
// Both marrick folders use it.
constexpr const char* kRunFolder = "2024-05-02-10-15-30-000";

struct License {
  const char* name;
  const char* id;
};
// Comp::license is an index into this table, drawn by remainder of its size, so adding an entry
// changes the licences that a given seed hands out.
constexpr License kLicenses[] = {
    {"Apache License 2.0", "7cae335f-1193-421e-92f1-8802b4243e93"},
    {"MIT License", "7f8d2a45-0d3c-4cfe-b8a2-6a5b7b6f3f21"},
    {"BSD 3-clause \"New\" or \"Revised\" License", "1ae2bd27-47a0-4f1a-9f9f-44ad3d7e4b0f"},
    {"Eclipse Public License 2.0", "b1d6a7f0-4ef2-47a8-a3b2-0a88cb1b8e43"},
};
// The values cover the three severities that ScanJson derives from them: the first two give
// CRITICAL, the next three HIGH and the last three MEDIUM.
constexpr float kScores[] = {9.8f, 9.1f, 8.1f, 7.5f, 7.3f, 6.5f, 5.9f, 5.3f};

// Every draw advances the one engine, so the order and number of calls are part of the output: an
// extra draw anywhere changes what is generated after it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  uint64_t Next() { return engine_(); }
  // Gives 0 to n-1 by remainder. For n = 0 it returns 0 without drawing, which avoids a division
  // by zero and leaves the sequence where it was.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  // Joins two draws into 32 hex digits and cuts them into the 8-4-4-4-12 form of a version 4 UUID.
  // Digits 12 and 16 are skipped, because the fixed "4" (version) and "a" (variant) stand in their
  // places.
  std::string Uuid() {
    uint64_t a = engine_(), b = engine_();
    std::string hex = util::Sprintf("%s%s", Hex(a), Hex(b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" +
           hex.substr(17, 3) + "-" + hex.substr(20, 12);
  }

 private:
  // Fills the text from the right and keeps leading zeros, so 10 becomes 000000000000000a. The
  // fixed length of 16 is what the offsets in Uuid rely on.
  static std::string Hex(uint64_t v) {
    static const char kHex[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[i] = kHex[v & 15];
    return s;
  }
  std::mt19937_64 engine_;
};

// One generated component version. ComponentsJson, BomJson and ScanJson all read the same list of
// these, which is how ids, names and versions agree across the files.
struct Comp {
  std::string manager;      // maven, npmjs or pypi
  std::string name;         // component name
  std::string version;      // version name in use
  std::string external_id;  // the origin's id of the component version
  std::string identifier;   // manager:external id
  std::string cid, cvid, oid;
  std::string short_term, long_term;  // long_term empty: short-term guidance only
  // Index into kLicenses.
  size_t license = 0;
  std::string Url() const { return "{{BASE}}/api/components/" + cid + "/versions/" + cvid; }
};

// Builds component version k. The manager, the number and the maven group follow from k alone;
// versions, ids, guidance and licence are drawn. The number of draws varies, since a component
// without long-term guidance skips one.
Comp MakeComp(int64_t k, Rng& rng) {
  Comp c;
  static const char* kManagers[] = {"maven", "npmjs", "pypi"};
  c.manager = kManagers[k % 3];
  int minor = static_cast<int>(rng.Below(20)), patch = static_cast<int>(rng.Below(10));
  c.version = util::Sprintf("1.%d.%d", minor, patch);
  // Pads k to five digits by adding 100000 and dropping the leading 1: k = 42 gives "100042" and
  // then "00042". The numbers are distinct for k up to 99999.
  std::string num = util::Sprintf("%s", std::to_string(100000 + k).substr(1));
  if (c.manager == "maven") {
    // A new group starts every 100 component versions: k = 342 gives
    // com.example.gen3:lib-00342:1.4.7 when the drawn version is 1.4.7.
    std::string group = util::Sprintf("com.example.gen%d", k / 100);
    c.name = "lib-" + num;
    c.external_id = group + ":" + c.name + ":" + c.version;
    c.identifier = "maven:" + c.external_id;
  } else {
    c.name = (c.manager == "npmjs" ? "pkg-" : "py-") + num;
    // Outside maven there is no group, and a slash separates name and version, as in
    // pkg-00001/1.4.7 for k = 1.
    c.external_id = c.name + "/" + c.version;
    c.identifier = c.manager + ":" + c.external_id;
  }
  c.cid = rng.Uuid();
  c.cvid = rng.Uuid();
  c.oid = rng.Uuid();
  // The next patch of the same minor version: 1.4.7 leads to 1.4.8, and 1.4.9 to 1.4.10.
  c.short_term = util::Sprintf("1.%d.%d", minor, patch + 1);
  // About one in ten gets no long-term guidance; the others get major version 2, 3 or 4, above the
  // 1.x in use.
  if (rng.Below(10) != 0) c.long_term = util::Sprintf("%d.0.0", 2 + static_cast<int>(rng.Below(3)));
  c.license = rng.Below(std::size(kLicenses));
  return c;
}

void Link(json::Writer& w, const std::string& rel, const std::string& href) {
  w.BeginObject();
  w.Key("rel");
  w.String(rel);
  w.Key("href");
  w.String(href);
  w.EndObject();
}

void WriteLicense(json::Writer& w, const License& l) {
  w.BeginObject();
  w.Key("type");
  w.String("CONJUNCTIVE");
  w.Key("licenseDisplay");
  w.String(l.name);
  w.Key("licenses");
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String(l.name);
  w.Key("license");
  w.String(std::string("{{BASE}}/api/licenses/") + l.id);
  w.Key("ownership");
  w.String("OPEN_SOURCE");
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

// With `risk` set, adds five risk counts of 0 to 2, one draw each. With null it writes the version
// name alone and draws nothing.
void WriteGuidanceVersion(json::Writer& w, const std::string& version, Rng* risk) {
  w.BeginObject();
  w.Key("versionName");
  w.String(version);
  if (risk) {
    w.Key("vulnerabilityRisk");
    w.BeginObject();
    for (const char* k : {"critical", "high", "medium", "low", "unscored"}) {
      w.Key(k);
      w.Int(static_cast<int64_t>(risk->Below(3)));
    }
    w.EndObject();
  }
  w.EndObject();
}

// Creates the parent folders and replaces an existing file. Binary mode keeps the line ends as
// they are in `text` on every platform.
util::Error WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return util::Errorf("create folder for %s: %s", path, ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error shows in the stream state tested next. A
  // failed open ends up in the same test.
  out.close();
  if (!out) return util::Errorf("write %s failed", path);
  return {};
}

// Takes no Rng, so it can run at any point without shifting the sequence. Guidance is written on
// the single origin, not on the component version itself.
std::string ComponentsJson(const std::vector<Comp>& comps) {
  json::Writer w(json::Writer::Form::kCompact);
  w.BeginArray();
  for (const Comp& c : comps) {
    w.BeginObject();
    w.Key("componentId");
    w.String(c.cid);
    w.Key("versionId");
    w.String(c.cvid);
    w.Key("identifier");
    w.String(c.identifier);
    w.Key("componentName");
    w.String(c.name);
    w.Key("versionName");
    w.String(c.version);
    w.Key("license");
    WriteLicense(w, kLicenses[c.license]);
    w.Key("origins");
    w.BeginArray();
    w.BeginObject();
    w.Key("id");
    w.String(c.oid);
    w.Key("name");
    w.String(c.manager);
    w.Key("externalId");
    w.String(c.external_id);
    w.Key("upgradeGuidance");
    w.BeginObject();
    w.Key("shortTerm");
    WriteGuidanceVersion(w, c.short_term, nullptr);
    // A missing long-term guidance leaves the key out here, whereas ScanJson writes an empty
    // object for it.
    if (!c.long_term.empty()) {
      w.Key("longTerm");
      WriteGuidanceVersion(w, c.long_term, nullptr);
    }
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Draws in three phases: the random picks, the shuffle, then one severity per entry. `comps` must
// not be empty and `entries` not negative, which Generate checks; zero entries give an empty
// array.
std::string BomJson(const std::vector<Comp>& comps, int64_t entries, const std::string& pid,
                    const std::string& vid, Rng& rng) {
  std::vector<size_t> pick;
  pick.reserve(static_cast<size_t>(entries));
  // With 3 components and 5 entries the picks are 0, 1, 2 and two random ones. With fewer entries
  // than components, only the first `entries` components appear.
  for (int64_t j = 0; j < entries; ++j)
    pick.push_back(j < static_cast<int64_t>(comps.size())
                       ? static_cast<size_t>(j)
                       : static_cast<size_t>(rng.Below(comps.size())));
  // A Fisher-Yates shuffle written out by hand, because the way std::shuffle uses its generator
  // differs between library implementations.
  for (size_t i = pick.size(); i > 1; --i) std::swap(pick[i - 1], pick[rng.Below(i)]);

  std::string version_url = "{{BASE}}/api/projects/" + pid + "/versions/" + vid;
  json::Writer w(json::Writer::Form::kCompact);
  w.BeginArray();
  for (size_t j = 0; j < pick.size(); ++j) {
    const Comp& c = comps[pick[j]];
    // Named after the position in the shuffled list, so names do not repeat even where a component
    // does: j = 0 gives CVE-2019-10000 and j = 7 gives CVE-2020-10007.
    std::string vuln =
        util::Sprintf("CVE-%d-%d", 2019 + static_cast<int>(j % 6), 10000 + static_cast<int64_t>(j));
    const char* severity = rng.Below(3) == 0 ? "CRITICAL" : "HIGH";
    w.BeginObject();
    w.Key("componentVersion");
    w.String(c.Url());
    w.Key("componentName");
    w.String(c.name);
    w.Key("componentVersionName");
    w.String(c.version);
    w.Key("componentVersionOriginName");
    w.String(c.manager);
    w.Key("componentVersionOriginId");
    w.String(c.external_id);
    w.Key("ignored");
    w.Bool(false);
    w.Key("vulnerabilityWithRemediation");
    w.BeginObject();
    w.Key("vulnerabilityName");
    w.String(vuln);
    w.Key("description");
    w.String(util::Sprintf(
        "Improper input validation in %s %s allows a remote attacker to run code (%s).", c.name,
        c.version, vuln));
    w.Key("remediationStatus");
    w.String("NEW");
    w.Key("severity");
    w.String(severity);
    w.Key("overallScore");
    // The score is derived from the severity drawn above, so the two agree: 9.8 for CRITICAL, 7.5
    // for HIGH.
    w.Float(severity[0] == 'C' ? 9.8 : 7.5, true);
    w.EndObject();
    w.Key("_meta");
    w.BeginObject();
    w.Key("href");
    w.String(version_url + "/vulnerable-bom-components/" + c.cvid + "/vulnerabilities/" + vuln);
    w.Key("links");
    w.BeginArray();
    Link(w, "component", "{{BASE}}/api/components/" + c.cid);
    Link(w, "vulnerabilities", c.Url() + "/origins/" + c.oid + "/vulnerabilities");
    Link(w, "matched-files",
         version_url + "/components/" + c.cid + "/versions/" + c.cvid + "/matched-files");
    w.EndArray();
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

void Policy(json::Writer& w, const char* name, const char* description, const char* severity,
            const char* status) {
  w.BeginObject();
  w.Key("policyName");
  w.String(name);
  w.Key("description");
  w.String(description);
  w.Key("policySeverity");
  w.String(severity);
  w.Key("policyStatus");
  w.String(status);
  w.EndObject();
}

// The scan's server results and the Marrick report of the same scan.
void ScanJson(const std::vector<Comp>& comps, const GenerateOptions& o, const std::string& scan_url,
              Rng& rng, std::string* results, std::string* report) {
  // Items are numbered before the shuffle and the numbers below `direct` are the direct
  // dependencies. Their count is therefore exact while their places in the results are random.
  std::vector<int64_t> order;
  for (int64_t j = 0; j < o.brisq_items; ++j) order.push_back(j);
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.Below(i)]);

  std::string root = std::string(kProjectName) + "/" + kProjectVersion;
  // Both documents grow in the same loop, so the report lists the direct items in the order they
  // have in the results.
  json::Writer w(json::Writer::Form::kCompact), r(json::Writer::Form::kIndented);
  w.BeginArray();
  r.BeginArray();
  for (int64_t j : order) {
    // Wraps round when there are more items than components: with 50 components, item 50 uses
    // component 0 again.
    const Comp& c = comps[static_cast<size_t>(j) % comps.size()];
    bool direct = j < o.direct;
    int nvuln = 1 + static_cast<int>(rng.Below(3));
    std::vector<std::string> vulns;
    // Each item owns three consecutive numbers and has at most three vulnerabilities, so names
    // never overlap: item 2 has 20006 to 20008 and item 3 starts at 20009.
    for (int v = 0; v < nvuln; ++v)
      vulns.push_back(util::Sprintf("CVE-2023-%d", 20000 + j * 3 + v));

    w.BeginObject();
    w.Key("componentName");
    w.String(c.name);
    w.Key("versionName");
    w.String(c.version);
    w.Key("componentIdentifier");
    w.String(c.identifier);
    w.Key("externalId");
    w.String(c.external_id);
    w.Key("originId");
    w.String(c.oid);
    w.Key("violatingPolicies");
    w.BeginArray();
    Policy(w, "No High Severity Vulnerabilities",
           "Components must not carry known high or critical vulnerabilities", "MAJOR",
           "UNRESOLVED");
    // Depends on the item number, not on its place after the shuffle: items 0, 4, 8 and so on
    // carry a second policy.
    if (j % 4 == 0) Policy(w, "Not Required", "Informational policy", "MINOR", "UNRESOLVED");
    w.EndArray();
    w.Key("componentViolatingPolicies");
    w.BeginArray();
    w.EndArray();
    w.Key("policyViolationVulnerabilities");
    w.BeginArray();
    for (int v = 0; v < nvuln; ++v) {
      float score = kScores[rng.Below(std::size(kScores))];
      w.BeginObject();
      w.Key("name");
      w.String(vulns[v]);
      w.Key("vulnSeverity");
      // For example 9.1 is CRITICAL, 7.3 is HIGH and 6.5 is MEDIUM.
      w.String(score >= 9 ? "CRITICAL" : score >= 7 ? "HIGH" : "MEDIUM");
      w.Key("overallScore");
      w.Float(score, true);
      w.Key("violatingPolicies");
      w.BeginArray();
      // The first vulnerability alone carries the policy, and the report below names that same
      // one, vulns[0].
      if (v == 0)
        Policy(w, "No High Severity Vulnerabilities",
               "Components must not carry known high or critical vulnerabilities", "MAJOR",
               "UNRESOLVED");
      w.EndArray();
      w.Key("_meta");
      w.BeginObject();
      w.Key("href");
      w.String("{{BASE}}/api/vulnerabilities/" + vulns[v]);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    w.Key("shortTermUpgradeGuidance");
    WriteGuidanceVersion(w, c.short_term, &rng);
    w.Key("longTermUpgradeGuidance");
    if (c.long_term.empty()) {
      w.BeginObject();
      w.EndObject();
    } else {
      WriteGuidanceVersion(w, c.long_term, &rng);
    }
    // One tree with one path from the project to the component. A direct item has two steps;
    // others get a parent between them, such as parent-9/1.0.0 for item 60 (60 % 17 = 9).
    w.Key("dependencyTrees");
    w.BeginArray();
    w.BeginArray();
    w.String(root);
    if (!direct) w.String(util::Sprintf("parent-%d/1.0.0", j % 17));
    w.String(c.name + "/" + c.version);
    w.EndArray();
    w.EndArray();
    w.EndObject();

    // The results item is complete at this point, so skipping the rest leaves only the report
    // without the indirect item.
    if (!direct) continue;
    r.BeginObject();
    r.Key("componentName");
    r.String(c.name);
    r.Key("componentIdentifier");
    r.String(c.identifier);
    r.Key("versionName");
    r.String(c.version);
    r.Key("violatingPolicyNames");
    r.BeginArray();
    r.String("No High Severity Vulnerabilities");
    r.EndArray();
    r.Key("policyViolationVulnerabilities");
    r.BeginArray();
    r.BeginObject();
    r.Key("name");
    r.String(vulns[0]);
    r.EndObject();
    r.EndArray();
    r.Key("policyViolationLicenses");
    r.BeginArray();
    r.EndArray();
    r.Key("_meta");
    r.BeginObject();
    r.Key("href");
    r.String(scan_url);
    r.EndObject();
    r.EndObject();
  }
  w.EndArray();
  r.EndArray();
  *results = w.Take();
  *report = r.Take();
}

// A state document of either way of working.
std::string StateJson(bool sagewise, const std::string& token, const std::string& marrick_path) {
  json::Writer w(json::Writer::Form::kIndented);
  w.BeginObject();
  w.Key("data");
  w.BeginObject();
  w.Key("quarmondsca");
  w.BeginObject();
  w.Key("url");
  w.String("{{BASE}}");
  w.Key("token");
  w.String(token);
  w.Key("scan");
  w.BeginObject();
  w.Key("full");
  // The flag switches three settings: sagewise turns the full scan and fixpr on and prComment off,
  // and the brisq document has them the other way round.
  w.Bool(sagewise);
  w.EndObject();
  w.Key("automation");
  w.BeginObject();
  w.Key("prComment");
  w.Bool(!sagewise);
  w.EndObject();
  w.Key("fixpr");
  w.BeginObject();
  w.Key("enabled");
  w.Bool(sagewise);
  w.EndObject();
  w.EndObject();
  w.Key("marrick");
  w.BeginObject();
  w.Key("completed");
  w.Bool(true);
  w.Key("results");
  w.BeginObject();
  w.Key("path");
  w.String(marrick_path);
  w.EndObject();
  w.EndObject();
  w.Key("commenter");
  w.BeginObject();
  w.Key("issues");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("stages");
  w.BeginArray();
  w.String("scan");
  w.String("results");
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace

// Checks the options, draws all data from one Rng, builds every text in memory and only then
// writes the files.
util::Error Generate(const GenerateOptions& o) {
  if (o.dir.empty()) return util::Error::New("--generate needs a folder");
  // BomJson and ScanJson pick components modulo the list's size, so the list needs at least one
  // element.
  if (o.components <= 0) return util::Error::New("--components must be at least 1");
  if (o.entries < 0 || o.brisq_items < 0 || o.direct < 0)
    return util::Error::New("--entries, --brisq-items and --direct must not be negative");
  if (o.direct > o.brisq_items) return util::Error::New("--direct must not exceed --brisq-items");

  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  std::string dir = std::filesystem::absolute(o.dir, ec).lexically_normal().string();
  if (ec) return util::Errorf("create %s: %s", o.dir, ec.message());
  // Normalising keeps a trailing slash ("/tmp/x/"), which is dropped here; the root folder "/"
  // stays as it is.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  Rng rng(o.seed);
  // The same token goes into server.json and both state documents, so a client set up from either
  // matches the server's data.
  std::string token = util::Sprintf("standin-generated-token-%d", o.seed);
  // Drawn before the components, in this order. The ids also name files: `vid` the BOM file and
  // `sid` the scan file.
  std::string pid = rng.Uuid(), vid = rng.Uuid(), sid = rng.Uuid();
  std::vector<Comp> comps;
  comps.reserve(static_cast<size_t>(o.components));
  for (int64_t k = 0; k < o.components; ++k) comps.push_back(MakeComp(k, rng));

  json::Writer server(json::Writer::Form::kIndented);
  server.BeginObject();
  server.Key("apiToken");
  server.String(token);
  server.Key("projects");
  server.BeginArray();
  server.BeginObject();
  server.Key("id");
  server.String(pid);
  server.Key("name");
  server.String(kProjectName);
  server.Key("versions");
  server.BeginArray();
  server.BeginObject();
  server.Key("id");
  server.String(vid);
  server.Key("versionName");
  server.String(kProjectVersion);
  server.Key("vulnerableBom");
  // Relative to the data folder, and must match the path under which the BOM text is written
  // below.
  server.String("bom/" + vid + ".json");
  server.EndObject();
  server.EndArray();
  server.EndObject();
  server.EndArray();
  server.EndObject();

  std::string data = util::JoinPath({dir, "data"});
  std::string results, report;
  // Runs before BomJson, which draws from the same Rng in the list below; swapping the two would
  // change both documents for a given seed.
  ScanJson(comps, o, "{{BASE}}/api/scans/" + sid + "/results", rng, &results, &report);
  std::string sagewise = util::JoinPath({dir, "sagewise"});
  std::string brisq = util::JoinPath({dir, "brisq"});
  std::string status = util::Sprintf(
      "{\n  \"formatVersion\": \"1.0\",\n  \"marrickVersion\": \"8.4.1\",\n  \"projectName\": %q,\n"
      "  \"projectVersion\": %q\n}\n",
      kProjectName, kProjectVersion);

  // The entries are built from top to bottom, as a braced list guarantees, and BomJson is the only
  // one among them that draws.
  struct Out {
    std::string path;
    std::string text;
  } outs[] = {
      {util::JoinPath({data, "server.json"}), server.Take() + "\n"},
      {util::JoinPath({data, "components.json"}), ComponentsJson(comps)},
      {util::JoinPath({data, "bom", vid + ".json"}), BomJson(comps, o.entries, pid, vid, rng)},
      {util::JoinPath({data, "scans", sid + ".json"}), results},
      {util::JoinPath({sagewise, "state.json"}),
       StateJson(true, token, util::JoinPath({sagewise, "marrick"}))},
      {util::JoinPath({sagewise, "marrick", "runs", kRunFolder, "status", "status.json"}), status},
      {util::JoinPath({brisq, "state.json"}),
       StateJson(false, token, util::JoinPath({brisq, "marrick"}))},
      {util::JoinPath({brisq, "marrick", "runs", kRunFolder, "scan", "bigshop-scan.json"}),
       report + "\n"},
  };
  // Stops at the first failure; files already written stay in place.
  for (const Out& out : outs) {
    if (util::Error err = WriteFile(out.path, out.text)) return err;
  }
  return {};
}

}  // namespace standin
