// What `nodefarm retry` makes of a deployment: the description that was
// deployed, with only the nodes to retry, under a name of its own. The
// text is the deployed one byte for byte but for the lines it replaces, so
// that the retry is read exactly as the first deployment was.
#pragma once

#include "companion_side.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodefarm {

// `text` with its node lists replaced by one list of `nodes` (each with
// every line it had, in its order), its date by `date` and a line naming
// the record of the deployment retried. nullopt when the new list would not
// read back as exactly those nodes.
std::optional<std::string> retry_text(std::string_view text, const std::vector<std::string>& nodes,
                                      const std::string& date, const std::string& record);

// NAME without its ".retryN": a retry and what it retries share it.
std::string retry_base(const std::string& name);

// "NAME.retryN" with the first N that `taken` refuses; a retry of a retry
// counts on from its own base ("exp7.retry1" gives "exp7.retry2").
std::string retry_name(const std::string& name,
                       const std::function<bool(const std::string&)>& taken);

}  // namespace nodefarm
