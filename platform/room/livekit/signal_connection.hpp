// One signalling WebSocket to the room server: the handshake (and, when the
// server refuses it, the reason from /rtc/validate), protobuf messages both
// ways and the keepalive. Lives on the room's thread and its GLib context;
// a new connection is a new object.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/room/livekit/signal.pb.h"
#include "platform/room/livekit/signal_url.hpp"

namespace room::livekit {

struct SignalFailure {
  std::string text;  // the display text
  // The server answered the handshake with this HTTP status (0: it was not
  // reached, or the connection was lost later).
  unsigned refused_status = 0;
};

class SignalConnection {
 public:
  struct Callbacks {
    std::function<void()> opened;
    std::function<void(const lkproto::SignalResponse&)> message;
    // Once, then nothing more comes.
    std::function<void(SignalFailure)> failed;
  };

  // Sockets that are closing when their connection goes are put into
  // `closing`, which the owner releases when its loop ends.
  SignalConnection(SoupSession* session, GMainContext* context, SignalUrls urls,
                   Callbacks callbacks, std::vector<SoupWebsocketConnection*>& closing);
  ~SignalConnection();
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  void start();
  bool open() const;
  void send(const lkproto::SignalRequest& request);
  // Pings every `interval_s`; fails when nothing came for `timeout_s`.
  void start_keepalive(int interval_s, int timeout_s, std::int64_t rtt_ms);
  // Closes the socket and reports nothing more; `closed` runs once the
  // server answered or after 1 s (false: nothing was open, `closed` is not
  // called).
  bool close(std::function<void()> closed);

  struct Pending;

 private:
  void on_connected(SoupWebsocketConnection* ws, GError* error, SoupMessage* message);
  void validate(guint status);
  void on_validated(GBytes* body, GError* error, guint status);
  void on_message(gint type, GBytes* bytes);
  void on_closed();
  void fail(SignalFailure failure);
  void finish_close();
  void clear_timers();
  guint add_timeout(guint interval_ms, std::function<void()> tick);

  SoupSession* session_;
  GMainContext* context_;
  const SignalUrls urls_;
  Callbacks callbacks_;
  std::function<void()> closed_;
  std::vector<SoupWebsocketConnection*>& closing_;
  std::vector<Pending*> pending_;
  GCancellable* cancellable_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  guint refused_status_ = 0;
  gint64 last_message_ = 0;
  guint ping_source_ = 0;
  guint watchdog_source_ = 0;
  guint close_limit_ = 0;
  bool failed_ = false;
};

}  // namespace room::livekit
