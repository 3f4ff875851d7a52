// The model builder: fills In, Out, Types and Model of an AdapterModel by a
// breadth-first walk over the declarations of the adapter's state record
// (json tags, state tags, description methods), never its values.
#ifndef QSR_SDK_MODEL_BUILDER_H_
#define QSR_SDK_MODEL_BUILDER_H_

#include "json/typedesc.h"
#include "sdk/model.h"
#include "util/error.h"

namespace sdk {

// The walk over a state record described by `state`. On an error the model
// is left partly filled and must not be printed.
util::Error ParseStructTags(AdapterModel* model, const json::TypeDesc& state);

// The model builder for state record type T (the runtime's default parseFn).
template <class T>
util::Error parseStructTagsFromState(AdapterModel* model, const T& /*state*/) {
  return ParseStructTags(model, json::TypeDescOf<T>());
}

}  // namespace sdk

#endif  // QSR_SDK_MODEL_BUILDER_H_
