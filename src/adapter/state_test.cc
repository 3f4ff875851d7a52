/*
 * Checks the state record from two sides: the JSON it is read from and written to, and the model
 * text generated from its marks and description methods. The document tests decode a short input,
 * sometimes change the record, and compare the whole encoded text, so a changed key, key order or
 * omit mark shows up as a difference. The model test compares both the printed model and the
 * logged warnings, so a new field in the state usually means new expected text here.
 */
#include "adapter/state.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/encode.h"
#include "log/logger.h"
#include "sdk/model_builder.h"
#include "testing/log_capture.h"
#include "util/process.h"

namespace adapter {
namespace {

std::string Indented(const State& state) {
  std::string out;
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string. After a failed encoding the caller still gets whatever is in
  // out.
  EXPECT_FALSE(json::EncodeIndented(state, &out));
  return out;
}

// A template, since the tests encode a single issue or the commenter part on its own as well as
// whole states.
template <class T>
std::string Compact(const T& value) {
  std::string out;
  EXPECT_FALSE(json::EncodeCompact(value, &out));
  return out;
}

// Shows which defaults survive saving. Empty strings and false flags marked omitempty disappear,
// as in "scan": {}; nested records stay; enabled, severities and issues stay as false or null
// because they have no omitempty.
TEST(StateRecord, DocumentWithoutFlagsIsWrittenWithEveryRecordLevel) {
  State state;
  ASSERT_FALSE(json::Decode("{}", &state));
  EXPECT_EQ(Indented(state), R"({
  "quarmondsca": {
    "project": {
      "version": {}
    },
    "scan": {},
    "automation": {},
    "fixpr": {
      "enabled": false,
      "filter": {
        "severities": null
      }
    }
  },
  "marrick": {
    "results": {}
  },
  "commenter": {
    "issues": null
  }
})");
}

TEST(StateRecord, IssueKeysReadAndWritten) {
  State state;
  // The input uses "longTerm" and gives the issue a "severity" of its own, next to the one inside
  // its vulnerability. The first must be read into LongTerm; the second must be ignored.
  ASSERT_FALSE(json::Decode(
      R"({"quarmondsca":{"issues":[{"component":"alpha","version":"1.2.0","longTerm":"2.0",)"
      R"("shortTerm":"","severity":"HIGH","vulnerabilities":[{"name":"V-1","severity":"LOW"}]}]}})",
      &state));
  const auto& issues = json::Elems(state.QuarmondSCA.Issues);
  // ASSERT stops the test here on a wrong size, since the next line indexes the first element.
  ASSERT_EQ(issues.size(), 1u);
  QuarmondIssue& issue = *issues[0];
  EXPECT_EQ(issue.LongTerm, "2.0");
  EXPECT_EQ(issue.severity, "");

  // Set by hand to show that a filled severity is not written either. In the expected text the
  // only "severity" is the vulnerability's LOW, the empty shortTerm is gone, and the long-term key
  // has its capital L.
  issue.severity = "CRITICAL";
  EXPECT_EQ(Compact(issue),
            R"({"component":"alpha","version":"1.2.0","vulnerabilities":[{"name":"V-1",)"
            R"("severity":"LOW"}],"LongTerm":"2.0"})");
}

TEST(StateRecord, UniqueNameFallsBackToComponentAndVersion) {
  QuarmondIssue issue;
  issue.Component = "alpha";
  issue.Version = "1.2.0";
  EXPECT_EQ(issue.UniqueName(), "alpha/1.2.0");
  // Once OriginID is set it wins, although Component and Version are still filled.
  issue.OriginID = "maven:org.x:alpha:1.2.0";
  EXPECT_EQ(issue.UniqueName(), "maven:org.x:alpha:1.2.0");
}

TEST(StateRecord, FetchResultReplacesOwnEntryAndKeepsOthers) {
  State state;
  // Both entries start as true, so the change of "quarmond" to false can be told apart from
  // "other", which has to stay true.
  ASSERT_FALSE(
      json::Decode(R"({"commenter":{"test":{"other":{"resultFetcher":{"successful":true}},)"
                   R"("quarmond":{"resultFetcher":{"successful":true}}}}})",
                   &state));
  state.Commenter.SetFetchSuccessful("quarmond", false);
  EXPECT_EQ(Compact(state.Commenter),
            R"({"issues":null,"test":{"other":{"resultFetcher":{"successful":true}},)"
            R"("quarmond":{"resultFetcher":{"successful":false}}}})");

  // A commenter that was never decoded has no Test map, so this covers the path on which
  // SetFetchSuccessful creates one.
  commenter fresh;
  fresh.SetFetchSuccessful("quarmond", true);
  EXPECT_EQ(Compact(fresh),
            R"({"issues":null,"test":{"quarmond":{"resultFetcher":{"successful":true}}}})");
}

TEST(StateModel, PrintsTheAdapterModel) {
  // Created before the model is built, so that the warnings logged on the way are captured.
  testsupport::LogCapture capture;
  // Of these arguments only the program's base name is expected in the model:
  // "/usr/lib/ci/bin/quarmond-sca-results" becomes the command "quarmond-sca-results", with the
  // switch and the file name left out. They are set before the model is made because
  // NewAdapterModel is handed none.
  util::SetProcessArgs({"/usr/lib/ci/bin/quarmond-sca-results", "-model", "state.json"});
  sdk::AdapterModel model = sdk::NewAdapterModel();
  model.Name = "Quarmond SCA Results";
  model.Type = "ConfiguredExecutable";
  // A default State is enough, since the model follows types and not values: it has no Test map
  // and no comment issues, yet commenter.test.*.resultFetcher.successful and CommentTable are both
  // expected below.
  ASSERT_FALSE(sdk::parseStructTagsFromState(&model, State{}));
  std::string out;
  ASSERT_FALSE(json::EncodeIndented(model, &out));
  // The "in" list does not follow declaration order but goes level by level: marrick.completed
  // comes before quarmondsca.scan.full, and the deepest path, quarmondsca.fixpr.filter.severities,
  // comes last. Keys under "types" and "model" are sorted with capitals first, so LongTerm stands
  // before component. The stage is not set in this test, so its placeholder comes from the sdk.
  EXPECT_EQ(out, R"({
  "name": "Quarmond SCA Results",
  "type": "ConfiguredExecutable",
  "stage": "STAGE_PLACE_HOLDER",
  "config": {
    "command": [
      "quarmond-sca-results"
    ],
    "in": [
      "quarmondsca.token",
      "quarmondsca.url",
      "marrick.completed",
      "quarmondsca.scan.full",
      "quarmondsca.automation.prComment",
      "quarmondsca.fixpr.enabled",
      "marrick.results.path",
      "quarmondsca.fixpr.filter.severities"
    ],
    "out": [
      "quarmondsca.project.id",
      "quarmondsca.issues",
      "commenter.issues",
      "quarmondsca.project.version.id",
      "commenter.test.*.resultFetcher.successful"
    ]
  },
  "types": {
    "CommentTable": {
      "description": {
        "description": "The description about the table",
        "type": "string"
      },
      "heads": {
        "description": "The heads of the table",
        "type": "[]string"
      },
      "records": {
        "description": "The records of the table",
        "type": "[]Record"
      }
    },
    "CommenterIssue": {
      "comment": {
        "description": "The string comment details",
        "type": "string"
      },
      "commentTable": {
        "description": "The table comment details",
        "type": "CommentTable"
      },
      "commentType": {
        "description": "The comment content type, could be string or table",
        "type": "string"
      },
      "file": {
        "description": "The relative path to the file that necessitates a comment",
        "type": "string"
      },
      "from": {
        "description": "The reporter of the issue",
        "type": "string"
      },
      "lineNumber": {
        "description": "The line of the blob in the pull request diff that the comment applies to",
        "type": "int"
      },
      "uid": {
        "description": "The unique ID of the issue ",
        "type": "string"
      }
    },
    "QuarmondIssue": {
      "LongTerm": {
        "description": "LongTerm version of the component to upgrade to as the long term fix",
        "type": "string"
      },
      "component": {
        "description": "Component name of the component",
        "type": "string"
      },
      "componentVersionOriginUrl": {
        "description": "",
        "type": "string"
      },
      "manager": {
        "description": "The package manager that is associated with the component in the issue",
        "type": "string"
      },
      "originId": {
        "description": "The ComponentVersionOriginId of the component from Quarmond SCA",
        "type": "string"
      },
      "shortTerm": {
        "description": "ShortTerm version of the component to upgrade to as a short term fix",
        "type": "string"
      },
      "version": {
        "description": "Current version of the component",
        "type": "string"
      },
      "vulnerabilities": {
        "description": "The vulnerability details",
        "type": "[]QuarmondVuln"
      }
    },
    "QuarmondVuln": {
      "description": {
        "description": "Description of the vulnerability",
        "type": "string"
      },
      "name": {
        "description": "Name of the vulnerability",
        "type": "string"
      },
      "severity": {
        "description": "",
        "type": "string"
      }
    },
    "Record": {
      "columns": {
        "description": "The columns of the table",
        "type": "[]string"
      }
    }
  },
  "model": {
    "commenter.issues": {
      "description": "The issues from other adapters that consumed by Git Commenter to create review comments.",
      "type": "[]CommenterIssue"
    },
    "commenter.test.*.resultFetcher.successful": {
      "description": "",
      "type": "bool"
    },
    "marrick.completed": {
      "description": "",
      "type": "bool"
    },
    "marrick.results.path": {
      "description": "Directory path where marrick execution results are stored",
      "type": "string"
    },
    "quarmondsca.automation.prComment": {
      "description": "Flag to enable/disable the automatic provide pull request comments",
      "type": "bool"
    },
    "quarmondsca.fixpr.enabled": {
      "description": "Flag to enable/disable the automatic fix PRs creations",
      "type": "bool"
    },
    "quarmondsca.fixpr.filter.severities": {
      "description": "Filter the vulnerabilities by given severities",
      "type": "[]string"
    },
    "quarmondsca.issues": {
      "description": "The vulnerability issues to create the fix PR",
      "type": "[]QuarmondIssue"
    },
    "quarmondsca.project.id": {
      "description": "Quarmond SCA project id",
      "type": "string"
    },
    "quarmondsca.project.version.id": {
      "description": "Quarmond SCA project version id",
      "type": "string"
    },
    "quarmondsca.scan.full": {
      "description": "If true, we will use an sagewise scan, else a brisq scan",
      "type": "bool"
    },
    "quarmondsca.token": {
      "description": "Token used to authenticate with the Quarmond SCA server",
      "type": "string"
    },
    "quarmondsca.url": {
      "description": "URL of Quarmond SCA server",
      "type": "string"
    }
  }
})");

  // One line for each described field without a description method; the same four fields have an
  // empty description in the model above. Unmarked containers such as Project cause no warning,
  // and neither does the issue's severity, whose key is "-".
  const std::vector<std::string> warnings = {
      "warning: cant find description method for Completed, please define a method "
      "'CompletedDesc() string' in marrick",
      "warning: cant find description method for ComponentVersionOriginUrl, please define a "
      "method 'ComponentVersionOriginUrlDesc() string' in QuarmondIssue",
      "warning: cant find description method for Severity, please define a method "
      "'SeverityDesc() string' in QuarmondVuln",
      "warning: cant find description method for Successful, please define a method "
      "'SuccessfulDesc() string' in ResultFetcher",
  };
  // Whole lists are compared, so an extra line, a missing one or a different order fails the test.
  EXPECT_EQ(capture.Lines(), warnings);
}

}  // namespace
}  // namespace adapter
