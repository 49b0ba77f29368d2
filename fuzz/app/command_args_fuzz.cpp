// The web app's command payloads: any JSON document (or bytes that are none)
// as the arguments of tray_update, dev_log and vcam_start. Decoding either
// stores a record or rejects with the call's "invalid args" text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/args.hpp"

namespace {

void expect_rejection_form(const std::string& text, std::string_view key,
                           std::string_view command) {
  const std::string head =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (text.compare(0, head.size(), head) != 0)
    std::abort();
}

template <class Result>
void check(const Result& result, std::string_view key, std::string_view command) {
  if (!result)
    expect_rejection_form(result.error(), key, command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  shell::InvokeBody body = shell::Json::parse(data, data + size, nullptr, false);
  if (std::get<shell::Json>(body).is_discarded())
    body = shell::Bytes(data, data + size);

  auto session = app::decode_session_arg(body, "tray_update", "state");
  check(session, "state", "tray_update");
  if (session) {
    // a stored record holds what the payload said
    const auto& json = std::get<shell::Json>(body)["state"];
    if (json.is_object() && json.contains("busy") && json["busy"].get<bool>() != session->busy)
      std::abort();
  }
  check(app::decode_text_arg(body, "dev_log", "msg"), "msg", "dev_log");
  check(app::decode_text_arg(body, "vcam_start", "wsUrl"), "wsUrl", "vcam_start");
  check(app::decode_text_arg(body, "vcam_start", "token"), "token", "vcam_start");
  return 0;
}
