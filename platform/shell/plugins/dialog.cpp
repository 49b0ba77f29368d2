#include "platform/shell/plugins/dialog.hpp"

#include <atomic>
#include <future>
#include <thread>

#include "platform/shell/core/backend.hpp"

namespace shell::dialog {

namespace {

// The answer of one dialog: false when the backend drops the dialog without
// an answer (the application ends), so that nobody waits forever.
class AnswerPromise {
 public:
  AnswerPromise() = default;
  AnswerPromise(const AnswerPromise&) = delete;
  AnswerPromise& operator=(const AnswerPromise&) = delete;
  ~AnswerPromise() { set(false); }

  std::future<bool> future() { return promise_.get_future(); }
  void set(bool confirmed) {
    if (!set_.exchange(true))
      promise_.set_value(confirmed);
  }

 private:
  std::promise<bool> promise_;
  std::atomic<bool> set_{false};
};

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }

  Result<> setup(const AppHandle& app, const Json&) override {
    app.manage(Dialogs(app.downgrade()));
    return {};
  }
};

}  // namespace

Result<bool> Dialogs::show_blocking(MessageDialog dialog) const {
  auto app = app_.lock();
  if (!app)
    return std::unexpected(Error("the application has ended"));
  if (app->on_main_thread()) {
    return std::unexpected(Error("a blocking dialog cannot be shown on the main thread"));
  }
  // Only the backend's callback holds the promise: when the backend drops
  // the dialog unanswered, the promise goes and the wait ends with false.
  auto promise = std::make_shared<AnswerPromise>();
  auto answer = promise->future();
  Backend* backend = &app->backend();
  backend->post([backend, dialog = std::move(dialog), promise = std::move(promise)]() mutable {
    backend->show_message_dialog(
        dialog, [promise = std::move(promise)](bool confirmed) { promise->set(confirmed); });
  });
  app.reset();  // the application need not stay alive for the wait
  return answer.get();
}

void Dialogs::show(MessageDialog dialog, std::function<void(bool)> on_answer) const {
  std::thread([dialogs = *this, dialog = std::move(dialog),
               on_answer = std::move(on_answer)]() mutable {
    auto answer = dialogs.show_blocking(std::move(dialog));
    if (on_answer)
      on_answer(answer.value_or(false));
  }).detach();
}

std::unique_ptr<Plugin> init() {
  return std::make_unique<DialogPlugin>();
}

}  // namespace shell::dialog
