/*
 * Passes texts and callbacks through one background queue, so a callback runs after the texts
 * accepted before it. Refused texts are lost but counted under the mutex, and the count goes out
 * as a report once the queue accepts items again.
 */
#include "platform/core/queued_writer.h"

#include <utility>

namespace platform {

QueuedWriter::QueuedWriter(Output output, Report report, Limits limits)
    : report_(std::move(report)),
      // The sink holds the output itself, not this writer, so that a queue
      // left behind by a writer that is gone still has it.
      queue_(std::make_unique<BackgroundQueue<Item>>(
          [output = std::move(output)](Item& item) {
            if (!item.text.empty()) output(item.text);
            if (item.step) item.step();
          },
          limits)) {}

QueuedWriter::~QueuedWriter() {
  // Destroying the queue joins its thread, which could hang on a stuck output, so an undrained
  // queue is deliberately leaked.
  if (!Drain(std::chrono::seconds(5))) (void)queue_.release();
}

void QueuedWriter::Write(std::string text) {
  std::lock_guard lock(mu_);
  // After three refusals the next text starts with report_(3); if that is refused too, the count
  // becomes 4.
  if (dropped_ > 0) text.insert(0, report_(dropped_));
  if (queue_->TryPush(Item{std::move(text), nullptr})) {
    dropped_ = 0;
  } else {
    ++dropped_;
  }
}

bool QueuedWriter::Post(std::function<void()> step) {
  std::lock_guard lock(mu_);
  return queue_->TryPush(Item{std::string(), std::move(step)});
}

void QueuedWriter::ReportDrops() {
  std::lock_guard lock(mu_);
  if (dropped_ > 0 && queue_->TryPush(Item{report_(dropped_), nullptr})) dropped_ = 0;
}

bool QueuedWriter::Flush(std::chrono::milliseconds timeout) {
  ReportDrops();
  return queue_->Flush(timeout);
}

bool QueuedWriter::Drain(std::chrono::milliseconds timeout, std::chrono::milliseconds patience) {
  ReportDrops();
  return queue_->Drain(timeout, patience);
}

}  // namespace platform
