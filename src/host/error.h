// The one error type of the system and its host, shaped like the error object of the original
// environment: a 32-bit number, a source and a description.
//
//   throw host::Error::ObjectNotSet("IMap.Layer");
//   try { ... } catch (const host::Error& e) { Report(e.Number(), e.Description()); }
//
// Host failures use negative numbers (the component runtime's failure codes); language-level
// errors use the classic small numbers below.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace host {

namespace err {
inline constexpr int32_t kInvalidArgument = 5;
inline constexpr int32_t kOverflow = 6;
inline constexpr int32_t kOutOfMemory = 7;
inline constexpr int32_t kSubscriptOutOfRange = 9;
inline constexpr int32_t kTypeMismatch = 13;
inline constexpr int32_t kObjectNotSet = 91;
inline constexpr int32_t kInvalidUseOfNull = 94;
inline constexpr int32_t kNoEvents = 459;
// Component runtime failure codes, as signed 32-bit values.
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
// The operation was stopped by whoever asked for it (a read the person cancelled).
inline constexpr int32_t kAborted = static_cast<int32_t>(0x80004004u);
inline constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154u);
inline constexpr int32_t kNotFound = static_cast<int32_t>(0x80070490u);
}  // namespace err

class Error : public std::exception {
 public:
  Error(int32_t number, std::string source, std::string description);

  int32_t Number() const noexcept { return number_; }
  const std::string& Source() const noexcept { return source_; }
  const std::string& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Error 91: an empty reference was used.
  static Error ObjectNotSet(std::string source = "");
  // Error 13: a conversion to a type or interface the value lacks.
  static Error TypeMismatch(std::string source = "");
  // Error 6: a number does not fit its target.
  static Error Overflow(std::string source = "");
  // Error 5: an argument outside what the operation accepts.
  static Error InvalidArgument(std::string source, std::string detail = "");
  // Error 459: the object raises no events of the sink's kind.
  static Error NoEvents(std::string source = "");
  // A host failure (negative number) with a description of what failed.
  static Error HostFailure(std::string source, std::string description,
                           int32_t number = err::kFail);

 private:
  int32_t number_;
  std::string source_;
  std::string description_;
};

}  // namespace host
