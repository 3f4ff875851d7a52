/*
 * Judges a component direct or transitive by path lengths alone, never comparing entry names.
 */
#include "adapter/brisq_records.h"

namespace adapter {

bool BrisqScanServerResult::IsTransitiveDependence() const {
  for (const json::List<std::string>& path : json::Elems(DependencyTrees)) {
    if (json::Elems(path).size() == 2) return false;
  }
  return true;
}

}  // namespace adapter
