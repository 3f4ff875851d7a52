#include "sdk/model_builder.h"

namespace sdk {

util::Error ParseStructTags(AdapterModel*, const json::TypeDesc&) {
  return util::Error::New("model builder not built yet");
}

}  // namespace sdk
