/*
 * Lets code inside a running test case react to a timeout and leave its scratch for inspection.
 * CurrentCase points a thread-local pointer at the case's context, where CancelHook and
 * KeepOnFailure find it when made on the same thread. cancel() marks the context and runs the
 * registered hooks; settle_scratch() later decides on what release() put aside. The context must
 * outlive the objects that point to it.
 */
#include "harness/context.h"

#include <exception>
#include <utility>

#include "harness/harness.h"

namespace harness {
namespace {

thread_local CaseContext* current_case = nullptr;

}  // namespace

CurrentCase::CurrentCase(CaseContext* context) { current_case = context; }

CurrentCase::~CurrentCase() { current_case = nullptr; }

std::string cancel(CaseContext& context) {
  std::lock_guard lock(context.mu);
  // Set under the lock, so a CancelHook is either in the map for the loop below or sees the flag
  // and runs its function itself.
  context.cancelled = true;
  std::string errors;
  for (auto& [id, hook] : context.hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    } catch (...) {
      errors += errors.empty() ? "" : "; ";
      errors += "unknown exception";
    }
  }
  return errors;
}

std::vector<std::string> settle_scratch(CaseContext& context, bool passed) {
  std::vector<std::pair<std::string, std::function<void()>>> undecided;
  {
    std::lock_guard lock(context.mu);
    passed = passed && !context.cancelled;
    // Taken out under the lock so that the removals below can run without holding it.
    undecided.swap(context.undecided);
    if (!passed) {
      for (auto& [path, remove] : undecided) context.kept.push_back(path);
      return context.kept;
    }
  }
  for (auto& [path, remove] : undecided) remove();
  std::lock_guard lock(context.mu);
  return context.kept;
}

CancelHook::CancelHook(std::function<void()> on_cancel) {
  CaseContext* context = current_case;
  if (context == nullptr) return;
  std::lock_guard lock(context->mu);
  if (context->cancelled) {
    // Too late to wait for the watchdog: whatever this guards must not block either.
    on_cancel();
    return;
  }
  id_ = context->next_id++;
  context->hooks.emplace(id_, std::move(on_cancel));
  context_ = context;
}

CancelHook::~CancelHook() {
  if (context_ == nullptr) return;
  auto* context = static_cast<CaseContext*>(context_);
  // Waits while cancel() runs the hooks, so once this returns the hook will not be called.
  std::lock_guard lock(context->mu);
  context->hooks.erase(id_);
}

KeepOnFailure::KeepOnFailure(std::string path, std::function<void()> remove)
    : context_(current_case),
      unwinding_at_start_(std::uncaught_exceptions()),
      path_(std::move(path)),
      remove_(std::move(remove)) {}

// Empties the source's callback, so that only the new object still has a removal to run.
KeepOnFailure::KeepOnFailure(KeepOnFailure&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      unwinding_at_start_(other.unwinding_at_start_),
      path_(std::move(other.path_)),
      remove_(std::exchange(other.remove_, nullptr)) {}

void KeepOnFailure::release() {
  // A second call finds the callback empty and does nothing.
  std::function<void()> remove = std::exchange(remove_, nullptr);
  if (!remove) return;
  if (auto* context = static_cast<CaseContext*>(context_)) {
    // More exceptions in flight than when the scratch was made: one is unwinding through its owner.
    const bool failing = std::uncaught_exceptions() > unwinding_at_start_;
    std::lock_guard lock(context->mu);
    if (context->keep_on_failure && (failing || context->cancelled)) {
      context->undecided.emplace_back(path_, std::move(remove));
      return;
    }
  }
  remove();
}

}  // namespace harness
