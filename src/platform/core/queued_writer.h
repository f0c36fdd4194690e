#pragma once

// Texts written to one output by a thread of their own, for output that must
// never hold up the code producing it: a log file on a stuck disk, a standard
// stream whose reader has stopped.
//
//   platform::QueuedWriter err(
//       [](std::string_view text) { (void)platform::WriteAll(STDERR_FILENO, text); },
//       [](size_t dropped) { return fmt::format("Dropped {} lines\n", dropped); });
//   err.Write(std::move(line));
//
// Its rules:
// - Texts reach the output whole, one at a time, in the order of the Write
//   calls; Write may be called from any thread.
// - A full queue whose output is still taking texts makes Write wait for
//   room, so a burst loses nothing. Once the output has taken nothing for the
//   stall time, Write refuses at once: the text is dropped and counted.
// - The count goes out as the report text, in front of the next text that
//   fits and in the same write, so the report stays next to the gap it
//   explains. Flush, Drain and ReportDrops queue it on its own.
// - Flush waits for everything written so far, however slowly it goes;
//   Drain, and the destructor, wait only while the output keeps taking texts,
//   never for a stuck one.
// - A writer destroyed while its output is stuck leaves its thread, its queue
//   and the output function (with what it holds) to end with the process:
//   the output function must not refer to anything that dies sooner.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/background_queue.h"

namespace platform {

class QueuedWriter {
  // A text, or a step to run between two texts.
  struct Item {
    std::string text;
    std::function<void()> step;
    size_t size() const { return text.size(); }
  };

 public:
  // Writes one text where it goes; called on the writer's thread only.
  using Output = std::function<void(std::string_view text)>;
  // The text reporting `dropped` refused texts.
  using Report = std::function<std::string(size_t dropped)>;
  // At most 16384 texts or 4 MiB queued; stuck after 250 ms without progress.
  using Limits = BackgroundQueue<Item>::Limits;

  QueuedWriter(Output output, Report report, Limits limits = {});
  // Drain(5 s) with the default patience; see the rules above.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues `text`, behind the report of the texts dropped before it, if any.
  void Write(std::string text);

  // Queues `step` to run on the writer's thread once the texts before it are
  // out. False when the queue refuses it; it is not counted as a drop, and a
  // pending report stays for the next text.
  bool Post(std::function<void()> step);

  // Queues the report of the texts dropped so far, if any, now rather than in
  // front of the next text.
  void ReportDrops();

  // Waits until everything written so far, the report of drops included, is
  // out, or until the timeout. True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  // As Flush, but gives up as soon as the output has taken nothing for
  // `patience`: for the way out of the process.
  bool Drain(std::chrono::milliseconds timeout,
             std::chrono::milliseconds patience = std::chrono::seconds(1));

 private:
  const Report report_;
  std::mutex mu_;  // order of the texts, and the count
  size_t dropped_ = 0;
  // Owned, or left to the process when the output is stuck as the writer goes.
  std::unique_ptr<BackgroundQueue<Item>> queue_;
};

}  // namespace platform
