// The parts of a saved state document that the end-to-end tests read,
// declared here rather than taken from the adapter so that a wrong key in
// the adapter's records cannot hide itself. Reading binds keys without
// regard to case; tests that care about the exact spelling look at the keys
// themselves (harness.h: Keys, Member).
#ifndef QSR_TESTS_E2E_SAVED_DOCUMENT_H_
#define QSR_TESTS_E2E_SAVED_DOCUMENT_H_

#include <cstdint>
#include <string>

#include "json/record.h"
#include "json/types.h"

namespace e2e {

// The types run from the innermost outwards, because a member held by value needs its type
// complete: Row comes before Table, and SavedDocument, which the tests decode into, comes last.
struct Row {
  json::List<std::string> Columns;
};
JSON_RECORD(Row, JSON_FIELD(Columns, "columns"));

struct Table {
  std::string Description;
  json::List<std::string> Heads;
  json::List<Row> Records;
};
JSON_RECORD(Table, JSON_FIELD(Description, "description"), JSON_FIELD(Heads, "heads"),
            JSON_FIELD(Records, "records"));

// Text binds the key "comment", not "text". LineNumber starts at 0 because an int64_t has no
// defined value until one is set.
struct Comment {
  std::string UID, File;
  int64_t LineNumber = 0;
  std::string From, CommentType, Text;
  json::Ref<Table> CommentTable;
};
JSON_RECORD(Comment, JSON_FIELD(UID, "uid"), JSON_FIELD(File, "file"),
            JSON_FIELD(LineNumber, "lineNumber"), JSON_FIELD(From, "from"),
            JSON_FIELD(CommentType, "commentType"), JSON_FIELD(Text, "comment"),
            JSON_FIELD(CommentTable, "commentTable"));

// Successful starts out false, so an object that nothing was decoded into does not read as a
// success.
struct Fetcher {
  bool Successful = false;
};
JSON_RECORD(Fetcher, JSON_FIELD(Successful, "successful"));

struct FetchTest {
  Fetcher ResultFetcher;
};
JSON_RECORD(FetchTest, JSON_FIELD(ResultFetcher, "resultFetcher"));

// Test is a map because its keys are data from the document, while each value has the fixed shape
// of FetchTest.
struct Commenter {
  json::List<Comment> Issues;
  json::Map<FetchTest> Test;
};
JSON_RECORD(Commenter, JSON_FIELD(Issues, "issues"), JSON_FIELD(Test, "test"));

struct Vuln {
  std::string Name, Description, Severity;
};
JSON_RECORD(Vuln, JSON_FIELD(Name, "name"), JSON_FIELD(Description, "description"),
            JSON_FIELD(Severity, "severity"));

// OriginUrl binds the longer key componentVersionOriginUrl. The key for LongTerm has a capital L,
// unlike shortTerm; since binding ignores case, decoding into this type proves nothing about
// either spelling.
struct FixIssue {
  std::string Component, OriginID, Version, OriginUrl, Manager;
  json::List<Vuln> Vulnerabilities;
  std::string ShortTerm, LongTerm;
};
JSON_RECORD(FixIssue, JSON_FIELD(Component, "component"), JSON_FIELD(OriginID, "originId"),
            JSON_FIELD(Version, "version"), JSON_FIELD(OriginUrl, "componentVersionOriginUrl"),
            JSON_FIELD(Manager, "manager"), JSON_FIELD(Vulnerabilities, "vulnerabilities"),
            JSON_FIELD(ShortTerm, "shortTerm"), JSON_FIELD(LongTerm, "LongTerm"));

struct IdOnly {
  std::string ID;
};
JSON_RECORD(IdOnly, JSON_FIELD(ID, "id"));

// Version is an object with an id of its own, so the two ids are read at project.id and
// project.version.id.
struct ProjectIds {
  std::string ID;
  IdOnly Version;
};
JSON_RECORD(ProjectIds, JSON_FIELD(ID, "id"), JSON_FIELD(Version, "version"));

struct Filter {
  json::List<std::string> Severities;
};
JSON_RECORD(Filter, JSON_FIELD(Severities, "severities"));

struct FixPR {
  bool Enabled = false;
  // The qualified name is needed: a member called Filter would change what the bare type name
  // means inside the struct, which compilers may reject. Server, Data and SavedDocument do the
  // same.
  e2e::Filter Filter;
};
JSON_RECORD(FixPR, JSON_FIELD(Enabled, "enabled"), JSON_FIELD(Filter, "filter"));

struct Server {
  ProjectIds Project;
  std::string Token, URL;
  e2e::FixPR FixPR;
  // A test that expects no saved issues checks the list itself as a condition, not its length.
  json::List<FixIssue> Issues;
};
JSON_RECORD(Server, JSON_FIELD(Project, "project"), JSON_FIELD(Token, "token"),
            JSON_FIELD(URL, "url"), JSON_FIELD(FixPR, "fixpr"), JSON_FIELD(Issues, "issues"));

struct Data {
  Server QuarmondSCA;
  e2e::Commenter Commenter;
};
JSON_RECORD(Data, JSON_FIELD(QuarmondSCA, "quarmondsca"), JSON_FIELD(Commenter, "commenter"));

struct SavedDocument {
  e2e::Data Data;
  // Elements stay json::Raw, so no type here fixes their shape.
  json::List<json::Raw> Adapters;
  json::List<std::string> Stages;
};
JSON_RECORD(SavedDocument, JSON_FIELD(Data, "data"), JSON_FIELD(Adapters, "adapters"),
            JSON_FIELD(Stages, "stages"));

}  // namespace e2e

#endif  // QSR_TESTS_E2E_SAVED_DOCUMENT_H_
