// The DNG layer's one exception type and its numeric codes. Callers turn the
// codes into their own status codes (the lens steps, previews, the writer).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

enum : int32_t {
    kDngErrorNone = 0,
    kDngErrorGeneral = 100000,
    kDngErrorUserCanceled = 100003,
    kDngErrorMemory = 100005,
    kDngErrorBadFormat = 100006,
    kDngErrorOpenFile = 100008,
    kDngErrorReadFile = 100009,
    kDngErrorWriteFile = 100010,
    kDngErrorTooBigForDng = 100013,  // the file would reach 4 GiB
    kDngErrorOverflow = 100016,
};

class dng_exception : public std::exception {
public:
    explicit dng_exception(int32_t code, const char* message = nullptr)
        : fErrorCode(code), fMessage(message ? message : "") {}

    int32_t ErrorCode() const { return fErrorCode; }
    // Empty when the error carries no message.
    const std::string& Message() const { return fMessage; }
    const char* what() const noexcept override { return fMessage.empty() ? "dng_exception" : fMessage.c_str(); }

private:
    int32_t fErrorCode;
    std::string fMessage;
};

[[noreturn]] void ThrowDngError(int32_t code, const char* message = nullptr);
