/*
 * Owns the objects behind the pages and lends them out as plain pointers through BackendScope. The
 * client works with the runner, and the listener with both, so the runner has to outlive them.
 * Closing the runner leaves all three objects in place until the scope is destroyed.
 */
#include "shell/quorvel_backend.h"

#include "app/analytics.h"
#include "app/async_runner.h"
#include "app/quorvel_application.h"
#include "app/stats_model.h"
#include "app/user_credentials.h"

namespace quorvel::shell {
namespace {

class QuorvelBackend final : public BackendScope {
 public:
  // Members are made in this order and destroyed in the reverse one.
  QuorvelBackend()
      : _runner(std::make_unique<app::QtAsyncRunner>()),
        _client(std::make_unique<app::QuorvelApplication>(_runner.get())),
        _analytics(std::make_unique<app::AnalyticsListener>(_client.get(), _runner.get())) {}

  QObject* backend() override { return _client.get(); }
  QObject* user_credentials() override { return _client->user_credentials; }
  QObject* stats_model() override { return _client->stats_model; }
  void close_runner() override { _runner->close(); }

 private:
  // Initialisation follows this declaration order, not the constructor's list, so reordering these
  // fields would pass null pointers on.
  std::unique_ptr<app::QtAsyncRunner> _runner;
  std::unique_ptr<app::QuorvelApplication> _client;
  std::unique_ptr<app::AnalyticsListener> _analytics;
};

}  // namespace

std::unique_ptr<BackendScope> make_quorvel_backend() { return std::make_unique<QuorvelBackend>(); }

}  // namespace quorvel::shell
