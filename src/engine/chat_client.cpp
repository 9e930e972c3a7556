#include "engine/chat_client.h"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/api_key.h"
#include "engine/loopback_host.h"
#include "platform/memory.h"

#ifndef QUILLMINT_VERSION
#define QUILLMINT_VERSION "0.1.0"
#endif

namespace engine {
namespace {

// Far beyond any chat answer; it only keeps a misbehaving server from filling
// the memory of a process that sits in the tray all day.
constexpr std::size_t kMaxResponseBytes = std::size_t{32} * 1024 * 1024;
constexpr const char* kTooLarge = "The response is larger than 32 MiB";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct Exchange {
  CURL* curl = nullptr;
  std::string status_line;
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (bytes > kMaxResponseBytes - exchange->body.size()) {
    exchange->too_large = true;
    return 0;  // anything but `bytes` makes libcurl abort the transfer
  }
  if (exchange->body.empty()) {
    // A body of announced length is read into one buffer, not regrown.
    curl_off_t length = -1;
    if (curl_easy_getinfo(exchange->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::size_t>(length) <= kMaxResponseBytes) {
      exchange->body.reserve(static_cast<std::size_t>(length));
    }
  }
  exchange->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Keep the last status line: an interim "100 Continue" comes first.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    exchange->status_line.assign(line);
  }
  return bytes;
}

// Where a request goes, as the user wrote it in the settings.
struct Target {
  std::string host;  // IPv6 literals keep their brackets
  std::string port;
};

Target target_of(const std::string& url) {
  Target target;
  CURLU* const parsed = curl_url();
  if (parsed == nullptr) return target;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) target.host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      target.port = part;
    }
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return target;
}

// Answers past this size leave enough free memory behind to be worth handing
// back once the run is done with them.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} * 1024 * 1024;

// Hands the allocator's free memory back when a run that read a large answer
// ends, whichever way it ends. Declared before the answer's buffers, so it
// runs after they are freed.
class ReleaseAfterLargeAnswer {
 public:
  ReleaseAfterLargeAnswer() = default;
  ReleaseAfterLargeAnswer(const ReleaseAfterLargeAnswer&) = delete;
  ReleaseAfterLargeAnswer& operator=(const ReleaseAfterLargeAnswer&) = delete;
  ~ReleaseAfterLargeAnswer() {
    if (bytes >= kLargeAnswerBytes) platform::release_free_memory();
  }
  std::size_t bytes = 0;
};

}  // namespace

// The open connections of one client, shared by the requests of all its
// runs, and the easy handles of finished requests, for the next ones: a
// handle made once keeps its own machinery (the event loop libcurl runs a
// transfer in, with the socket pair that wakes it), which a new handle would
// build again for every press. libcurl asks for the lock of each kind of
// shared data by itself.
class ConnectionCache {
 public:
  ConnectionCache() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionCache() {
    // Every request that used the share has ended: each holds the client.
    // The handles go first, since the share can't end while they use it.
    idle_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // Nothing when the share could not be made: requests then open their own.
  CURLSH* get() const { return share_; }

  // A handle for one request, given back when it ends; empty when libcurl
  // can't make one.
  class Handle {
   public:
    explicit Handle(ConnectionCache& cache) : cache_(cache), handle_(cache.take()) {}
    ~Handle() { cache_.give_back(std::move(handle_)); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    ConnectionCache& cache_;
    EasyHandle handle_;
  };

 private:
  // Idle handles kept: enough for presses that overlap now and then; a burst
  // beyond them makes handles that end with their request.
  static constexpr std::size_t kIdleHandles = 4;

  EasyHandle take() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void give_back(EasyHandle handle) {
    if (!handle) return;
    // Every option back to its default, so an idle handle points at nothing
    // of the request that ended; its connections and caches stay.
    curl_easy_reset(handle.get());
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handle));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
  std::mutex idle_mutex_;
  std::vector<EasyHandle> idle_;
};

ChatClient::ChatClient(std::string api_key, std::optional<std::string> base_url, ChatClientOptions options)
    : api_key_(std::move(api_key)), options_(options), connections_(std::make_shared<ConnectionCache>()) {
  // Here rather than at process start: the first client is built once the
  // window is on screen, and before any run can use it.
  init_chat_transport();
  std::string base = base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint_ = base + "/chat/completions";
}

std::string ChatClient::without_key(std::string text) const {
  return mask_api_key(std::move(text), api_key_);
}

std::string ChatClient::complete(std::string_view model, const std::vector<ChatMessage>& messages,
                                 double temperature) const {
  try {
    ReleaseAfterLargeAnswer release;
    const std::string key = header_safe_key(api_key_);
    const std::string body = build_chat_request_body(model, messages, temperature);
    const Target target = target_of(endpoint_);

    ConnectionCache::Handle handle(*connections_);
    if (!handle.get()) throw ChatError("The HTTP transport could not be started.");
    CURL* const curl = handle.get();

    // An empty "Expect:" stops libcurl from waiting on "100 Continue"
    // before it sends a large clipboard.
    HeaderList headers;
    for (const std::string& line :
         {"Authorization: Bearer " + key, std::string("Content-Type: application/json"),
          std::string("Accept: application/json"), std::string("Expect:")}) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) throw ChatError("Out of memory while building the request.");
      if (!headers) headers.reset(grown);
    }

    Exchange exchange;
    exchange.curl = curl;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (connections_ && connections_->get()) {
      curl_easy_setopt(curl, CURLOPT_SHARE, connections_->get());
      // Enough idle connections for presses that overlap; libcurl's five
      // would close some after every burst.
      curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 16L);
    }
    // The proxy variables of the environment apply to remote providers, as
    // users behind a proxy expect. A server on this machine is reached
    // directly whatever they say: a proxy would only see the key.
    if (is_loopback_host(target.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quillmint/" QUILLMINT_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);

    const CURLcode code = curl_easy_perform(curl);
    release.bytes = exchange.body.capacity();
    if (exchange.too_large || code == CURLE_FILESIZE_EXCEEDED) throw ChatError(kTooLarge);
    if (code != CURLE_OK) {
      curl_off_t connected_after = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after);
      long os_errno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
      TransportFailure failure;
      failure.kind = code == CURLE_OPERATION_TIMEDOUT ? TransportFailure::Kind::timed_out
                     : code == CURLE_COULDNT_CONNECT  ? TransportFailure::Kind::could_not_connect
                                                      : TransportFailure::Kind::other;
      failure.connected = connected_after > 0;
      failure.os_errno = os_errno;
      failure.host = target.host;
      failure.port = target.port;
      failure.detail = detail;
      failure.general = curl_easy_strerror(code);
      throw ChatError(describe_transport_failure(failure, options_.total_timeout_ms));
    }

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return parse_chat_response(status, exchange.status_line, exchange.body);
  } catch (const ChatError& error) {
    throw ChatError(without_key(error.what()));
  } catch (const std::bad_alloc&) {
    throw ChatError("Out of memory while talking to the service.");
  } catch (const std::exception&) {
    throw ChatError("The request could not be made.");
  }
}

void init_chat_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace engine
