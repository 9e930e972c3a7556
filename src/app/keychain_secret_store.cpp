#include "app/keychain_secret_store.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace app {

namespace {

const QString kService = QStringLiteral("Quillmint");

// Runs asynchronous jobs, all started at once, to their ends or to one shared
// time-out. Returns which finished. A job that did not finish is left to
// finish and delete itself; its result is ignored. The caller deletes the
// finished ones.
std::vector<bool> run_jobs(const std::vector<QKeychain::Job*>& jobs, std::chrono::milliseconds timeout) {
  std::vector<bool> finished(jobs.size(), false);
  std::size_t left = jobs.size();
  QEventLoop loop;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->setAutoDelete(false);
    jobs[i]->setInsecureFallback(false);
    QObject::connect(jobs[i], &QKeychain::Job::finished, &loop, [&, i] {
      if (finished[i]) return;
      finished[i] = true;
      if (--left == 0) loop.quit();
    });
  }
  bool timed_out = false;
  QTimer::singleShot(timeout, &loop, [&] {
    timed_out = true;
    loop.quit();
  });
  for (QKeychain::Job* job : jobs) job->start();
  // A quit asked for meanwhile (SIGTERM at start) ends every running loop,
  // this one too: wait on for the answer, or the keys would be told unread
  // for no fault of the keyring. The quit still comes once this returns.
  while (left > 0 && !timed_out) loop.exec(QEventLoop::ExcludeUserInputEvents);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (finished[i]) continue;
    QObject::disconnect(jobs[i], nullptr, &loop, nullptr);
    jobs[i]->setAutoDelete(true);
  }
  return finished;
}

bool run_job(QKeychain::Job* job, std::chrono::milliseconds timeout) { return run_jobs({job}, timeout)[0]; }

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::shared_ptr<platform::SessionBus> bus,
                                         std::chrono::milliseconds timeout)
    : bus_(std::move(bus)), timeout_(timeout) {}

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout)
    : KeychainSecretStore(platform::make_session_bus(), timeout) {}

std::vector<SecretRead> KeychainSecretStore::read_all(const std::vector<std::string>& entries) {
  std::vector<SecretRead> results(entries.size());
  if (const std::string problem = bus_ ? bus_->prepare_secret_store() : std::string(); !problem.empty()) {
    for (SecretRead& result : results) result.reason = problem;
    return results;
  }
  std::vector<QKeychain::Job*> jobs;
  for (const std::string& entry : entries) {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setKey(QString::fromStdString(entry));
    jobs.push_back(job);
  }
  // The first job alone, then the rest together under what is left of the
  // one time-out. While the library has no proxy of the keyring, jobs started
  // together each make one, and it lets go of only one of them again: the
  // others would hold the bus connection for good, and a bus that went away
  // could never be reached anew.
  std::vector<bool> finished(jobs.size(), false);
  const auto started = std::chrono::steady_clock::now();
  if (!jobs.empty()) finished[0] = run_jobs({jobs[0]}, timeout_)[0];
  if (jobs.size() > 1 && finished[0]) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::vector<QKeychain::Job*> rest(jobs.begin() + 1, jobs.end());
    const std::vector<bool> done = run_jobs(rest, std::max(timeout_ - spent, std::chrono::milliseconds(1)));
    std::copy(done.begin(), done.end(), finished.begin() + 1);
  } else {
    // A keyring that kept the first one waiting isn't asked again: one wait.
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      delete jobs[i];
      jobs[i] = nullptr;
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!finished[i]) {
      results[i].reason = "the keyring did not answer in time";
      continue;
    }
    auto* job = static_cast<QKeychain::ReadPasswordJob*>(jobs[i]);
    if (job->error() == QKeychain::NoError) {
      results[i].status = SecretRead::Status::found;
      results[i].text = job->textData().toStdString();
    } else if (job->error() == QKeychain::EntryNotFound) {
      // The library says the same of a key in a locked keyring.
      std::string hidden;
      if (bus_)
        hidden = bus_->why_not_found({{"user", entries[i]}, {"server", kService.toStdString()}}, timeout_);
      if (hidden.empty()) {
        results[i].status = SecretRead::Status::absent;
      } else {
        results[i].reason = hidden;
      }
    } else {
      results[i].reason = job->errorString().toStdString();
    }
    delete job;
  }
  return results;
}

void KeychainSecretStore::write(const std::string& entry, const std::string& text) {
  if (const std::string problem = bus_ ? bus_->prepare_secret_store() : std::string(); !problem.empty())
    throw SecretStoreError("The secret store can't save " + entry + ": " + problem + ".");
  auto* job = new QKeychain::WritePasswordJob(kService);
  job->setKey(QString::fromStdString(entry));
  job->setTextData(QString::fromStdString(text));
  if (!run_job(job, timeout_)) {
    throw SecretStoreError("The secret store did not answer in time while saving " + entry + ".");
  }
  const bool ok = job->error() == QKeychain::NoError;
  const std::string reason = job->errorString().toStdString();
  delete job;
  if (!ok) throw SecretStoreError("The secret store refused to save " + entry + ": " + reason);
}

}  // namespace app
