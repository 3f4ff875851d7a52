// Decode targets: where DoReq puts a response body. A target refers to a
// record (filled from JSON by the record layer), a text string, or a loose
// value of any kind; an empty Target stands for "none".
//
//   quarmondAuthResponse auth;
//   quarmondFailureResponse failure;
//   client.DoReq(meta, Target::Of(&auth), Target::Of(&failure));
#ifndef QSR_APICLIENT_TARGET_H_
#define QSR_APICLIENT_TARGET_H_

#include <string>
#include <string_view>
#include <type_traits>

#include "json/decode.h"
#include "json/types.h"
#include "util/error.h"

namespace apiclient {

class Target {
 public:
  enum class Kind { kNone, kRecord, kText, kAny };

  Target() = default;

  // A target for `*p`; p must outlive the request.
  template <class T>
  static Target Of(T* p) {
    Target t;
    t.ptr_ = p;
    if constexpr (std::is_same_v<T, std::string>) {
      t.kind_ = Kind::kText;
      t.decode_json_ = [](void* o, std::string_view body) {
        return json::DecodeFirst(body, static_cast<std::string*>(o));
      };
    } else if constexpr (std::is_same_v<T, json::Any>) {
      t.kind_ = Kind::kAny;
      t.decode_json_ = [](void* o, std::string_view body) {
        return json::DecodeFirst(body, static_cast<json::Any*>(o));
      };
    } else {
      static_assert(json::IsRecord<T>, "a decode target is a record, a string or a json::Any");
      t.kind_ = Kind::kRecord;
      t.decode_json_ = [](void* o, std::string_view body) {
        return json::DecodeFirst(body, static_cast<T*>(o));
      };
    }
    return t;
  }

  Kind kind() const { return kind_; }
  bool present() const { return kind_ != Kind::kNone; }

  // Reads the first JSON value of `body` into the target.
  util::Error DecodeJSON(std::string_view body) const { return decode_json_(ptr_, body); }

  // Hands `body` over as text: a string target receives it, a value of any
  // kind becomes a text value holding it, a record cannot take it.
  util::Error SetText(std::string_view body) const {
    switch (kind_) {
      case Kind::kText:
        static_cast<std::string*>(ptr_)->assign(body);
        return {};
      case Kind::kAny: {
        auto* a = static_cast<json::Any*>(ptr_);
        a->kind = json::Any::Kind::kString;
        a->text.assign(body);
        return {};
      }
      default:
        return util::Error::New("The result argument must be a pointer to an interface");
    }
  }

 private:
  Kind kind_ = Kind::kNone;
  void* ptr_ = nullptr;
  util::Error (*decode_json_)(void*, std::string_view) = nullptr;
};

}  // namespace apiclient

#endif  // QSR_APICLIENT_TARGET_H_
