// ffShapeThread: splitting a read into ranges, one worker thread per range.
#include "ffShapeThread.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "ffShapeFiles.h"
#include "ffShapeHost.h"

std::shared_ptr<std::thread> ffShapeThread::startThread(std::function<void()> body) {
  try {
    return std::make_shared<std::thread>(std::move(body));
  } catch (const std::exception&) {
    // std::system_error (no thread could be created) or std::bad_alloc.
    return nullptr;
  }
}

ffShapeThread::ThreadStarter ffShapeThread::threadStarter = &ffShapeThread::startThread;

ffShapeThread::Spawned ffShapeThread::startWorker(std::shared_ptr<ffShapeThread> task) {
  std::shared_ptr<std::thread> thread;
  try {
    ffShapeThread* body = task.get();
    thread = threadStarter([body] { (*body)(); });
  } catch (...) {
    thread = nullptr;
  }
  return {std::move(thread), std::move(task)};
}

void ffShapeThread::operator()() {
  // Marks the thread as a worker for the run: a host call that may raise, or
  // one of the interpreter's thread only, traps (ffShapeHost.h). Restored,
  // as a range the platform would not start a thread for runs here on the
  // interpreter's thread.
  struct WorkerScope {
    bool outer = ffShapeHost::onWorker;
    WorkerScope() { ffShapeHost::onWorker = true; }
    ~WorkerScope() { ffShapeHost::onWorker = outer; }
  } worker;
  try {
    run();
  } catch (...) {
    // A worker never raises; a failure of any kind is reported by execute.
    threw_ = true;
  }
  try {
    if (threw_ || !isOk()) message_ = ffShapeFiles::lastMessage();
  } catch (...) {
    // Without the text the failure is still reported.
  }
}

bool ffShapeThread::execute(unsigned long threads, unsigned long items) {
  const unsigned long n = std::min(threads, items);
  if (n == 0) return true;

  std::vector<Spawned> slots(n);
  const unsigned long q = items / n;
  bool allSpawned = true;
  for (unsigned long k = 0; k < n; ++k) {
    const unsigned long begin = k * q;
    const unsigned long end = (k + 1 == n) ? items : (k + 1) * q;
    try {
      slots[k] = spawn(k, begin, end);
    } catch (...) {
      allSpawned = false;
      break;
    }
  }

  // What the started workers need of this thread, then the ranges whose
  // thread the platform refused, each through its own handle pair.
  unsigned long started = 0;
  for (const auto& slot : slots)
    if (slot.first != nullptr) ++started;
  whileWorkersRun(started);
  if (allSpawned) {
    for (auto& [thread, task] : slots) {
      if (thread == nullptr && task != nullptr) (*task)();
    }
  }

  bool ok = allSpawned;
  const std::string* failedMessage = nullptr;
  for (auto& [thread, task] : slots) {
    if (thread != nullptr && thread->joinable()) thread->join();
    const bool taskOk = task != nullptr && !task->threw_ && task->isOk();
    if (!taskOk && failedMessage == nullptr && task != nullptr && !task->message_.empty())
      failedMessage = &task->message_;
    if (ok) ok = taskOk;
  }
  // The first failed worker's message explains the failure to the caller.
  if (!ok && failedMessage != nullptr) ffShapeFiles::keepMessage(failedMessage->c_str());
  return ok;
}
