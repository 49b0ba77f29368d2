// The records the web app sends for the tray.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct PersonaItem {
  std::string id;
  std::string name;
  bool operator==(const PersonaItem&) const = default;
};

struct SessionState {
  std::optional<std::string> status;  // "idle", "live", "backstage"; anything else: no session
  bool busy = false;
  std::optional<std::string> activePersonaId;
  std::vector<PersonaItem> personas;
  bool operator==(const SessionState&) const = default;
};

}  // namespace app
