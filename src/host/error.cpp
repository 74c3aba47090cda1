/*
 * Builds the host's Error values: each factory pairs one err:: number with a fixed description and
 * the caller's source, so code that throws does not have to spell out the standard texts.
 */
#include "host/error.h"

#include <utility>

namespace host {

Error::Error(int32_t number, std::string source, std::string description)
    : number_(number), source_(std::move(source)), description_(std::move(description)) {}

Error Error::ObjectNotSet(std::string source) {
  return {err::kObjectNotSet, std::move(source), "Object variable or With block variable not set"};
}

Error Error::TypeMismatch(std::string source) {
  return {err::kTypeMismatch, std::move(source), "Type mismatch"};
}

Error Error::Overflow(std::string source) {
  return {err::kOverflow, std::move(source), "Overflow"};
}

// A non-empty detail is appended after a colon: detail "index 7" gives "Invalid procedure call or
// argument: index 7". An empty detail leaves the bare text.
Error Error::InvalidArgument(std::string source, std::string detail) {
  std::string text = "Invalid procedure call or argument";
  if (!detail.empty()) text += ": " + detail;
  return {err::kInvalidArgument, std::move(source), std::move(text)};
}

Error Error::NoEvents(std::string source) {
  return {err::kNoEvents, std::move(source), "Object or class does not support the set of events"};
}

Error Error::HostFailure(std::string source, std::string description, int32_t number) {
  return {number, std::move(source), std::move(description)};
}

}  // namespace host
