// Status: the outcome of an operation that can fail: success, or a message
// saying what went wrong, written to be shown to the user after "deduce: ".
// Every call that can fail returns one (or fills its result and returns one);
// exceptions are kept for running out of memory, for passing a limit of the
// 32-bit ids, and for relaying a worker thread's failure to the caller.
//
// A value type, cheap when it is a success (no allocation); not to be ignored.
#pragma once

#include <memory>
#include <string>
#include <utility>

class [[nodiscard]] Status {
public:
    // Success.
    Status() = default;
    static Status success() { return Status(); }
    static Status failure(std::string message) { return Status(std::move(message)); }

    Status(const Status& other) : message_(other.message_ ? std::make_unique<std::string>(*other.message_) : nullptr) {}
    Status& operator=(const Status& other) {
        if (this != &other) message_ = other.message_ ? std::make_unique<std::string>(*other.message_) : nullptr;
        return *this;
    }
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;

    bool ok() const { return message_ == nullptr; }
    // What went wrong; empty for a success.
    const std::string& message() const {
        static const std::string kNone;
        return message_ ? *message_ : kNone;
    }

private:
    explicit Status(std::string message) : message_(std::make_unique<std::string>(std::move(message))) {}

    std::unique_ptr<std::string> message_;  // null: success
};
