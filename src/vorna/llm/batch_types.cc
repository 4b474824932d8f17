/*
 * Renders batch requests and tickets as Python-style text and implements the ticket shared between
 * a provider's threads and its waiters. The ticket keeps its changing fields in one struct under
 * one mutex, and a separate event wakes waiters. complete() writes the fields and then sets the
 * event; wait() blocks on the event and then reads the result through the locked getter.
 * Comparison and text work on a snapshot copied under the lock, so they never see half of a
 * completion.
 */
#include "vorna/llm/batch_types.h"

#include <cmath>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/time.h"

namespace vorna::llm {

namespace {

// Goes through a JSON string so that python_repr adds the quotes and the escaping.
std::string text_repr(std::string_view text) { return python_repr(Json(std::string(text))); }

// An absent text prints as None without quotes, while a text that reads "None" is quoted, so the
// two stay distinguishable.
std::string optional_text_repr(const std::optional<std::string>& text) {
  return text ? text_repr(*text) : std::string("None");
}

std::string bool_repr(bool value) { return value ? "True" : "False"; }

// Shows both the member name and its text, for example <BatchStatus.FAILED: 'failed'>.
std::string status_repr(BatchStatus status) {
  return fmt::format("<BatchStatus.{}: {}>", enum_name(status), text_repr(to_string(status)));
}

// Arguments are matched to the placeholders by position, so a new field needs its label and its
// argument at the same place.
std::string response_repr(const LLMResponse& r) {
  return fmt::format(
      "LLMResponse(content={}, data={}, model={}, input_tokens={}, output_tokens={}, latency_ms={}, "
      "timestamp={}, success={}, error={}, cache_creation_input_tokens={}, cache_read_input_tokens={}, "
      "cache_creation_5m_input_tokens={}, cache_creation_1h_input_tokens={}, reasoning_tokens={})",
      text_repr(r.content), python_repr(r.data), text_repr(r.model), r.input_tokens, r.output_tokens,
      python_float_repr(r.latency_ms), text_repr(format_iso(r.timestamp)), bool_repr(r.success),
      optional_text_repr(r.error), r.cache_creation_input_tokens, r.cache_read_input_tokens,
      r.cache_creation_5m_input_tokens, r.cache_creation_1h_input_tokens, r.reasoning_tokens);
}

}  // namespace

std::string to_string(const BatchRequest& request) {
  return fmt::format(
      "BatchRequest(custom_id={}, prompt={}, system_prompt={}, model={}, temperature={}, max_tokens={}, "
      "metadata={})",
      text_repr(request.custom_id), text_repr(request.prompt), optional_text_repr(request.system_prompt),
      text_repr(request.model), python_float_repr(request.temperature), request.max_tokens,
      python_repr(request.metadata));
}

BatchTicket::BatchTicket(std::string custom_id, BatchStatus status, std::optional<std::string> batch_id,
                         std::optional<LLMResponse> result, std::optional<std::string> error)
    : _custom_id(std::move(custom_id)),
      _fields{status, std::move(batch_id), std::move(result), std::move(error)} {}

BatchStatus BatchTicket::status() const {
  std::lock_guard guard(_mutex);
  return _fields.status;
}

std::optional<std::string> BatchTicket::batch_id() const {
  std::lock_guard guard(_mutex);
  return _fields.batch_id;
}

std::optional<LLMResponse> BatchTicket::result() const {
  std::lock_guard guard(_mutex);
  return _fields.result;
}

std::optional<std::string> BatchTicket::error() const {
  std::lock_guard guard(_mutex);
  return _fields.error;
}

// Like the other setters, this leaves the event alone: setting FAILED here makes is_done() true
// but wakes nobody.
void BatchTicket::set_status(BatchStatus status) {
  std::lock_guard guard(_mutex);
  _fields.status = status;
}

void BatchTicket::set_batch_id(std::optional<std::string> batch_id) {
  std::lock_guard guard(_mutex);
  _fields.batch_id = std::move(batch_id);
}

void BatchTicket::set_result(std::optional<LLMResponse> result) {
  std::lock_guard guard(_mutex);
  _fields.result = std::move(result);
}

void BatchTicket::set_error(std::optional<std::string> error) {
  std::lock_guard guard(_mutex);
  _fields.error = std::move(error);
}

// The three fields change under one lock, so a snapshot holds either the old outcome or the new
// one. The batch id is left as it was.
void BatchTicket::complete(BatchStatus status, std::optional<LLMResponse> result, std::optional<std::string> error) {
  {
    // The inner scope releases the mutex before the event is set, so a woken waiter can take it at
    // once.
    std::lock_guard guard(_mutex);
    _fields.status = status;
    _fields.result = std::move(result);
    _fields.error = std::move(error);
  }
  // After the store: a waiter reads the result as soon as it wakes.
  _event.set();
}

std::optional<LLMResponse> BatchTicket::wait(double timeout) const {
  // NaN needs its own test because NaN < 0 is false. Zero and infinity pass.
  if (std::isnan(timeout) || timeout < 0) {
    throw InvalidValueError("BatchTicket.wait timeout must be zero or more seconds, got " + python_float_repr(timeout));
  }
  // The mutex is not held while blocking, otherwise complete() could not store the outcome.
  // Whether the wait ended by event or time-out makes no difference to what follows.
  _event.wait_for(timeout);
  return result();
}

bool BatchTicket::is_done() const {
  // Read once, so both comparisons judge the same value. With two reads, a change from FAILED to
  // COMPLETED in between could fail both tests.
  const BatchStatus status = this->status();
  return status == BatchStatus::COMPLETED || status == BatchStatus::FAILED;
}

BatchTicket::Fields BatchTicket::_snapshot() const {
  std::lock_guard guard(_mutex);
  return _fields;
}

bool BatchTicket::operator==(const BatchTicket& other) const {
  if (this == &other) return true;
  // One snapshot per side, each under its own mutex taken alone, so two
  // threads comparing a pair in opposite orders cannot deadlock.
  const Fields mine = _snapshot();
  // The two snapshots are taken one after the other, so the answer describes two moments if a
  // ticket is changing meanwhile.
  const Fields theirs = other._snapshot();
  // The custom id is const and needs no lock.
  return _custom_id == other._custom_id && mine == theirs;
}

std::string to_string(const BatchTicket& ticket) {
  // Copied first, so the slower formatting runs without the mutex.
  const BatchTicket::Fields f = ticket._snapshot();
  return fmt::format("BatchTicket(custom_id={}, status={}, batch_id={}, result={}, error={})",
                     text_repr(ticket.custom_id()), status_repr(f.status), optional_text_repr(f.batch_id),
                     f.result ? response_repr(*f.result) : std::string("None"), optional_text_repr(f.error));
}

}  // namespace vorna::llm
