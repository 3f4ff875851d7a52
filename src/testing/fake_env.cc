/*
 * Stands in for the adapter's outside world with tables a test fills beforehand, and writes a log
 * of what the code under test asked for. FakeEnv serves files and folders from memory, hands out
 * one shared FakeClient, and passes some operations on to Env after logging them. The client looks
 * a request up by method and path and decodes the stored body as the status directs. ScopedEnv
 * reaches code that goes through the adapter's global slots: it saves them, points them at an Env
 * and restores them at its end.
 */
#include "testing/fake_env.h"

#include <utility>

#include "adapter/entry_points.h"
#include "util/format.h"
#include "util/path.h"

namespace testsupport {
namespace {

// An empty method counts as GET, so Answer("", "/x") and Answer("GET", "/x") fill the same entry,
// and Requests() shows "GET /x" for a request that left its method empty.
std::string Key(const std::string& method, const std::string& path) {
  return (method.empty() ? std::string("GET") : method) + " " + path;
}

// The folder holding `path` ("/" for a top-level entry), or "" for a
// relative path of one element.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void FakeClient::Answer(const std::string& method, const std::string& path, int status,
                        std::string body) {
  // A second answer for the same key replaces the first. DoReq does not use entries up, so a
  // repeated request gets the same reply.
  answers_[Key(method, path)] = Reply{status, std::move(body)};
}

util::Error FakeClient::DoReq(const apiclient::RequestMeta& req, const apiclient::Target& result,
                              const apiclient::Target& failure, apiclient::ResponsePtr* response) {
  // Recorded before the lookup, so a request that has no answer still appears in sent() and
  // Requests().
  sent_.push_back(req);
  std::string key = Key(req.Method, req.Path);
  auto it = answers_.find(key);
  if (it == answers_.end()) {
    return util::Error::New(util::Sprintf("%s: no answer for %s", req.Description, key));
  }
  const Reply& reply = it->second;
  // The raw response is handed over for failure statuses too, and before decoding, so a caller has
  // it even when an error is returned.
  if (response) {
    auto r = std::make_shared<apiclient::Response>();
    r->StatusCode = reply.status;
    r->Body = reply.body;
    *response = r;
  }
  bool ok = reply.status >= 200 && reply.status < 300;
  const apiclient::Target& target = ok ? result : failure;
  util::Error decoded;
  // An empty body is not decoded, so a bare 204 succeeds and leaves the target as it was.
  if (target.present() && !reply.body.empty()) decoded = target.DecodeJSON(reply.body);
  // The status outranks a decoding error: a malformed body gives "status 500" with a 500, but the
  // decoder's own error with a 200.
  if (!ok) return util::Errorf("%s: status %d", req.Description, reply.status);
  return decoded;
}

std::vector<std::string> FakeClient::Requests() const {
  std::vector<std::string> out;
  for (const apiclient::RequestMeta& req : sent_) out.push_back(Key(req.Method, req.Path));
  return out;
}

void FakeEnv::AddFile(const std::string& path, std::string content) {
  std::string clean = util::CleanPath(path);
  files_[clean] = std::move(content);
  AddDir(Parent(clean));
}

// Climbs from the folder to its ancestors until an insert finds one already there, whose own
// parents were added with it. For "/r/runs/1" in an empty set it adds "/r/runs/1", "/r/runs", "/r"
// and "/".
void FakeEnv::AddDir(const std::string& path) {
  for (std::string dir = util::CleanPath(path); !dir.empty() && dirs_.insert(dir).second;
       dir = Parent(dir)) {
    if (dir == "/") break;
  }
}

util::Error FakeEnv::NewAPIClient(const std::string& /*service*/, const std::string& base_url,
                                  const std::vector<apiclient::Option>& /*options*/,
                                  std::shared_ptr<apiclient::APIClientImpl>* out) {
  // Logged before client_error is looked at, so failed attempts count as calls; the reset after it
  // leaves the caller a null client on failure.
  calls_.push_back("client " + base_url);
  out->reset();
  if (client_error) return client_error;
  *out = client;
  return {};
}

util::Error FakeEnv::ReadFile(const std::string& path, size_t limit, std::string* content) {
  // The log and the error texts keep the path as the caller wrote it; the cleaned form serves for
  // the lookup alone.
  calls_.push_back("read " + path);
  content->clear();
  std::string clean = util::CleanPath(path);
  auto it = files_.find(clean);
  if (it != files_.end()) {
    // A file of exactly `limit` bytes is still read: with a limit of 10, 10 bytes pass and 11
    // fail, leaving `content` empty.
    if (it->second.size() > limit) {
      return util::Errorf("read %s: the file is larger than %d bytes", path, limit);
    }
    *content = it->second;
    return {};
  }
  if (dirs_.contains(clean)) return util::Errorf("read %s: is a directory", path);
  return util::Errorf("open %s: no such file or directory", path);
}

util::Error FakeEnv::ReadDir(const std::string& path, std::vector<adapter::DirEntry>* entries) {
  calls_.push_back("list " + path);
  entries->clear();
  std::string clean = util::CleanPath(path);
  if (!dirs_.contains(clean)) {
    if (files_.contains(clean)) return util::Errorf("open %s: not a directory", path);
    return util::Errorf("open %s: no such file or directory", path);
  }
  // Both maps are sorted, and a folder's children have the folder as their
  // parent; the merged listing is sorted by name.
  std::map<std::string, bool> children;
  // Comparing the direct parent keeps deeper entries out: "/r/runs/1/log" is no child of
  // "/r/runs", but the folder "/r/runs/1" is.
  for (const auto& [file, content] : files_) {
    if (Parent(file) == clean) children[Base(file)] = false;
  }
  for (const std::string& dir : dirs_) {
    // Parent("/") is "/" itself, so without the first test the root would be listed as its own
    // child.
    if (dir != clean && Parent(dir) == clean) children[Base(dir)] = true;
  }
  for (const auto& [name, is_dir] : children) entries->push_back({name, is_dir});
  return {};
}

apiclient::DoReqFn FakeEnv::DoReqOf(apiclient::APIClientImpl& client) {
  calls_.push_back("doreq");
  return Env::DoReqOf(client);
}

util::Error FakeEnv::CreateBearerToken(apiclient::APIClientImpl& client,
                                       const std::string& api_token, std::string* bearer_token) {
  calls_.push_back("token");
  return Env::CreateBearerToken(client, api_token, bearer_token);
}

// Logging comes before the call to Env, so whatever that calls back on this object is logged after
// "report".
util::Error FakeEnv::FindScanReport(const adapter::State& state, std::string* report_path) {
  calls_.push_back("report");
  return Env::FindScanReport(state, report_path);
}

void FakeEnv::Notice(const std::string& line) {
  calls_.push_back("notice");
  notices_.push_back(line);
}

// The initializers read the global slots when a Saved is constructed, so creating one is what
// takes the snapshot.
struct ScopedEnv::Saved {
  adapter::NewAPIClientFn newAPIClient = adapter::newAPIClient;
  decltype(adapter::getDoReq) getDoReq = adapter::getDoReq;
  decltype(adapter::createBearerTokenFn) createBearerTokenFn = adapter::createBearerTokenFn;
  decltype(adapter::readFile) readFile = adapter::readFile;
  decltype(adapter::readDir) readDir = adapter::readDir;
  decltype(adapter::getScanReportFile) getScanReportFile = adapter::getScanReportFile;
};

// saved_ is initialized before the body overwrites the slots; the other way round it would save
// the new lambdas. Guards may nest if they end in reverse order, since an inner one restores the
// slots the outer one set.
ScopedEnv::ScopedEnv(adapter::Env& env) : saved_(std::make_unique<Saved>()) {
  adapter::newAPIClient = [&env](const std::string& service, const std::string& base_url,
                                 const std::vector<apiclient::Option>& options,
                                 std::shared_ptr<apiclient::APIClientImpl>* out) {
    return env.NewAPIClient(service, base_url, options, out);
  };
  adapter::getDoReq = [&env](apiclient::APIClientImpl& client) { return env.DoReqOf(client); };
  adapter::createBearerTokenFn = [&env](apiclient::APIClientImpl& client,
                                        const std::string& api_token, std::string* bearer_token) {
    return env.CreateBearerToken(client, api_token, bearer_token);
  };
  adapter::readFile = [&env](const std::string& path, size_t limit, std::string* content) {
    return env.ReadFile(path, limit, content);
  };
  adapter::readDir = [&env](const std::string& path, std::vector<adapter::DirEntry>* entries) {
    return env.ReadDir(path, entries);
  };
  adapter::getScanReportFile = [&env](const adapter::State& state, std::string* report_path) {
    return env.FindScanReport(state, report_path);
  };
}

ScopedEnv::~ScopedEnv() {
  adapter::newAPIClient = std::move(saved_->newAPIClient);
  adapter::getDoReq = std::move(saved_->getDoReq);
  adapter::createBearerTokenFn = std::move(saved_->createBearerTokenFn);
  adapter::readFile = std::move(saved_->readFile);
  adapter::readDir = std::move(saved_->readDir);
  adapter::getScanReportFile = std::move(saved_->getScanReportFile);
}

}  // namespace testsupport
