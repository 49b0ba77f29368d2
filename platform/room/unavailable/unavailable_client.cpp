/*
 * Provides a Client whose join always returns the same error text; prepare keeps its empty
 * default, and make_unavailable_client hands out a shared instance.
 */
#include "platform/room/unavailable/unavailable_client.hpp"

namespace room {

namespace {

class UnavailableClient final : public Client {
 public:
  std::expected<JoinedRoom, std::string> join(std::string_view, std::string_view,
                                              const ConnectOptions&) override {
    return std::unexpected(std::string("no media-room client in this build"));
  }
};

}  // namespace

std::shared_ptr<Client> make_unavailable_client() {
  return std::make_shared<UnavailableClient>();
}

}  // namespace room
