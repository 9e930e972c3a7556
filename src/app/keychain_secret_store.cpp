#include "app/keychain_secret_store.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace app {

namespace {

const QString kService = QStringLiteral("Quillmint");

// Runs an asynchronous job to its end or to the time-out. On time-out the job
// is left to finish and delete itself; its result is ignored.
bool run_job(QKeychain::Job* job, std::chrono::milliseconds timeout) {
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  QEventLoop loop;
  bool finished = false;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  job->start();
  if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  if (!finished) {
    QObject::disconnect(job, nullptr, &loop, nullptr);
    job->setAutoDelete(true);
  }
  return finished;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::optional<std::string> KeychainSecretStore::read(const std::string& entry) {
  auto* job = new QKeychain::ReadPasswordJob(kService);
  job->setKey(QString::fromStdString(entry));
  if (!run_job(job, timeout_)) return std::nullopt;
  std::optional<std::string> result;
  if (job->error() == QKeychain::NoError) result = job->textData().toStdString();
  delete job;
  return result;
}

void KeychainSecretStore::write(const std::string& entry, const std::string& text) {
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
