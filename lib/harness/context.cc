#include "context.h"

#include <exception>
#include <utility>

#include "harness.h"

namespace harness {
namespace {

thread_local CaseContext* current_case = nullptr;

}  // namespace

CurrentCase::CurrentCase(CaseContext* context) { current_case = context; }

CurrentCase::~CurrentCase() { current_case = nullptr; }

std::string cancel(CaseContext& context) {
  std::lock_guard lock(context.mu);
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

std::vector<std::string> kept(CaseContext& context) {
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
  std::lock_guard lock(context->mu);
  context->hooks.erase(id_);
}

KeepOnFailure::KeepOnFailure(std::string path)
    : context_(current_case), unwinding_at_start_(std::uncaught_exceptions()), path_(std::move(path)) {}

KeepOnFailure::KeepOnFailure(KeepOnFailure&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      unwinding_at_start_(other.unwinding_at_start_),
      path_(std::move(other.path_)) {}

bool KeepOnFailure::keep() const {
  if (context_ == nullptr) return false;
  auto* context = static_cast<CaseContext*>(context_);
  // More exceptions in flight than when the scratch was made: one is unwinding through its owner.
  const bool failing = std::uncaught_exceptions() > unwinding_at_start_;
  std::lock_guard lock(context->mu);
  if (!context->keep_on_failure || !(failing || context->cancelled)) return false;
  context->kept.push_back(path_);
  return true;
}

}  // namespace harness
