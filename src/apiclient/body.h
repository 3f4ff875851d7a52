// Request bodies.
//
// A Body holds the value that RequestMeta::BodyContent names: a value that
// the encoders turn into bytes (a record, text, a json::Any, a list or a map
// of such), a map from text to text (which the form encoder also accepts),
// or a byte stream that DisableEncoding sends unchanged.
//
//   req.MediaType = "application/json";
//   req.BodyContent = apiclient::BodyOf(credentials);          // a record
//   req.BodyContent = apiclient::FormBody({{"grant", "token"}});
//   req.BodyContent = apiclient::StreamBody(bytes);  req.DisableEncoding = true;
#ifndef QSR_APICLIENT_BODY_H_
#define QSR_APICLIENT_BODY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/encode.h"
#include "json/record.h"
#include "json/types.h"
#include "json/writer.h"
#include "util/error.h"

namespace apiclient {

// A readable byte stream, possibly seekable back to its start.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes into `buf`; *got is 0 at the end of the stream.
  virtual util::Error Read(char* buf, size_t n, size_t* got) = 0;
  // Whether SeekStart is available at all.
  virtual bool Seekable() const { return false; }
  // Moves back to the first byte.
  virtual util::Error SeekStart() { return util::Error::New("seek to start not supported"); }
  // The bytes left to read, when the stream can tell.
  virtual std::optional<int64_t> Remaining() const { return std::nullopt; }
};

// A stream over bytes held in memory. A seekable one tells its length (so
// the request declares it); an unseekable one tells nothing (the body then
// goes out in chunks).
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes, bool seekable = true)
      : bytes_(std::move(bytes)), seekable_(seekable) {}
  util::Error Read(char* buf, size_t n, size_t* got) override;
  bool Seekable() const override { return seekable_; }
  util::Error SeekStart() override;
  std::optional<int64_t> Remaining() const override;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool seekable_;
};

class Body {
 public:
  enum class Kind { kValue, kStringMap, kStream };

  Kind kind() const { return kind_; }
  // Writes the value as JSON (kValue and kStringMap).
  util::Error WriteJSON(json::Writer& w) const;
  // The map of a kStringMap body, else null.
  const std::map<std::string, std::string>* string_map() const {
    return kind_ == Kind::kStringMap ? &map_ : nullptr;
  }
  // The stream of a kStream body, else null. Reading it moves its position.
  ByteStream* stream() const { return kind_ == Kind::kStream ? stream_.get() : nullptr; }

  static std::shared_ptr<const Body> Value(std::function<util::Error(json::Writer&)> write);
  static std::shared_ptr<const Body> StringMap(std::map<std::string, std::string> map);
  static std::shared_ptr<const Body> Stream(std::shared_ptr<ByteStream> stream);

 private:
  Kind kind_ = Kind::kValue;
  std::function<util::Error(json::Writer&)> write_;
  std::map<std::string, std::string> map_;
  std::shared_ptr<ByteStream> stream_;
};

// A body holding a copy of `value`. A std::map from text to text becomes a
// string-map body; other values are written by the record layer (std::vector
// and std::map values are written as JSON lists and objects).
template <class T>
std::shared_ptr<const Body> BodyOf(T value) {
  if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return Body::StringMap(std::move(value));
  } else {
    auto held = std::make_shared<const T>(std::move(value));
    return Body::Value([held](json::Writer& w) -> util::Error {
      if constexpr (json::detail::IsOptionalVector<std::optional<T>>::value) {
        return json::EncodeInto(w, std::optional<T>(*held));
      } else if constexpr (json::detail::IsOptionalMap<std::optional<T>>::value) {
        return json::EncodeInto(w, std::optional<T>(*held));
      } else {
        return json::EncodeInto(w, *held);
      }
    });
  }
}

inline std::shared_ptr<const Body> FormBody(std::map<std::string, std::string> map) {
  return Body::StringMap(std::move(map));
}

// A stream body over `bytes` for DisableEncoding.
inline std::shared_ptr<const Body> StreamBody(std::string bytes, bool seekable = true) {
  return Body::Stream(std::make_shared<MemoryStream>(std::move(bytes), seekable));
}

}  // namespace apiclient

#endif  // QSR_APICLIENT_BODY_H_
