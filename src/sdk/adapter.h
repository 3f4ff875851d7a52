// The adapter runtime: one pass of the process, from the command line to the
// exit status.
//
//   int main(int argc, char** argv) {
//     util::SetProcessArgs(argc, argv);
//     sdk::New<State>("My Adapter", "ConfiguredExecutable")->Run(callback);
//   }
//
// New parses the switches, merges the orchestrator's log options from the
// state document, sets up the process-wide logger, answers a model request
// and reads the state document; Run calls the callback, writes the document
// back whatever the status, and ends the process with the status.
//
// Everything outside the process's memory is reached through the adapter's
// operations (saveFn, quitFn, loadFn, parseFn, out). In the program quitFn
// ends the process and never returns. A test gives its own operations to New
// and a quitFn that records the status and returns: the cycle then stops at
// that point, New returns the adapter as it stands and Run does nothing.
#ifndef QSR_SDK_ADAPTER_H_
#define QSR_SDK_ADAPTER_H_

#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cliopt/flags.h"
#include "json/encode.h"
#include "log/logger.h"
#include "sdk/document.h"
#include "sdk/model.h"
#include "sdk/model_builder.h"
#include "sdk/state_file.h"
#include "util/error.h"
#include "util/format.h"
#include "util/process.h"

namespace sdk {

// The adapter's work: given the queues and the state record, changed in
// place, it gives the exit status.
template <class T>
using Callback = std::function<int(SDKState<T>&, T&)>;

// What New gives: the one remaining step of the pass.
template <class T>
class AdapterSDK {
 public:
  virtual ~AdapterSDK() = default;
  // Runs the callback, saves the document and ends the process.
  virtual void Run(const Callback<T>& callback) = 0;
};

// The adapter's surroundings, as New installs them.
template <class T>
struct Operations {
  std::function<util::Error(const stateFile<T>&)> saveFn;
  std::function<void(int)> quitFn;
  std::function<util::Error(DecodeTarget)> loadFn;
  std::function<util::Error(AdapterModel*, const T&)> parseFn;
  std::ostream* out = nullptr;  // not owned
};

// Flushes standard output and ends the process with `status`.
[[noreturn]] void ExitProcess(int status);

// The program's surroundings: Save, ExitProcess, LoadOnce (the document is
// read once for the options and the state), the model builder and standard
// output.
template <class T>
Operations<T> DefaultOperations() {
  return Operations<T>{[](const stateFile<T>& s) { return Save(s); }, &ExitProcess, LoadOnce(),
                       &parseStructTagsFromState<T>, &std::cout};
}

// The process-wide preset for state record T: when it holds an object, New
// gives that object without doing anything else. Empty unless a test fills it.
template <class T>
std::shared_ptr<AdapterSDK<T>>& presetSDK() {
  static std::shared_ptr<AdapterSDK<T>> slot;
  return slot;
}

// The log writer for the switches: the plain message writer unless new-log
// is on, else the console writer at "debug" or "info", in JSON form with
// json-log.
std::shared_ptr<logging::Writer> NewLogWriter(bool newLog, bool jsonLog, bool debug);

template <class T>
class Adapter : public AdapterSDK<T> {
 public:
  stateFile<T> state;
  AdapterModel parsedModel;
  std::string defaultName;
  std::function<util::Error(const stateFile<T>&)> saveFn;
  std::function<void(int)> quitFn;
  std::function<util::Error(DecodeTarget)> loadFn;
  std::function<util::Error(AdapterModel*, const T&)> parseFn;
  std::ostream* out = nullptr;
  bool model = false;
  bool debug = false;
  bool newLog = false;
  bool jsonLog = false;
  std::string stage;
  std::string name;
  OmbrinOption ombrin;

  // True once quitFn has been called: nothing further runs.
  bool ended() const { return ended_; }

  void Run(const Callback<T>& callback) override {
    if (ended_) return;
    int status = callback(state, *state.Data);
    if (util::Error err = saveFn(state)) {
      logging::Error(err.message());
      if (status == 0) status = 1;
    }
    quit(status);
  }

  // Registers the six switches on the process's parser and parses the
  // arguments after the program path: status 2 on a rejected line, 0 on help.
  void initOptions() {
    cliopt::FlagSet& flags = cliopt::CommandLine();
    flags.Bool(&model, "model", false, "Print the schemas and types to stdout.");
    flags.Bool(&debug, "debug", false, "Set the logging level to DEBUG.");
    flags.Bool(&newLog, "new-log", false, "A temporary option, set the logs to json structure log.");
    flags.Bool(&jsonLog, "json-log", false, "Set the logs to json structure log.");
    flags.String(&stage, "stage", "", "Set the stage of current adapter.");
    flags.String(&name, "name", defaultName, "Set adapter name.");
    const std::vector<std::string>& args = util::ProcessArgs();
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    switch (flags.Parse(rest)) {
      case cliopt::FlagSet::Result::kOk:
        break;
      case cliopt::FlagSet::Result::kHelp:
        quit(0);
        break;
      case cliopt::FlagSet::Result::kError:
        quit(2);
        break;
    }
  }

  // Reads the orchestrator's log options; a true option turns its switch on,
  // a false one never turns it off. Any failure is ignored without a word:
  // the logger is not set up yet, and load reports a bad document anyway.
  void loadOmbrinOptions() {
    ombrinDocument doc;
    if (loadFn(&doc)) return;
    ombrin = doc.Data;
    const logOption& log = ombrin.Ombrin.Log;
    if (log.Debug) debug = true;
    if (log.NewLog) newLog = true;
    if (log.JSONLog) jsonLog = true;
  }

  void initLogger() { logging::Init(name, {NewLogWriter(newLog, jsonLog, debug)}); }

  // With the model switch: prints the model built from the state record's
  // declarations and ends the process (0 printed, 1 on a failure).
  void handleModel() {
    if (!model) return;
    if (util::Error err = parseFn(&parsedModel, *state.Data)) {
      logging::Error(err.message());
      quit(1);
      return;
    }
    std::string text;
    if (util::Error err = json::EncodeIndented(parsedModel, &text)) {
      logging::Errorf("marshal parsed model error: %s", err);
      quit(1);
      return;
    }
    *out << text << "\n";
    out->flush();
    quit(0);
  }

  // Reads the whole document into the envelope (status 1 when it cannot).
  // A document whose "data" is null leaves no record; the callback gets a
  // fresh empty one instead.
  void load() {
    if (util::Error err = loadFn(&state)) {
      logging::Error(err.message());
      quit(1);
      return;
    }
    if (!state.Data) state.Data = std::make_shared<T>();
  }

 private:
  void quit(int status) {
    ended_ = true;
    quitFn(status);
  }
  bool ended_ = false;
};

// Creates the runtime for state record T and runs every step up to reading
// the document (see the top of this file). `ops` replaces the surroundings
// in tests.
template <class T>
std::shared_ptr<AdapterSDK<T>> New(const std::string& displayName, const std::string& adapterType,
                                   Operations<T> ops = DefaultOperations<T>()) {
  stateFile<T> state;
  state.Data = std::make_shared<T>();
  if (std::shared_ptr<AdapterSDK<T>> preset = presetSDK<T>()) return preset;

  AdapterModel parsedModel = NewAdapterModel();
  parsedModel.Name = displayName;
  parsedModel.Type = adapterType;

  auto a = std::make_shared<Adapter<T>>();
  a->state = std::move(state);
  a->parsedModel = std::move(parsedModel);
  a->defaultName = displayName;
  a->saveFn = std::move(ops.saveFn);
  a->quitFn = std::move(ops.quitFn);
  a->loadFn = std::move(ops.loadFn);
  a->parseFn = std::move(ops.parseFn);
  a->out = ops.out;

  a->initOptions();
  if (a->ended()) return a;
  a->loadOmbrinOptions();
  a->initLogger();
  a->handleModel();
  if (a->ended()) return a;
  a->load();
  return a;
}

}  // namespace sdk

#endif  // QSR_SDK_ADAPTER_H_
