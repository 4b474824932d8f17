#pragma once

// The records through which a component hands a model request to a provider
// that answers requests asynchronously in batches, and follows it to its
// outcome. The batching itself is the host's provider's: nothing in the
// system submits, advances or completes a ticket.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/enum_map.h"
#include "vorna/base/event_flag.h"
#include "vorna/base/json.h"
#include "vorna/llm/protocol.h"

namespace vorna::llm {

// The default model of a BatchRequest.
inline constexpr std::string_view BATCH_DEFAULT_MODEL = "claude-haiku-4-5-20251101";

// Where a submitted request stands. A member compares equal to its text.
enum class BatchStatus { QUEUED, SUBMITTED, COMPLETED, FAILED };

}  // namespace vorna::llm

namespace vorna {
template <>
struct EnumTraits<llm::BatchStatus> {
  using E = llm::BatchStatus;
  static constexpr std::string_view type_name = "BatchStatus";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::QUEUED, "queued"},
      {E::SUBMITTED, "submitted"},
      {E::COMPLETED, "completed"},
      {E::FAILED, "failed"},
  }};
};
}  // namespace vorna

namespace vorna::llm {

constexpr bool operator==(BatchStatus status, std::string_view text) { return to_string(status) == text; }

// One model request for a batching provider. A plain value record; fields
// after the two required ones are set by name after construction.
struct BatchRequest {
  BatchRequest(std::string custom_id_, std::string prompt_)
      : custom_id(std::move(custom_id_)), prompt(std::move(prompt_)) {}

  std::string custom_id;  // the caller's identifier, by which it recognises the answer
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model = std::string(BATCH_DEFAULT_MODEL);
  double temperature = 0.3;
  std::int64_t max_tokens = 1024;
  Json metadata = Json::object();  // the caller's data, travelling with the request

  bool operator==(const BatchRequest&) const = default;
};

// "BatchRequest(custom_id='…', prompt='…', …)": every field in order.
std::string to_string(const BatchRequest& request);

// Stands for one submitted request until its answer arrives. Shared, as a
// std::shared_ptr, between the provider's threads, which complete it, and
// the caller's threads, which wait on it or poll it.
// Thread-safety: every member from any thread. The status, batch id, result
// and error are kept under the ticket's mutex; complete() stores the
// outcome before it sets the event, so a waiter that wakes on the event
// reads it.
class BatchTicket {
 public:
  explicit BatchTicket(std::string custom_id, BatchStatus status = BatchStatus::QUEUED,
                       std::optional<std::string> batch_id = std::nullopt,
                       std::optional<LLMResponse> result = std::nullopt,
                       std::optional<std::string> error = std::nullopt);
  BatchTicket(const BatchTicket&) = delete;
  BatchTicket& operator=(const BatchTicket&) = delete;

  // The custom_id of the request the ticket stands for; fixed at construction.
  const std::string& custom_id() const noexcept { return _custom_id; }

  BatchStatus status() const;
  std::optional<std::string> batch_id() const;
  std::optional<LLMResponse> result() const;
  std::optional<std::string> error() const;
  void set_status(BatchStatus status);
  void set_batch_id(std::optional<std::string> batch_id);
  void set_result(std::optional<LLMResponse> result);
  void set_error(std::optional<std::string> error);

  // Stores the outcome (status, result, error), then sets the event.
  void complete(BatchStatus status, std::optional<LLMResponse> result, std::optional<std::string> error);

  // The one-shot completion flag; whoever completes the ticket sets it.
  EventFlag& event() noexcept { return _event; }
  const EventFlag& event() const noexcept { return _event; }

  // Blocks until the event is set or `timeout` seconds have passed (0: does
  // not block; infinity: until the event is set), then returns the result
  // held at that moment, which is nothing when no answer was stored. Does
  // not look at the status. Throws InvalidValueError for a negative or NaN
  // `timeout`.
  std::optional<LLMResponse> wait(double timeout = 3600.0) const;

  // Whether the status is COMPLETED or FAILED. Does not look at the event.
  bool is_done() const;

  // Equal when every field is; the events take no part. Each side is read
  // as one snapshot under its own mutex.
  bool operator==(const BatchTicket& other) const;

 private:
  struct Fields {
    BatchStatus status;
    std::optional<std::string> batch_id;
    std::optional<LLMResponse> result;
    std::optional<std::string> error;
    bool operator==(const Fields&) const = default;
  };
  Fields _snapshot() const;
  friend std::string to_string(const BatchTicket& ticket);

  const std::string _custom_id;
  mutable std::mutex _mutex;  // guards _fields; a leaf lock, nothing is called under it
  Fields _fields;
  EventFlag _event;
};

// "BatchTicket(custom_id='…', status=…, batch_id=…, result=…, error=…)",
// from one snapshot; the event is not shown.
std::string to_string(const BatchTicket& ticket);

// Called with the request's ticket, at the latest once the ticket is done;
// on whatever thread the provider chooses.
using BatchCallback = std::function<void(std::shared_ptr<BatchTicket>)>;

// Implemented by a provider that also takes requests in batches; callers
// ask with dynamic_cast on their LLMProvider.
class BatchSubmitter {
 public:
  virtual ~BatchSubmitter() = default;
  // Hands `request` to the provider's batch machinery. The provider calls
  // `callback` with the request's ticket, at the latest once it is done,
  // possibly before this returns. Returns the ticket as well; callers need
  // not keep it.
  virtual std::shared_ptr<BatchTicket> submit_batch(const BatchRequest& request, BatchCallback callback) = 0;
};

}  // namespace vorna::llm
