/*
 * Builds request bodies and reads in-memory streams. Each factory sets a kind and the one member
 * that goes with it, and WriteJSON chooses its branch by that kind. A stream's read position is
 * shared by every holder of the body, even though the body is const.
 */
#include "apiclient/body.h"

#include <algorithm>
#include <cstring>

namespace apiclient {

util::Error MemoryStream::Read(char* buf, size_t n, size_t* got) {
  // pos_ never passes the size, so this cannot wrap: with 10 bytes, pos_ 8 and n 4, take is 2, and
  // the next read gives 0, the end.
  size_t take = std::min(n, bytes_.size() - pos_);
  if (take > 0) std::memcpy(buf, bytes_.data() + pos_, take);
  pos_ += take;
  *got = take;
  return {};
}

util::Error MemoryStream::SeekStart() {
  if (!seekable_) return util::Error::New("seek to start not supported");
  pos_ = 0;
  return {};
}

std::optional<int64_t> MemoryStream::Remaining() const {
  if (!seekable_) return std::nullopt;
  return static_cast<int64_t>(bytes_.size() - pos_);
}

util::Error Body::WriteJSON(json::Writer& w) const {
  switch (kind_) {
    case Kind::kValue:
      return write_(w);
    case Kind::kStringMap:
      w.BeginObject();
      // The map iterates in key order, so equal maps are written in the same order.
      for (const auto& [k, v] : map_) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
      return {};
    case Kind::kStream:
      break;
  }
  return util::Error::New("json: unsupported value: byte stream");
}

std::shared_ptr<const Body> Body::Value(std::function<util::Error(json::Writer&)> write) {
  auto b = std::make_shared<Body>();
  b->kind_ = Kind::kValue;
  b->write_ = std::move(write);
  return b;
}

std::shared_ptr<const Body> Body::StringMap(std::map<std::string, std::string> map) {
  auto b = std::make_shared<Body>();
  b->kind_ = Kind::kStringMap;
  b->map_ = std::move(map);
  return b;
}

std::shared_ptr<const Body> Body::Stream(std::shared_ptr<ByteStream> stream) {
  auto b = std::make_shared<Body>();
  b->kind_ = Kind::kStream;
  b->stream_ = std::move(stream);
  return b;
}

}  // namespace apiclient
