// The adapter runtime: one pass of the process, from the command line to the
// exit status.
//
//   int main(int argc, char** argv) {
//     util::SetProcessArgs(argc, argv);
//     int status = 0;
//     sdk::New<State>("My Adapter", "ConfiguredExecutable", sdk::MainOperations<State>(&status))
//         ->Run(callback);
//     return status;
//   }
//
// New parses the switches, merges the orchestrator's log options from the
// state document, sets up the process-wide logger, answers a model request
// and reads the state document; Run calls the callback, writes the document
// back whatever the status, and hands the status to quitFn.
//
// The pass itself is Adapter::Start and Adapter::Finish, whose steps give
// the exit status when the pass ends there; nothing in them ends the
// process. New and Run are the wrappers that turn such a status into one
// call of quitFn: with DefaultOperations that is the process exit, with
// MainOperations it records the status for main to return, and a test's
// quitFn records it too. After quitFn the pass is over: New returns the
// adapter as it stands and Run does nothing.
//
// Everything outside the process's memory is reached through the adapter's
// operations (saveFn, quitFn, loadFn, parseFn, out).
#ifndef QSR_SDK_ADAPTER_H_
#define QSR_SDK_ADAPTER_H_

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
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
  // Runs the callback, saves the document and ends the pass with the status
  // (in the program: hands it to main, or ends the process).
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
// Shared: the slot keeps the object it gives to every New.
template <class T>
std::shared_ptr<AdapterSDK<T>>& presetSDK() {
  static std::shared_ptr<AdapterSDK<T>> slot;
  return slot;
}

// The log writer for the switches: the plain message writer unless new-log
// is on, else the console writer at "debug" or "info", in JSON form with
// json-log. Shared, as logging::Init takes its writers.
std::shared_ptr<logging::Writer> NewLogWriter(bool newLog, bool jsonLog, bool debug);

// The surroundings of a program whose main ends the process itself: those
// of DefaultOperations, with a quitFn that stores the status in *status and
// returns. `status` must outlive the pass.
template <class T>
Operations<T> MainOperations(int* status) {
  Operations<T> ops = DefaultOperations<T>();
  ops.quitFn = [status](int s) { *status = s; };
  return ops;
}

template <class T>
class Adapter : public AdapterSDK<T> {
 public:
  // An empty state record in an empty envelope, the model named
  // `displayName` of type `adapterType`, and the surroundings `ops`.
  Adapter(const std::string& displayName, const std::string& adapterType, Operations<T> ops)
      : parsedModel(NewAdapterModel()),
        defaultName(displayName),
        saveFn(std::move(ops.saveFn)),
        quitFn(std::move(ops.quitFn)),
        loadFn(std::move(ops.loadFn)),
        parseFn(std::move(ops.parseFn)),
        out(ops.out) {
    state.Data = std::make_shared<T>();
    parsedModel.Name = displayName;
    parsedModel.Type = adapterType;
  }

  // Everything before the callback: initOptions, loadOmbrinOptions,
  // initLogger, handleModel and load. Gives the exit status when the pass
  // ends there (help, a rejected command line, a model request, an
  // unreadable document), none when the callback is to run.
  std::optional<int> Start() {
    if (std::optional<int> status = initOptions()) return status;
    loadOmbrinOptions();
    initLogger();
    if (std::optional<int> status = handleModel()) return status;
    return load();
  }

  // The rest of the pass after a Start that gave no status: the callback,
  // then the document written back whatever the callback gave. Gives the
  // exit status: the callback's, or 1 in place of 0 when writing failed.
  int Finish(const Callback<T>& callback) {
    int status = callback(state, *state.Data);
    if (util::Error err = saveFn(state)) {
      logging::Error(err.message());
      if (status == 0) status = 1;
    }
    return status;
  }

  // Finish, then End with its status. Does nothing once the pass has ended.
  void Run(const Callback<T>& callback) override {
    if (ended_) return;
    End(Finish(callback));
  }

  // Ends the pass: quitFn(status). Nothing of the pass runs after it.
  void End(int status) {
    ended_ = true;
    quitFn(status);
  }
  // True once End has been called.
  bool ended() const { return ended_; }

  // Registers the six switches on the process's parser and parses the
  // arguments after the program path: status 2 on a rejected line, 0 on help.
  std::optional<int> initOptions() {
    cliopt::FlagSet& flags = cliopt::CommandLine();
    flags.Bool(&model, "model", false, "Print the schemas and types to stdout.");
    flags.Bool(&debug, "debug", false, "Set the logging level to DEBUG.");
    flags.Bool(&newLog, "new-log", false,
               "A temporary option, set the logs to json structure log.");
    flags.Bool(&jsonLog, "json-log", false, "Set the logs to json structure log.");
    flags.String(&stage, "stage", "", "Set the stage of current adapter.");
    flags.String(&name, "name", defaultName, "Set adapter name.");
    const std::vector<std::string>& args = util::ProcessArgs();
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    switch (flags.Parse(rest)) {
      case cliopt::FlagSet::Result::kOk:
        return std::nullopt;
      case cliopt::FlagSet::Result::kHelp:
        return 0;
      case cliopt::FlagSet::Result::kError:
        break;
    }
    return 2;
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
  // declarations; the pass ends there (0 printed, 1 on a failure).
  std::optional<int> handleModel() {
    if (!model) return std::nullopt;
    if (util::Error err = parseFn(&parsedModel, *state.Data)) {
      logging::Error(err.message());
      return 1;
    }
    std::string text;
    if (util::Error err = json::EncodeIndented(parsedModel, &text)) {
      logging::Errorf("marshal parsed model error: %s", err);
      return 1;
    }
    *out << text << "\n";
    out->flush();
    return 0;
  }

  // Reads the whole document into the envelope (status 1 when it cannot).
  // A document whose "data" is null leaves no record; the callback gets a
  // fresh empty one instead.
  std::optional<int> load() {
    if (util::Error err = loadFn(&state)) {
      logging::Error(err.message());
      return 1;
    }
    if (!state.Data) state.Data = std::make_shared<T>();
    return std::nullopt;
  }

  // The switches as the pass took them, the orchestrator's options merged.
  struct Switches {
    bool model, debug, newLog, jsonLog;
    std::string stage, name;
  };
  Switches switches() const { return Switches{model, debug, newLog, jsonLog, stage, name}; }
  // The orchestrator's options as read from the document.
  const OmbrinOption& ombrin_options() const { return ombrin; }

 private:
  stateFile<T> state;
  AdapterModel parsedModel;
  std::string defaultName;
  std::function<util::Error(const stateFile<T>&)> saveFn;
  std::function<void(int)> quitFn;
  std::function<util::Error(DecodeTarget)> loadFn;
  std::function<util::Error(AdapterModel*, const T&)> parseFn;
  std::ostream* out = nullptr;  // not owned
  bool model = false;
  bool debug = false;
  bool newLog = false;
  bool jsonLog = false;
  std::string stage;
  std::string name;
  OmbrinOption ombrin;
  bool ended_ = false;
};

// Creates the runtime for state record T and runs every step up to reading
// the document (see the top of this file); a step that ends the pass ends
// it through quitFn. A preset object for T is given as it is, without any
// step, which is why the result is shared with the preset slot. `ops`
// replaces the surroundings.
template <class T>
std::shared_ptr<AdapterSDK<T>> New(const std::string& displayName, const std::string& adapterType,
                                   Operations<T> ops = DefaultOperations<T>()) {
  if (std::shared_ptr<AdapterSDK<T>> preset = presetSDK<T>()) return preset;
  auto a = std::make_shared<Adapter<T>>(displayName, adapterType, std::move(ops));
  if (std::optional<int> status = a->Start()) a->End(*status);
  return a;
}

}  // namespace sdk

#endif  // QSR_SDK_ADAPTER_H_
