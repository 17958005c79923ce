// Errors are values returned beside results. An empty Error means success. A wrapped
// error's text is "context: cause"; end of stream and time-out are kinds of their own
// (a time-out is also temporary) so callers can test for them without parsing text.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  enum class Kind { None, Generic, Eof, Timeout, WouldBlock };

  Error() = default;
  static Error Make(std::string text) { return Error(Kind::Generic, std::move(text)); }
  static Error Eof() { return Error(Kind::Eof, "EOF"); }
  static Error Timeout(std::string text = "i/o timeout") { return Error(Kind::Timeout, std::move(text)); }
  static Error WouldBlock() { return Error(Kind::WouldBlock, "operation would block"); }
  // From errno: "context: strerror(errnum)".
  static Error FromErrno(const std::string& context, int errnum);

  explicit operator bool() const { return kind_ != Kind::None; }
  bool ok() const { return kind_ == Kind::None; }
  Kind kind() const { return kind_; }
  bool IsEof() const { return kind_ == Kind::Eof; }
  bool IsTimeout() const { return kind_ == Kind::Timeout; }
  bool IsTemporary() const { return kind_ == Kind::Timeout; }
  bool IsWouldBlock() const { return kind_ == Kind::WouldBlock; }
  const std::string& Text() const { return text_; }

  // "context: cause", keeping the cause's kind so a wrapped EOF is still an EOF.
  Error Wrap(const std::string& context) const {
    if (!*this) return *this;
    return Error(kind_, context + ": " + text_);
  }

  bool operator==(const Error& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::None;
  std::string text_;
};

}  // namespace base
