#include "platform/hotkey_service_base.h"

#include <exception>
#include <set>
#include <utility>

namespace platform {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The wording of every refusal, at registration and after a layout change.
std::string not_on_keyboard(const std::string& key, const std::string& text) {
  return "The key " + quoted(key) + " of the hotkey " + quoted(text) + " is not on this keyboard.";
}
std::string already_bound(const std::string& text) {
  return "The hotkey " + quoted(text) + " is already bound to another verb.";
}
std::string not_grabbed(const std::string& text, const GrabOutcome& outcome) {
  return outcome.taken_elsewhere
             ? "The hotkey " + quoted(text) + " is already taken by another program."
             : "The hotkey " + quoted(text) + " could not be grabbed (" + outcome.os_error + ").";
}

}  // namespace

// The OS service has stopped the thread in its own destructor: past this
// point the loop's primitives are gone.
HotkeyServiceBase::~HotkeyServiceBase() = default;

void HotkeyServiceBase::start() {
  std::future<void> ready = ready_.get_future();
  thread_ = std::thread([this] { thread_body(); });
  ready.get();
}

void HotkeyServiceBase::stop() {
  if (!thread_.joinable()) return;
  run_request(Request{Kind::Stop, {}, {}});
  thread_.join();
}

void HotkeyServiceBase::thread_body() {
  service_thread_ = std::this_thread::get_id();
  event_loop();
  if (!ready_sent_) loop_ready();
  // A loop that ended on its own (its connection died) must neither keep
  // grabs nor leave a caller waiting.
  try {
    release_all();
  } catch (const std::exception&) {
  }
  std::deque<Request> left;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    left.swap(queue_);
  }
  for (Request& r : left) {
    BatchOutcome outcome;
    if (r.kind != Kind::Stop) outcome.refusal = "The hotkey service has stopped.";
    r.done.set_value(std::move(outcome));
  }
}

void HotkeyServiceBase::loop_ready() {
  ready_sent_ = true;
  ready_.set_value();
}

void HotkeyServiceBase::register_hotkey(const std::string& text, std::function<void()> on_press) {
  std::vector<HotkeyRegistration> one;
  one.push_back({text, std::move(on_press)});
  BatchOutcome outcome = register_hotkeys(std::move(one));
  if (outcome.registered == 0) throw HotkeyError(outcome.refusal);
}

BatchOutcome HotkeyServiceBase::register_hotkeys(std::vector<HotkeyRegistration> hotkeys) {
  // Texts are parsed here, so refused ones never reach the thread.
  Request request{Kind::Register, {}, {}};
  std::string refusal;
  for (HotkeyRegistration& h : hotkeys) {
    try {
      ParsedHotkey parsed = parse_hotkey(h.text);
      request.entries.push_back({std::move(h.text), std::move(parsed), std::move(h.on_press)});
    } catch (const HotkeyError& e) {
      refusal = e.what();
      break;
    }
  }
  const std::size_t parsed = request.entries.size();
  BatchOutcome outcome = run_request(std::move(request));
  if (outcome.registered == parsed && parsed < hotkeys.size()) outcome.refusal = refusal;
  return outcome;
}

void HotkeyServiceBase::remove_all() {
  BatchOutcome outcome = run_request(Request{Kind::RemoveAll, {}, {}});
  if (!outcome.refusal.empty()) throw HotkeyError(outcome.refusal);
}

// A callback that rebinds runs on the service thread, which must not wait
// for itself.
BatchOutcome HotkeyServiceBase::run_request(Request r) {
  if (on_service_thread()) {
    std::future<BatchOutcome> f = r.done.get_future();
    handle(r);
    return f.get();
  }
  return submit(std::move(r)).get();
}

std::future<BatchOutcome> HotkeyServiceBase::submit(Request r) {
  std::future<BatchOutcome> f = r.done.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    if (!ended_) {
      queue_.push_back(std::move(r));
      wake();
      return f;
    }
  }
  BatchOutcome outcome;
  if (r.kind != Kind::Stop) outcome.refusal = "The hotkey service has stopped.";
  r.done.set_value(std::move(outcome));
  return f;
}

bool HotkeyServiceBase::serve_requests() {
  std::deque<Request> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
  }
  bool running = true;
  for (Request& r : batch) {
    if (r.kind == Kind::Stop) running = false;
    handle(r);
  }
  return running;
}

void HotkeyServiceBase::handle(Request& r) {
  BatchOutcome outcome;
  try {
    if (r.kind == Kind::Register)
      outcome = do_register(r.entries);
    else
      release_all();
  } catch (const std::exception& e) {
    outcome.refusal = std::string("The hotkey service failed: ") + e.what();
  }
  r.done.set_value(std::move(outcome));
}

// Maps and checks the entries in order up to the first refused one, then
// hands all of them to the OS at once, which is what makes binding a long
// verb list one round trip.
BatchOutcome HotkeyServiceBase::do_register(std::vector<Entry>& entries) {
  std::vector<NativeKey> keys;
  std::set<NativeKey> in_batch;
  std::string refusal;
  for (const Entry& e : entries) {
    const std::optional<NativeKey> key = native_key(e.parsed);
    if (!key) {
      refusal = not_on_keyboard(e.parsed.key, e.text);
      break;
    }
    // The OS may not tell us that we hold a combination twice.
    if (bound_.count(*key) || !in_batch.insert(*key).second) {
      refusal = already_bound(e.text);
      break;
    }
    keys.push_back(*key);
  }

  const GrabOutcome grabbed = keys.empty() ? GrabOutcome{} : grab(keys);
  for (std::size_t i = 0; i < grabbed.grabbed; ++i) {
    bound_.emplace(keys[i], entries[i].on_press);
    registrations_.push_back({std::move(entries[i]), keys[i]});
  }
  if (grabbed.grabbed < keys.size()) refusal = not_grabbed(entries[grabbed.grabbed].text, grabbed);

  BatchOutcome outcome;
  outcome.registered = grabbed.grabbed;
  if (outcome.registered < entries.size()) outcome.refusal = refusal;
  return outcome;
}

void HotkeyServiceBase::release_all() {
  registrations_.clear();
  if (bound_.empty()) return;
  const std::vector<NativeKey> keys = bound_keys();
  bound_.clear();
  ungrab(keys);
}

void HotkeyServiceBase::on_registration_changed(RegistrationChanged listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

void HotkeyServiceBase::tell(const std::string& text, const std::string& refusal) {
  RegistrationChanged listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (!listener) return;
  try {
    listener(text, refusal);
  } catch (const std::exception&) {
    // A listener's failure is its own; the grabs are in place either way.
  }
}

void HotkeyServiceBase::remap_registrations() {
  if (registrations_.empty()) return;
  const std::size_t n = registrations_.size();
  // Where each registration falls now, earlier ones first.
  std::vector<std::optional<NativeKey>> wanted(n);
  std::vector<std::string> refusals(n);
  std::set<NativeKey> taken;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = registrations_[i].entry;
    const std::optional<NativeKey> key = native_key(e.parsed);
    if (!key) {
      refusals[i] = not_on_keyboard(e.parsed.key, e.text);
    } else if (!taken.insert(*key).second) {
      refusals[i] = already_bound(e.text);
    } else {
      wanted[i] = key;
    }
  }

  // A grab that stays where it is is not touched: programs that type through
  // a changed map (xdotool does) send their keys right after the change,
  // and a grab released meanwhile would miss them.
  std::vector<NativeKey> released;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<NativeKey>& held = registrations_[i].key;
    if (held && held != wanted[i]) {
      released.push_back(*held);
      bound_.erase(*held);
    }
  }
  if (!released.empty()) ungrab(released);

  // What moved or came back; a key another program holds there costs only
  // its own registration.
  std::vector<std::size_t> placing;
  std::vector<NativeKey> keys;
  for (std::size_t i = 0; i < n; ++i) {
    if (wanted[i] && wanted[i] != registrations_[i].key) {
      placing.push_back(i);
      keys.push_back(*wanted[i]);
    }
  }
  std::vector<bool> grabbed(keys.size(), false);
  for (std::size_t from = 0; from < keys.size();) {
    const GrabOutcome outcome =
        grab(std::vector<NativeKey>(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end()));
    for (std::size_t j = 0; j < outcome.grabbed; ++j) grabbed[from + j] = true;
    from += outcome.grabbed;
    if (from < keys.size()) {
      refusals[placing[from]] = not_grabbed(registrations_[placing[from]].entry.text, outcome);
      ++from;
    }
  }

  std::vector<std::pair<std::string, std::string>> changes;
  for (std::size_t j = 0; j < placing.size(); ++j) {
    Registration& r = registrations_[placing[j]];
    const bool was = r.key.has_value();
    r.key = grabbed[j] ? wanted[placing[j]] : std::nullopt;
    if (r.key) bound_.emplace(*r.key, r.entry.on_press);
    if (was != r.key.has_value()) changes.emplace_back(r.entry.text, refusals[placing[j]]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    Registration& r = registrations_[i];
    if (r.key && !wanted[i]) {  // released above, with no new place
      r.key.reset();
      changes.emplace_back(r.entry.text, refusals[i]);
    }
  }
  for (const auto& [text, refusal] : changes) tell(text, refusal);
}

std::function<void()> HotkeyServiceBase::callback_for(const NativeKey& key) const {
  auto it = bound_.find(key);
  return it == bound_.end() ? std::function<void()>{} : it->second;
}

std::vector<NativeKey> HotkeyServiceBase::bound_keys() const {
  std::vector<NativeKey> keys;
  keys.reserve(bound_.size());
  for (const auto& [key, on_press] : bound_) keys.push_back(key);
  return keys;
}

}  // namespace platform
