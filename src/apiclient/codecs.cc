/*
 * Turns request values into body text and answer bodies into target values, and holds the tables
 * that map a media type to its codec. The codecs keep no state, so one instance serves several
 * table rows. Parsing and writing are left to the Target, the Body and EncodeForm, and errors from
 * those calls are handed back unchanged.
 */
#include "apiclient/codecs.h"

#include "apiclient/query.h"
#include "json/writer.h"

namespace apiclient {

util::Error jsonDecoder::Decode(std::string_view body, const Target& target) const {
  // Checked before the body is looked at, so a missing target gives this error even when the JSON
  // is malformed.
  if (!target.present()) return util::Error::New("json: no target to decode into");
  return target.DecodeJSON(body);
}

util::Error plainTextDecoder::Decode(std::string_view body, const Target& target) const {
  return target.SetText(body);
}

util::Error jsonEncoder::Encode(const Body& value, std::string* out) const {
  json::Writer w(json::Writer::Form::kCompact);
  // A failed write returns before the assignment below, so *out keeps its old content.
  if (util::Error err = value.WriteJSON(w)) return err;
  *out = w.Take();
  out->push_back('\n');
  return {};
}

util::Error xWwwFormUrlEncoder::Encode(const Body& value, std::string* out) const {
  const auto* map = value.string_map();
  // Null means the value is not a string map; this must come before the dereference below.
  if (map == nullptr)
    return util::Error::New(
        "serviceapi: xWwwFormUrlEncode: value to encode must be map from string to string");
  *out = EncodeForm(QueryPairs(map->begin(), map->end()));
  return {};
}

const std::set<std::string, std::less<>>& undecodedMediaTypes() {
  // Never deleted, so the returned reference stays valid even during static destruction.
  static const auto* types =
      new std::set<std::string, std::less<>>{"application/zip", "application/octet-stream"};
  return *types;
}

const std::map<std::string, const responseDecoder*, std::less<>>& responseDecoders() {
  static const jsonDecoder json;
  static const plainTextDecoder text;
  // Keys match whole, with no rule for a "+json" ending: each new vendor type or version needs its
  // own row.
  static const auto* table = new std::map<std::string, const responseDecoder*, std::less<>>{
      {"application/json", &json},
      {"application/vnd.api+json", &json},
      {"application/problem+json", &json},
      {"application/vnd.github+json", &json},
      {"application/vnd.quarmondsoftware.user-4+json", &json},
      {"application/vnd.quarmondsoftware.project-detail-4+json", &json},
      {"application/vnd.quarmondsoftware.project-detail-5+json", &json},
      {"application/vnd.quarmondsoftware.bill-of-materials-6+json", &json},
      {"application/vnd.quarmondsoftware.bill-of-materials-7+json", &json},
      {"application/vnd.quarmondsoftware.component-detail-5+json", &json},
      {"application/vnd.quarmondsoftware.scan-5+json", &json},
      {"application/vnd.quarmondsoftware.vulnerability-4+json", &json},
      // Not JSON, unlike scan-5: the server's scan-6 answers are read as text.
      {"application/vnd.quarmondsoftware.scan-6+json", &text},
      {"application/vnd.github.v3.diff", &text},
      {"text/plain", &text},
      {"text/html", &text},
  };
  return *table;
}

const std::map<std::string, const requestBodyEncoder*, std::less<>>& requestBodyEncoders() {
  // Static because the table stores the addresses of both encoders.
  static const jsonEncoder json;
  static const xWwwFormUrlEncoder form;
  // The charset form needs its own row: "application/json;charset=utf-8", without the blank, would
  // find nothing.
  static const auto* table = new std::map<std::string, const requestBodyEncoder*, std::less<>>{
      {"application/json", &json},
      {"application/json; charset=utf-8", &json},
      {"application/x-www-form-urlencoded", &form},
  };
  return *table;
}

}  // namespace apiclient
