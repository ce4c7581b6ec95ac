/*
 * Serializes a pending update for the web interface, with keys in their declared order.
 */
#include "src/state.hpp"

namespace harvelo {

nlohmann::ordered_json to_json(const PendingUpdate& update) {
  return {{"version", update.version},
          {"currentVersion", update.current_version},
          {"mandatory", update.mandatory},
          {"source", update.source}};
}

}  // namespace harvelo
