// Severity ranks: "CRITICAL" 4, "HIGH" 3, "MEDIUM" 2, "LOW" 1, any other
// text 0. The lookup is exact, so callers upper-case first where they need to.
// The table is a constant, ready before the program starts: nothing fills it.
#ifndef QSR_ADAPTER_SEVERITY_H_
#define QSR_ADAPTER_SEVERITY_H_

#include <string>
#include <string_view>

namespace adapter {

// The rank of `severity`, matched exactly; 0 for any text not in the table.
int severityRank(std::string_view severity);

// Both texts upper-cased; the first if its rank is strictly higher than the
// second's, else the second (ties go to the second).
std::string maxSeverity(std::string_view a, std::string_view b);

}  // namespace adapter

#endif  // QSR_ADAPTER_SEVERITY_H_
