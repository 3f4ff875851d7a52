// The adapter's state record: the "data" object of the state document, with
// every record nested in it. The JSON keys and omit marks decide the saved
// document's shape; the state tags and description methods are what the
// model printed with the `model` switch is generated from.
#ifndef QSR_ADAPTER_STATE_H_
#define QSR_ADAPTER_STATE_H_

#include <string>

#include "json/record.h"
#include "json/types.h"

namespace adapter {

struct ID {
  // A data member may share its struct's name only while the struct has no user-declared
  // constructor, so giving ID a constructor would stop this from compiling.
  std::string ID;
  // Description methods are found by name, the field's name plus "Desc", so renaming a field means
  // renaming its method too. A field the model describes but finds no method for gets an empty
  // description and a logged warning.
  std::string IDDesc() const { return "Quarmond SCA project version id"; }
};
// The last argument places the field in the model's config lists: this one is listed under "out"
// as quarmondsca.project.version.id. With omitempty the key is left out while the string is empty.
JSON_RECORD(ID, JSON_FIELD(ID, "id,omitempty", "out"));

struct QuarmondSCAProject {
  std::string ID;
  // The qualifier is needed because the member ID above hides the type ID inside this struct.
  adapter::ID Version;
  std::string IDDesc() const { return "Quarmond SCA project id"; }
};
// For a nested record omitempty has no effect: an unset Version is still written as "version": {}.
JSON_RECORD(QuarmondSCAProject, JSON_FIELD(ID, "id,omitempty", "out"),
            JSON_FIELD(Version, "version,omitempty"));

struct Scan {
  bool Full = false;
  std::string FullDesc() const {
    return "If true, we will use an sagewise scan, else a brisq scan";
  }
};
// false counts as empty, so a Scan with Full unset is written as {}, and an explicit false in the
// input is not kept as a key when the document is saved.
JSON_RECORD(Scan, JSON_FIELD(Full, "full,omitempty", "in"));

struct automation {
  bool PRComment = false;
  std::string PRCommentDesc() const {
    return "Flag to enable/disable the automatic provide pull request comments";
  }
};
JSON_RECORD(automation, JSON_FIELD(PRComment, "prComment,omitempty", "in"));

struct FixPRFilter {
  json::List<std::string> Severities;
  std::string SeveritiesDesc() const { return "Filter the vulnerabilities by given severities"; }
};
// Without omitempty a list that was never set is written as "severities": null instead of being
// dropped.
JSON_RECORD(FixPRFilter, JSON_FIELD(Severities, "severities", "in"));

struct QuarmondFixPR {
  bool Enabled = false;
  FixPRFilter Filter;
  std::string EnabledDesc() const {
    return "Flag to enable/disable the automatic fix PRs creations";
  }
};
// Unlike full in Scan, enabled has no omitempty, so the saved document states it even when it is
// false.
JSON_RECORD(QuarmondFixPR, JSON_FIELD(Enabled, "enabled", "in"), JSON_FIELD(Filter, "filter"));

struct QuarmondVuln {
  std::string Name;
  std::string Description;
  std::string Severity;
  std::string NameDesc() const { return "Name of the vulnerability"; }
  std::string DescriptionDesc() const { return "Description of the vulnerability"; }
};
// These fields carry no in or out mark and so stay out of the config lists; the model describes
// them once, under "types", as QuarmondVuln.
JSON_RECORD(QuarmondVuln, JSON_FIELD(Name, "name,omitempty"),
            JSON_FIELD(Description, "description,omitempty"),
            JSON_FIELD(Severity, "severity,omitempty"));

// One vulnerable component for the fix-PR step.
struct QuarmondIssue {
  std::string Component;
  std::string OriginID;
  std::string Version;
  std::string ComponentVersionOriginUrl;
  std::string Manager;
  // Each entry has its own Severity, which is saved. The lower-case severity below is a separate
  // value for the whole issue.
  json::List<QuarmondVuln> Vulnerabilities;
  std::string ShortTerm;
  std::string LongTerm;
  // The highest severity among the vulnerabilities while issues are
  // collected and ordered; never read from or written to the document.
  std::string severity;

  // The grouping key: OriginID, or "Component/Version" when there is none.
  std::string UniqueName() const;

  std::string ComponentDesc() const { return "Component name of the component"; }
  std::string OriginIDDesc() const {
    return "The ComponentVersionOriginId of the component from Quarmond SCA";
  }
  std::string VersionDesc() const { return "Current version of the component"; }
  std::string ManagerDesc() const {
    return "The package manager that is associated with the component in the issue";
  }
  std::string VulnerabilitiesDesc() const { return "The vulnerability details"; }
  std::string ShortTermDesc() const {
    return "ShortTerm version of the component to upgrade to as a short term fix";
  }
  std::string LongTermDesc() const {
    return "LongTerm version of the component to upgrade to as the long term fix";
  }
};
// Keys are written in the order listed here. LongTerm is saved as "LongTerm", though reading also
// accepts "longTerm". The "-" shuts severity out in both directions: an input "severity":"HIGH" on
// the issue leaves the member empty.
JSON_RECORD(QuarmondIssue, JSON_FIELD(Component, "component,omitempty"),
            JSON_FIELD(OriginID, "originId,omitempty"), JSON_FIELD(Version, "version,omitempty"),
            JSON_FIELD(ComponentVersionOriginUrl, "componentVersionOriginUrl,omitempty"),
            JSON_FIELD(Manager, "manager,omitempty"),
            JSON_FIELD(Vulnerabilities, "vulnerabilities,omitempty"),
            JSON_FIELD(ShortTerm, "shortTerm,omitempty"),
            JSON_FIELD(LongTerm, "LongTerm,omitempty"), JSON_FIELD(severity, "-"));

// The server settings and the fix-PR results.
struct quarmondSCA {
  QuarmondSCAProject Project;
  std::string Token;
  std::string URL;
  // The qualifier keeps the type apart from the member of the same name; without it, Scan would
  // change its meaning within the struct, which compilers may reject.
  adapter::Scan Scan;
  automation Automation;
  QuarmondFixPR FixPR;
  // The elements are refs, so an issue is reached by dereferencing one, as in *issues[0]. The
  // model still prints the type as []QuarmondIssue.
  json::List<json::Ref<QuarmondIssue>> Issues;

  std::string TokenDesc() const {
    return "Token used to authenticate with the Quarmond SCA server";
  }
  std::string URLDesc() const { return "URL of Quarmond SCA server"; }
  std::string IssuesDesc() const { return "The vulnerability issues to create the fix PR"; }
};
// Project, Scan, Automation and FixPR have no mark themselves; the model walks into them and lists
// their marked fields, such as quarmondsca.scan.full. Issues is marked as a whole, so it is the
// single entry quarmondsca.issues and its fields are described under "types".
JSON_RECORD(quarmondSCA, JSON_FIELD(Project, "project,omitempty"),
            JSON_FIELD(Token, "token,omitempty", "in"), JSON_FIELD(URL, "url,omitempty", "in"),
            JSON_FIELD(Scan, "scan,omitempty"), JSON_FIELD(Automation, "automation,omitempty"),
            JSON_FIELD(FixPR, "fixpr,omitempty"), JSON_FIELD(Issues, "issues,omitempty", "out"));

struct Results {
  std::string Path;
  std::string PathDesc() const {
    return "Directory path where marrick execution results are stored";
  }
};
JSON_RECORD(Results, JSON_FIELD(Path, "path,omitempty", "in"));

// The Marrick scanner's results on disk.
struct marrick {
  bool Completed = false;
  adapter::Results Results;
};
// With nothing set this record is written as {"results": {}}: the false flag is dropped, the
// nested record is not.
JSON_RECORD(marrick, JSON_FIELD(Completed, "completed,omitempty", "in"),
            JSON_FIELD(Results, "results,omitempty"));

struct ResultFetcher {
  bool Successful = false;
};
// There is no omitempty, so a failed fetch shows up as "successful": false instead of vanishing
// from the document.
JSON_RECORD(ResultFetcher, JSON_FIELD(Successful, "successful", "out"));

struct CommentTest {
  adapter::ResultFetcher ResultFetcher;
};
// The extra level gives an entry the shape {"resultFetcher":{"successful":true}}, which is also
// how entries under other names are read.
JSON_RECORD(CommentTest, JSON_FIELD(ResultFetcher, "resultFetcher"));

struct Record {
  json::List<std::string> Columns;
  std::string ColumnsDesc() const { return "The columns of the table"; }
};
JSON_RECORD(Record, JSON_FIELD(Columns, "columns"));

struct CommentTable {
  std::string Description;
  // Nothing in these records ties the number of Heads to the number of Columns in a Record;
  // whoever fills the table keeps them in step.
  json::List<std::string> Heads;
  json::List<Record> Records;
  std::string DescriptionDesc() const { return "The description about the table"; }
  std::string HeadsDesc() const { return "The heads of the table"; }
  std::string RecordsDesc() const { return "The records of the table"; }
};
JSON_RECORD(CommentTable, JSON_FIELD(Description, "description,omitempty"),
            JSON_FIELD(Heads, "heads,omitempty"), JSON_FIELD(Records, "records,omitempty"));

// One review comment for the commenter adapter.
struct CommenterIssue {
  std::string UID;
  std::string File;
  // The model prints this int64_t as "int".
  int64_t LineNumber = 0;
  std::string From;
  std::string CommentType;
  std::string Comment;
  // The model looks through the Ref: it prints the field's type as CommentTable and describes that
  // record under "types".
  json::Ref<adapter::CommentTable> CommentTable;

  std::string UIDDesc() const { return "The unique ID of the issue "; }
  std::string FileDesc() const {
    return "The relative path to the file that necessitates a comment";
  }
  std::string LineNumberDesc() const {
    return "The line of the blob in the pull request diff that the comment applies to";
  }
  std::string FromDesc() const { return "The reporter of the issue"; }
  std::string CommentTypeDesc() const {
    return "The comment content type, could be string or table";
  }
  std::string CommentDesc() const { return "The string comment details"; }
  std::string CommentTableDesc() const { return "The table comment details"; }
};
// uid, from and commentType lack omitempty and are written even when empty, so a reader finds
// these three keys on every saved issue.
JSON_RECORD(CommenterIssue, JSON_FIELD(UID, "uid"), JSON_FIELD(File, "file,omitempty"),
            JSON_FIELD(LineNumber, "lineNumber,omitempty"), JSON_FIELD(From, "from"),
            JSON_FIELD(CommentType, "commentType"), JSON_FIELD(Comment, "comment,omitempty"),
            JSON_FIELD(CommentTable, "commentTable,omitempty"));

// What this adapter hands to the commenter adapter.
struct commenter {
  json::List<CommenterIssue> Issues;
  // While the map is absent the whole "test" key is missing from the document. The model prints
  // the map's key as "*", giving commenter.test.*.resultFetcher.successful; the out mark sits on
  // Successful, not on Test.
  json::Map<CommentTest> Test;

  // Sets the entry under `name` of Test (made when absent) to a CommentTest
  // whose ResultFetcher's Successful is `successful`.
  void SetFetchSuccessful(const std::string& name, bool successful);

  std::string IssuesDesc() const {
    return "The issues from other adapters that consumed by Git Commenter to create review "
           "comments.";
  }
};
JSON_RECORD(commenter, JSON_FIELD(Issues, "issues", "out"), JSON_FIELD(Test, "test,omitempty"));

// The adapter's state record.
struct State {
  // The three parts are held by value, so a fresh State already has them all and
  // QuarmondSCA.FixPR.Filter can be reached without a null check. It also means their types must
  // be complete by this point, which fixes the order of declarations in this header.
  quarmondSCA QuarmondSCA;
  marrick Marrick;
  commenter Commenter;
};
// These keys begin the model's paths, so renaming "quarmondsca" would change entries such as
// quarmondsca.token as well as the saved document.
JSON_RECORD(State, JSON_FIELD(QuarmondSCA, "quarmondsca,omitempty"),
            JSON_FIELD(Marrick, "marrick,omitempty"), JSON_FIELD(Commenter, "commenter"));

}  // namespace adapter

#endif  // QSR_ADAPTER_STATE_H_
