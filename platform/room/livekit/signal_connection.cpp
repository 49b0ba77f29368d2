/*
 * Drives the WebSocket signalling link on a GLib context: start connects asynchronously; a refused
 * handshake leads to a GET of the validate address to learn why; once open, binary messages are
 * parsed as SignalResponse and handed to the message callback. Every end of the link goes through
 * fail, which reports at most once, while close ends it without a report. Each async request is
 * tracked by a Pending record, so a completion arriving after destruction finds a null owner and
 * only frees its results. Keepalive, watchdog and close-timeout timers are sources on the same
 * context that clear_timers removes.
 */
#include "platform/room/livekit/signal_connection.hpp"

#include "platform/log/log.hpp"

namespace room::livekit {
namespace {

constexpr std::string_view SIGNAL_TARGET = "livekit::signal";

// Gives e.g. "404 Not Found"; the phrase is added only when libsoup has a non-empty one.
std::string status_text(guint status) {
  const char* phrase = soup_status_get_phrase(status);
  return std::to_string(status) + (phrase && *phrase ? std::string(" ") + phrase : "");
}

// Strips trailing newlines, carriage returns and spaces, then cuts to `limit` bytes and appends an
// ellipsis.
std::string trimmed(std::string text, std::size_t limit = 300) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.size() > limit)
    text = text.substr(0, limit) + "…";
  return text;
}

}  // namespace

// An asynchronous request in flight; its callback may come after the
// connection is gone (owner null then).
struct SignalConnection::Pending {
  SignalConnection* owner;
  SoupMessage* message;
};

SignalConnection::SignalConnection(SoupSession* session, GMainContext* context, SignalUrls urls,
                                   Callbacks callbacks,
                                   std::vector<SoupWebsocketConnection*>& closing)
    : session_(session),
      context_(context),
      urls_(std::move(urls)),
      callbacks_(std::move(callbacks)),
      closing_(closing),
      cancellable_(g_cancellable_new()) {}

// Timers go first so that no tick runs during destruction; nulling each owner sends any later
// completion down the owner-less path that only frees results.
SignalConnection::~SignalConnection() {
  clear_timers();
  for (Pending* pending : pending_)
    pending->owner = nullptr;
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (ws_ != nullptr) {
    // Disconnecting stops the closed signal from reaching on_closed on a destroyed object; the
    // reference held in ws_ goes to closing_.
    g_signal_handlers_disconnect_by_data(ws_, this);
    if (soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    // Kept until the loop ends, so that the close frame goes out.
    closing_.push_back(ws_);
  }
}

void SignalConnection::start() {
  SoupMessage* message = soup_message_new("GET", urls_.rtc.c_str());
  if (message == nullptr) {
    fail({"the room address is not usable"});
    return;
  }
  // The record is freed in the completion callback whether or not the owner still exists; pending_
  // lets the destructor reach it.
  auto* pending = new Pending{this, message};
  pending_.push_back(pending);
  soup_session_websocket_connect_async(
      session_, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<Pending*>(data);
        GError* error = nullptr;
        SoupWebsocketConnection* ws =
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        // Removed from pending_ before on_connected, which may fail and so let the owner destroy
        // this connection.
        if (SignalConnection* owner = request->owner) {
          std::erase(owner->pending_, request);
          owner->on_connected(ws, error, request->message);
        } else {
          if (ws != nullptr)
            g_object_unref(ws);
          if (error != nullptr)
            g_error_free(error);
        }
        g_object_unref(request->message);
        delete request;
      },
      pending);
}

void SignalConnection::on_connected(SoupWebsocketConnection* ws, GError* error,
                                    SoupMessage* message) {
  // failed_ is set by fail and by close, so a result that arrives afterwards is freed and dropped.
  if (failed_) {  // closed by its owner meanwhile
    if (ws != nullptr)
      g_object_unref(ws);
    if (error != nullptr)
      g_error_free(error);
    return;
  }
  if (ws == nullptr) {
    // An error in the WebSocket domain with a nonzero HTTP status means the server answered the
    // handshake without upgrading; only then is the validate address asked. Other failures report
    // the host alone.
    const bool refused = error->domain == SOUP_WEBSOCKET_ERROR;
    const std::string text = error->message;
    const guint status = soup_message_get_status(message);
    g_error_free(error);
    if (refused && status != 0) {
      validate(status);
      return;
    }
    // The library's text may quote the whole address, which is the page's.
    fail({fmt::format("could not connect to {}: {}", urls_.host, logging::clipped(text))});
    return;
  }
  ws_ = ws;
  // Caps incoming messages at 16 MiB and turns off libsoup's own pings; the protocol pings come
  // from start_keepalive.
  soup_websocket_connection_set_max_incoming_payload_size(ws_, 16 * 1024 * 1024);
  soup_websocket_connection_set_keepalive_interval(ws_, 0);
  g_signal_connect(
      ws_, "message",
      G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
        static_cast<SignalConnection*>(data)->on_message(type, bytes);
      }),
      this);
  g_signal_connect(ws_, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                     static_cast<SignalConnection*>(data)->on_closed();
                   }),
                   this);
  // The watchdog measures silence from this moment.
  last_message_ = g_get_monotonic_time();
  logging::debug(SIGNAL_TARGET, "signalling connected to {}", urls_.host);
  callbacks_.opened();
}

// The server refused the handshake: ask /rtc/validate why.
void SignalConnection::validate(guint status) {
  // Kept so that the final report quotes the handshake status, whatever validate answers.
  refused_status_ = status;
  SoupMessage* message = soup_message_new("GET", urls_.validate.c_str());
  if (message == nullptr) {
    fail({fmt::format("the room server refused the connection: {}", status_text(status)), status});
    return;
  }
  auto* pending = new Pending{this, message};
  pending_.push_back(pending);
  soup_session_send_and_read_async(
      session_, message, G_PRIORITY_DEFAULT, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* request = static_cast<Pending*>(data);
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        if (SignalConnection* owner = request->owner) {
          std::erase(owner->pending_, request);
          owner->on_validated(body, error, soup_message_get_status(request->message));
        } else {
          if (body != nullptr)
            g_bytes_unref(body);
          if (error != nullptr)
            g_error_free(error);
        }
        g_object_unref(request->message);
        delete request;
      },
      pending);
}

void SignalConnection::on_validated(GBytes* body, GError* error, guint status) {
  if (failed_) {
    if (body != nullptr)
      g_bytes_unref(body);
    if (error != nullptr)
      g_error_free(error);
    return;
  }
  const std::string refused =
      fmt::format("the room server refused the connection: {}", status_text(refused_status_));
  if (body == nullptr) {
    g_error_free(error);
    fail({refused, refused_status_});
    return;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(body);
  // A 2xx from validate or an empty body adds nothing. Otherwise, e.g. a 401 handshake with
  // validate answering 401 and body "invalid token\n", the text ends in "401 Unauthorized: invalid
  // token".
  if ((status >= 200 && status < 300) || text.empty()) {
    fail({refused, refused_status_});
  } else {
    fail({fmt::format("the room server refused the connection: {}: {}", status_text(status),
                      trimmed(std::move(text))),
          refused_status_});
  }
}

bool SignalConnection::open() const {
  // send drops requests silently while this is false.
  return ws_ != nullptr && soup_websocket_connection_get_state(ws_) == SOUP_WEBSOCKET_STATE_OPEN;
}

void SignalConnection::send(const lkproto::SignalRequest& request) {
  if (!open())
    return;
  const std::string bytes = request.SerializeAsString();
  soup_websocket_connection_send_binary(ws_, bytes.data(), bytes.size());
}

void SignalConnection::on_message(gint type, GBytes* bytes) {
  // Any message, even a text one or one after failure, counts as a sign of life for the watchdog.
  last_message_ = g_get_monotonic_time();
  if (failed_ || type != SOUP_WEBSOCKET_DATA_BINARY)
    return;
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  lkproto::SignalResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) {
    logging::warn(SIGNAL_TARGET, "unreadable signalling message ({} bytes)", size);
    return;
  }
  callbacks_.message(response);
}

void SignalConnection::on_closed() {
  // A code of 0 means no close code was received, reported as a lost connection.
  const gushort code = soup_websocket_connection_get_close_code(ws_);
  fail({code != 0 ? fmt::format("the room server closed the connection (code {})", code)
                  : std::string("the connection to the room server was lost")});
}

void SignalConnection::fail(SignalFailure failure) {
  if (failed_)
    return;
  // Setting failed_ before the callback makes any further fail, from a timer or a signal, return
  // at once; callbacks_.failed is empty after the move.
  failed_ = true;
  clear_timers();
  // The owner may destroy this connection from inside the callback.
  auto failed = std::move(callbacks_.failed);
  failed(std::move(failure));
}

// Restarts both timers. Each interval sends two separate requests, a ping_req with time and the
// rtt fixed at this call, and the legacy ping field. The watchdog checks each second; with
// timeout_s 15 it fails once more than 15 s pass without a message, and fail stops both timers.
void SignalConnection::start_keepalive(int interval_s, int timeout_s, std::int64_t rtt_ms) {
  clear_timers();
  ping_source_ = add_timeout(static_cast<guint>(interval_s) * 1000, [this, rtt_ms] {
    lkproto::SignalRequest request;
    const std::int64_t now_ms = g_get_real_time() / 1000;
    request.mutable_ping_req()->set_timestamp(now_ms);
    request.mutable_ping_req()->set_rtt(rtt_ms);
    send(request);
    lkproto::SignalRequest legacy;
    legacy.set_ping(now_ms);
    send(legacy);
  });
  watchdog_source_ = add_timeout(1000, [this, timeout_s] {
    const gint64 silent_us = g_get_monotonic_time() - last_message_;
    if (silent_us > gint64{timeout_s} * G_USEC_PER_SEC)
      fail({fmt::format("the room server stopped answering for {} s", timeout_s)});
  });
}

// Returns false when there is nothing to wait for, and `closed` is then never called. On true,
// `closed` runs once, on the closed signal or after one second, whichever comes first.
bool SignalConnection::close(std::function<void()> closed) {
  clear_timers();
  failed_ = true;  // nothing is reported any more
  if (!open())
    return false;
  // Drops the handlers from on_connected so that on_closed does not run for this close.
  g_signal_handlers_disconnect_by_data(ws_, this);
  closed_ = std::move(closed);
  // The close frame goes out on this loop; its answer is not awaited long.
  soup_websocket_connection_close(ws_, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  g_signal_connect(ws_, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer data) {
                     static_cast<SignalConnection*>(data)->finish_close();
                   }),
                   this);
  close_limit_ = add_timeout(1000, [this] { finish_close(); });
  return true;
}

void SignalConnection::finish_close() {
  clear_timers();
  g_signal_handlers_disconnect_by_data(ws_, this);
  // Moving the callback out leaves the later of the two triggers with nothing to call; the
  // callback may destroy this object, so nothing touches members after it.
  if (auto closed = std::move(closed_)) {
    closed_ = nullptr;
    closed();
  }
}

guint SignalConnection::add_timeout(guint interval_ms, std::function<void()> tick) {
  // The heap copy belongs to the source and is deleted by the destroy notify once the source is
  // destroyed.
  auto* fn = new std::function<void()>(std::move(tick));
  GSource* source = g_timeout_source_new(interval_ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The timer repeats until clear_timers destroys its source.
        return G_SOURCE_CONTINUE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Attached to context_, not the default context; after the unref the context holds the only
  // reference, so the id is the handle left.
  const guint id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void SignalConnection::clear_timers() {
  for (guint* id : {&ping_source_, &watchdog_source_, &close_limit_}) {
    if (*id != 0) {
      // The lookup skips an id whose source is already gone; zero marks a timer as unset.
      if (GSource* source = g_main_context_find_source_by_id(context_, *id))
        g_source_destroy(source);
      *id = 0;
    }
  }
}

}  // namespace room::livekit
