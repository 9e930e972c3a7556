#include "engine/client_snapshot.h"

#include <utility>

namespace engine {

std::shared_ptr<const ClientSnapshot> make_client_snapshot(const ProviderSettings& settings,
                                                           ChatClientOptions options) {
  const ProviderRow* found = find_provider(settings[Setting::provider]);
  const ProviderRow& row = found ? *found : kProviders[0];
  std::string key = row.key_key ? settings[*row.key_key] : std::string(kLocalPlaceholderKey);
  // An empty base URL is passed on as it is: falling back to the default here
  // would send the universal key to a service it was never meant for.
  std::string base_url = row.url_key ? settings[*row.url_key] : std::string(row.default_url);
  auto client = std::make_shared<const ChatClient>(std::move(key), std::move(base_url), options);
  return std::make_shared<const ClientSnapshot>(ClientSnapshot{std::move(client), settings[Setting::model]});
}

ClientSnapshotHolder::ClientSnapshotHolder(std::chrono::milliseconds first_publish_wait)
    : first_publish_wait_(first_publish_wait) {}

void ClientSnapshotHolder::publish(std::shared_ptr<const ClientSnapshot> snapshot) {
  {
    std::lock_guard lock(mutex_);
    current_.swap(snapshot);
    published_ = true;
  }
  first_published_.notify_all();
  // The former snapshot is released after the lock, when `snapshot` goes
  // out of scope: its client may be the last reference and take a while.
}

std::shared_ptr<const ClientSnapshot> ClientSnapshotHolder::current() const {
  std::unique_lock lock(mutex_);
  ++waiting_;
  first_published_.wait_for(lock, first_publish_wait_, [this] { return published_; });
  --waiting_;
  return current_;
}

std::shared_ptr<const ClientSnapshot> ClientSnapshotHolder::current_now() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::size_t ClientSnapshotHolder::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace engine
